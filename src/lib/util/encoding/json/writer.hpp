#pragma once
// The project's one JSON writer. Everything we put on the wire as JSON goes
// through it, so peers see one form: compact; object members sorted by name
// (byte-wise); numbers as doubles in their shortest round-trip form with
// JavaScript's choice of plain or exponent notation; <, >, &, U+2028 and
// U+2029 escaped so that a text is safe inside HTML and JavaScript; each
// invalid UTF-8 byte as \ufffd.
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "lib/util/errors/error.hpp"

namespace qf::util::encoding::json {

// Appends the encoding of `v` to `out`. Integers are written as the double
// nearest to them, like every other number. A NaN or infinite number is an
// error ("json: unsupported value: NaN"); `out` then holds a partial text.
Error AppendJSON(std::string& out, const boost::json::value& v);

// Appends the encoding of the value of the JSON text `text`: the same bytes
// as AppendJSON of Parse(text), without building the value. Fails with the
// error Parse or AppendJSON would give; `out` then holds a partial text.
Error AppendJSONText(std::string& out, std::string_view text);

// The encoding of `v`, or the error of AppendJSON.
Result<std::string> Marshal(const boost::json::value& v);

// Appends `s` as a JSON string, quotes included.
void AppendString(std::string& out, std::string_view s);

// Appends a JSON text that a parser has already accepted, as it stands but
// without insignificant white space and with the escapes of AppendString
// for <, >, &, U+2028, U+2029 and invalid bytes. Used to echo a peer's own
// text (an id, a params array) without reinterpreting it.
void AppendRawJSON(std::string& out, std::string_view text);

}  // namespace qf::util::encoding::json
