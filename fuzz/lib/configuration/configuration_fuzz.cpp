// Decodes arbitrary bytes as a configuration file. The first byte picks the
// format; the rest is the file. Two targets: a record with every field kind
// (embedded levels, references, lists, durations) and the logger's record.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/configuration/configuration.hpp"
#include "lib/configuration/util.hpp"
#include "lib/logging/logging.hpp"

namespace fuzzrec {

using qf::configuration::Field;
using qf::configuration::Table;

struct Leaf {
  std::string Address;
  std::int32_t Port = 0;
  double Ratio = 0;
};
// Found by argument-dependent lookup through the type inside type_identity, so it must stay in the
// namespace of Leaf. The table is built on the first call and reused.
const Table& ConfigFields(std::type_identity<Leaf>) {
  static const Table t = Table::Of<Leaf>("Leaf", {
      Field::Member<&Leaf::Address>("Address", "address"),
      Field::Member<&Leaf::Port>("Port", "port"),
      Field::Member<&Leaf::Ratio>("Ratio", "ratio"),
  });
  return t;
}

struct Base {
  std::chrono::nanoseconds Timeout{0};
  // Sixteen bits wide, so a number above 65535 in the input does not fit.
  std::uint16_t Small = 0;
};
const Table& ConfigFields(std::type_identity<Base>) {
  static const Table t = Table::Of<Base>("Base", {
      Field::Member<&Base::Timeout>("Timeout", "timeout"),
      Field::Member<&Base::Small>("Small", "small"),
  });
  return t;
}

// Reaches Leaf in three ways, through a unique pointer, a shared pointer and a list, and takes the
// fields of Base by inheritance.
struct Top : Base {
  bool On = false;
  // A plain integer that the table marks as a duration, beside Base::Timeout, whose type already
  // says so.
  std::int64_t Wait = 0;
  std::unique_ptr<Leaf> One;
  std::shared_ptr<Leaf> Two;
  std::vector<Leaf> Many;
  std::vector<std::string> Names;
};
const Table& ConfigFields(std::type_identity<Top>) {
  // Ties keys to members by hand: a new member needs an entry here to be part of the test.
  static const Table t = Table::Of<Top>("Top", {
      Field::Embedded<Top, Base>("Base"),
      Field::Member<&Top::On>("On", "on"),
      Field::Member<&Top::Wait>("Wait", "wait", {.duration = true}),
      Field::Member<&Top::One>("One", "one"),
      Field::Member<&Top::Two>("Two", "two"),
      Field::Member<&Top::Many>("Many", "many"),
      Field::Member<&Top::Names>("Names", "names"),
  });
  return t;
}

}  // namespace fuzzrec

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The format byte must exist before data[0] is read.
  if (size == 0) return 0;
  static constexpr std::string_view kExt[] = {".json", ".yaml", ".toml", ".conf"};
  // The divisor must equal the number of entries in kExt; a first byte of 6 gives 2, which is
  // .toml.
  const std::string_view ext = kExt[data[0] % 4];
  // An input of one byte leaves an empty text, which is decoded like the others.
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Both records are new in each run, so nothing carries over from one input to the next. Errors
  // are ignored, as most inputs are not valid files.
  fuzzrec::Top top;
  (void)qf::configuration::unmarshalData(qf::configuration::Target::Of(top), ext, text);
  qf::logging::LoggerConfig log;
  (void)qf::configuration::unmarshalData(qf::configuration::Target::Of(log), ext, text);
  (void)qf::configuration::ParseDuration(text);
  return 0;
}
