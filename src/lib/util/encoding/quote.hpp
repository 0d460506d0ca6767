#pragma once
// Double-quoted text with backslash escapes, the form error texts use to
// show a name exactly, whatever bytes it holds; and the cut forms that log
// lines use for bytes a peer chose, so that no peer can write a line break,
// a terminal escape or a megabyte into the log.
#include <cstddef>
#include <string>
#include <string_view>

namespace qf::util::encoding {

// `s` between double quotes: \" and \\, the C escapes for control
// characters, \xNN for other control bytes and for bytes that are not
// valid UTF-8; printable text as it stands.
std::string Quote(std::string_view s);

// How much of a peer's bytes a log line shows.
inline constexpr std::size_t kLogCut = 256;

// Quote of the first `max` bytes of `s` (fewer when a UTF-8 sequence would
// be split); a longer `s` is followed by "... (N bytes)", N its length.
std::string QuoteCut(std::string_view s, std::size_t max = kLogCut);

// `s` cut like QuoteCut, with control bytes and bytes that are not valid
// UTF-8 escaped as Quote escapes them, but no quotes added: for a text of
// our own that may carry a peer's bytes (an error's text, an id in a
// bracket), which stays as it is when it holds nothing to escape.
std::string EscapeCut(std::string_view s, std::size_t max = kLogCut);

// The system's text for an errno value, lower case at its start as the
// other error texts are ("no such file or directory").
std::string SystemReason(int err);

}  // namespace qf::util::encoding
