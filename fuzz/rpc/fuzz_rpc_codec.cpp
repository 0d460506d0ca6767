// Arbitrary bytes as a received request, then through every operation of
// its codec, and as the result text of a response. Whatever we write must
// be JSON that our own reader accepts, and a text written again without
// building its value must come out as the value would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include <boost/json/value.hpp>

#include "lib/rpc/protocol/json/server-codec.hpp"
#include "lib/util/encoding/json/reader.hpp"
#include "lib/util/encoding/json/writer.hpp"

namespace {

void mustBeJSON(const qf::Result<std::string>& r) {
  if (!r) return;
  if (qf::Error err = qf::util::encoding::json::Validate(*r)) {
    std::fprintf(stderr, "wrote invalid JSON (%s): %s\n", err.Message().c_str(), r->c_str());
    std::abort();
  }
}

// The same bytes, or the same failure, as the parsed value gives.
void sameAsTheValue(std::string_view text) {
  namespace encoding = qf::util::encoding::json;
  std::string fast;
  const qf::Error fastErr = encoding::AppendJSONText(fast, text);
  std::string slow;
  auto v = encoding::Parse(text);
  const qf::Error slowErr = v ? encoding::AppendJSON(slow, *v) : v.error();
  const auto offset = [](const qf::Error& e) {
    const auto* se = e.As<encoding::SyntaxError>();
    return se ? se->Offset : -1;
  };
  if (fastErr.Message() != slowErr.Message() || offset(fastErr) != offset(slowErr) || (!fastErr && fast != slow)) {
    std::fprintf(stderr, "rewritten text differs:\n%s\n%s\n", fast.c_str(), slow.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  qf::rpc::protocol::json::ServerCodec codec;
  auto r = codec.NewRequest(in);
  if (!r) std::abort();  // never fails
  auto& c = **r;
  (void)c.Method();
  const bool has = c.HasResponse();
  auto params = c.Params();
  auto again = c.Params();
  if (!params && !(again.error() == params.error())) std::abort();  // the failure is kept
  // The id, when there is one, is the last member.
  auto ok = c.NewResponse(true, {});
  mustBeJSON(ok);
  if (!ok) std::abort();
  if (has != ok->starts_with(R"({"jsonrpc":"2.0","result":true,"id":)")) std::abort();
  if (!has && *ok != R"({"jsonrpc":"2.0","result":true})") std::abort();
  if (!params) mustBeJSON(c.NewResponse(nullptr, params.error()));
  mustBeJSON(c.NewResponseWithString(in, {}));
  sameAsTheValue(in);
  return 0;
}
