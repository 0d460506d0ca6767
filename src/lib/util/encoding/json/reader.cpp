#include "lib/util/encoding/json/reader.hpp"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "lib/util/encoding/json/handler.hpp"

namespace qf::util::encoding::json {

namespace {

boost::json::parse_options options() {
  boost::json::parse_options opts;
  opts.max_depth = MaxDepth;
  opts.allow_invalid_utf8 = true;
  return opts;
}

// Checking a text needs no value built from it.
struct Checker : public parserHandler {
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_string_part(sv, std::size_t, ec&) { return true; }
  bool on_string(sv, std::size_t, ec&) { return true; }
  bool on_key_part(sv, std::size_t, ec&) { return true; }
  bool on_key(sv, std::size_t, ec&) { return true; }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(std::int64_t, sv, ec&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec&) { return true; }
  bool on_double(double, sv, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

// Whether the parser finds a fault within the first k bytes.
bool prefixFails(std::string_view text, std::size_t k) {
  boost::json::stream_parser p({}, options());
  boost::system::error_code ec;
  const std::size_t n = p.write_some(text.data(), k, ec);
  if (ec) return true;
  for (std::size_t i = n; i < k; ++i) {
    if (!IsSpace(text[i])) return true;  // after the value
  }
  return false;
}

// The parser reports where the literal or number it was reading began, not
// the byte that broke it. Faults are monotonic in the prefix read, so the
// smallest failing prefix is found by bisection; feeding byte by byte
// would cost a resume of the whole nesting per byte.
Error syntaxError(std::string_view text) {
  if (!prefixFails(text, text.size())) {
    return Error::Make<SyntaxError>(fmt::format("json: unexpected end of JSON input (offset {})", text.size()),
                                    static_cast<std::int64_t>(text.size()));
  }
  std::size_t lo = 0, hi = text.size();  // prefix lo passes, prefix hi fails
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    (prefixFails(text, mid) ? hi : lo) = mid;
  }
  const auto c = static_cast<unsigned char>(text[hi - 1]);
  const std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("0x{:02x}", c);
  return Error::Make<SyntaxError>(fmt::format("json: invalid character {} (offset {})", shown, hi),
                                  static_cast<std::int64_t>(hi));
}

bool parseAll(boost::json::stream_parser& p, std::string_view text) {
  boost::system::error_code ec;
  const std::size_t n = p.write_some(text.data(), text.size(), ec);
  if (ec) return false;
  for (std::size_t i = n; i < text.size(); ++i) {
    if (!IsSpace(text[i])) return false;
  }
  p.finish(ec);
  return !ec && p.done();
}

}  // namespace

void SyntaxError::AppendJSON(std::string& out) const { out += fmt::format("{{\"Offset\":{}}}", Offset); }

// The parser's working stack starts on ours; what it builds lives in one
// arena per value, freed with the value, instead of an allocation per node.
Result<boost::json::value> Parse(std::string_view text) {
  unsigned char scratch[1024];
  boost::json::stream_parser p({}, options(), scratch);
  p.reset(boost::json::make_shared_resource<boost::json::monotonic_resource>());
  if (!parseAll(p, text)) return syntaxError(text);
  return p.release();
}

Error Validate(std::string_view text) {
  boost::json::basic_parser<Checker> p(options());
  boost::system::error_code ec;
  const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one value; only white space may follow it.
  if (ec || !p.done() || text.find_first_not_of(" \t\n\r", used) != std::string_view::npos) return syntaxError(text);
  return {};
}

}  // namespace qf::util::encoding::json
