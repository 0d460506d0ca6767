#pragma once
// Header scanning for the opening handshake: token lists, extension offers,
// the accept key and the origin check. Plain functions over header values,
// so that they can be tested on strings.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

namespace qf::server::socket::web {

namespace http = boost::beast::http;

// Drops leading space, tab, CR and LF.
std::string_view skipSpace(std::string_view s);

// Splits `s` after its longest prefix of token octets: (token, rest).
std::pair<std::string_view, std::string_view> nextToken(std::string_view s);

// A token, or a double-quoted string with backslash escapes removed. A quoted
// string that never closes gives an empty value and an empty rest.
std::pair<std::string, std::string_view> nextTokenOrQuoted(std::string_view s);

// Whether the comma-separated token list `header` holds `value`, ignoring
// letter case. An element with parameters or quotes ends the scan.
bool tokenListContainsValue(std::string_view header, std::string_view value);
// The same over the first value of the header `name` of `h`.
bool tokenListContainsValue(const http::fields& h, std::string_view name, std::string_view value);

// One offered extension: the empty key holds its name, the other keys its
// parameters (empty value when a parameter has none).
using Extension = std::map<std::string, std::string>;

// The well-formed extensions of a Sec-Websocket-Extensions value, up to the
// first malformed one.
std::vector<Extension> parseExtensions(std::string_view header);
std::vector<Extension> parseExtensions(const http::fields& h);

// Base64 of SHA-1 over the key followed by the protocol's fixed GUID.
std::string computeAcceptKey(std::string_view key);

// True without an Origin (or with an empty one); otherwise whether the
// Origin's host and port equal `host` byte for byte. An Origin that does not
// parse as a URL is refused.
bool checkSameOrigin(std::string_view origin, std::string_view host);

// The subprotocols a client asked for in Sec-Websocket-Protocol; an empty
// header gives an empty list, empty elements stay.
std::vector<std::string> Subprotocols(std::string_view header);

}  // namespace qf::server::socket::web
