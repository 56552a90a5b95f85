// Textual hosts and IP addresses for the host tests of the client: host:port
// splitting, loopback detection and the address and CIDR entries of
// NO_PROXY. Nothing is ever resolved.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace tarvik {

// Splits "host:port" or "[host]:port" (the port may be empty) into host,
// without brackets, and port; nullopt when text has no port, has colons in an
// unbracketed host, or misplaced brackets.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view text);

// An IPv4 or IPv6 address; IPv4 is held in its IPv4-mapped IPv6 form, so
// that 127.0.0.1 and ::ffff:127.0.0.1 compare equal.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const IPAddress&) const = default;
};

// A dotted-decimal IPv4 address (no leading zeros) or an IPv6 address
// without zone; nullopt for anything else, host names included.
std::optional<IPAddress> parseIP(std::string_view text);

// Any 127.x.x.x (also IPv4-mapped) and ::1.
bool isLoopback(const IPAddress& addr);

// An address range "address/prefix-length".
struct IPNetwork {
  IPAddress base;
  int prefixBits = 0;  // of the 128-bit form
  bool contains(const IPAddress& addr) const;
};

// "a.b.c.d/n" (n up to 32) or "ipv6/n" (n up to 128); nullopt otherwise.
std::optional<IPNetwork> parseCIDR(std::string_view text);

}  // namespace tarvik
