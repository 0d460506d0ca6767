#pragma once
// Double-quoted text with backslash escapes, the form error texts use to
// show a name exactly, whatever bytes it holds.
#include <string>
#include <string_view>

namespace qf::util::encoding {

// `s` between double quotes: \" and \\, the C escapes for control
// characters, \xNN for other control bytes and for bytes that are not
// valid UTF-8; printable text as it stands.
std::string Quote(std::string_view s);

}  // namespace qf::util::encoding
