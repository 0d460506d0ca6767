#pragma once
// Network addresses as configuration writes them: "host:port", "[v6]:port"
// or ":port", the port a number or a service name.
#include <optional>
#include <string_view>

namespace qf::net {

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits `hp`; on failure `why` holds the usual reason ("missing port in
// address", "too many colons in address", ...).
std::optional<HostPort> SplitHostPort(std::string_view hp, std::string_view& why);

// A decimal port up to 65535 or a TCP service name; empty is 0.
std::optional<unsigned short> ParsePort(std::string_view port);

}  // namespace qf::net
