#pragma once
// Strict parsing of one JSON text, with the position of a syntax error
// counted the way peers expect it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/fwd.hpp>

#include "lib/util/errors/error.hpp"

namespace qf::util::encoding::json {

// Deeper texts are refused rather than risking the stack of the recursive
// writer and of the value's destructor.
inline constexpr std::size_t MaxDepth = 10000;

// Whether `c` is JSON white space, the only bytes allowed between tokens.
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A text that is not one JSON value. Offset: the bytes that had been read
// when the fault was found, the offending byte included; the whole length
// when the text ended too early.
class SyntaxError : public ErrorValue {
 public:
  SyntaxError(std::string msg, std::int64_t offset) : Offset(offset), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  // Written as {"Offset":N} when the error itself goes on the wire.
  void AppendJSON(std::string& out) const;

  const std::int64_t Offset;

 private:
  std::string msg_;
};

// Parses `text` as exactly one JSON value (white space around it allowed,
// nothing else). Strings may hold invalid UTF-8, which the writer turns
// into \ufffd. Fails with a SyntaxError.
Result<boost::json::value> Parse(std::string_view text);

// Whether `text` is exactly one JSON value, without building it; on
// failure the SyntaxError of Parse.
Error Validate(std::string_view text);

}  // namespace qf::util::encoding::json
