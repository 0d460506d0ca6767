/*
 * Splits an address into host and port views, then turns the port text into a number. The split
 * goes by punctuation alone, so an empty host or port passes, and the views point into the
 * caller's text, which must outlive them.
 */
#include "lib/net/address.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

namespace qf::net {

std::optional<HostPort> SplitHostPort(std::string_view hp, std::string_view& why) {
  if (!hp.empty() && hp.front() == '[') {
    const auto end = hp.find(']');
    if (end == std::string_view::npos) {
      why = "missing ']' in address";
      return std::nullopt;
    }
    if (end + 1 == hp.size() || hp[end + 1] != ':') {
      // "[::1]" lacks a port, while "[::1]80" has text where the colon belongs and gets the other
      // reason.
      why = hp.back() == ']' || end + 1 == hp.size() ? "missing port in address" : "too many colons in address";
      return std::nullopt;
    }
    const std::string_view host = hp.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos) {
      why = "unexpected '[' in address";
      return std::nullopt;
    }
    return HostPort{host, hp.substr(end + 2)};
  }
  // The last colon divides, so an unbracketed "::1:80" leaves "::1" as the host and is refused for
  // its colons.
  const auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) {
    why = "missing port in address";
    return std::nullopt;
  }
  const std::string_view host = hp.substr(0, colon);
  if (host.find(':') != std::string_view::npos) {
    why = "too many colons in address";
    return std::nullopt;
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    why = "unexpected '[' in address";
    return std::nullopt;
  }
  return HostPort{host, hp.substr(colon + 1)};
}

std::optional<unsigned short> ParsePort(std::string_view port) {
  if (port.empty()) return 0;
  if (port.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // A number too long for v sets ec; 65535 passes and 65536 does not.
    if (ec != std::errc() || p != port.data() + port.size() || v > 65535) return std::nullopt;
    return static_cast<unsigned short>(v);
  }
  // A service name such as "http".
  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> buf{};
  // The reentrant lookup keeps its strings in buf; an unknown name leaves found null.
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  // The services entry holds the port in network byte order.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

}  // namespace qf::net
