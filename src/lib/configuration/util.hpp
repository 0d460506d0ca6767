#pragma once
// Path and duration helpers of the configuration loader.
#include <string>
#include <string_view>

#include "lib/util/encoding/duration.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::configuration {

// Lexical clean of a slash-separated path: repeated separators, "." and ".."
// resolved, no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when every
// element is empty.
std::string JoinPath(std::string_view a, std::string_view b);

// The value of HOME, empty when unset.
std::string userHomeDir();

// Expands a leading "$HOME" and then a leading "$VAR" up to the first "/",
// and makes the result absolute against the working directory.
Result<std::string> ABSPathify(std::string_view path);

// True when the path (links followed) names a regular file.
bool Exists(const std::string& path);

// Like Exists, but a path that cannot be looked at (a folder on the way that
// the process may not search, a loop of links) is an error naming the folder:
// "cannot look into /etc/x: permission denied". A path that names nothing,
// or a folder or device, is false.
Result<bool> IsRegularFile(const std::string& path);

// The whole file. Errors read "open <path>: <reason>" or "read <path>: <reason>";
// a read that fails part-way is an error, not a short file.
Result<std::string> ReadFile(const std::string& path);

// Suffix of the last path element from its last "." on; empty without one.
std::string Extension(std::string_view path);

// Duration texts are parsed below the loader, where the record layer's
// duration fields need them too; the loader's callers keep this name.
using util::encoding::ParseDuration;

}  // namespace qf::configuration
