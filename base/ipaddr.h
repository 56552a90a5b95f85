// Textual hosts and IP addresses: host:port splitting and joining (the
// program's listen address and link host, the client's DMS host and
// NO_PROXY entries), loopback detection and the address and CIDR entries of
// NO_PROXY. Nothing is ever resolved.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// A host:port text split at its last colon; both parts view the text.
struct HostPort {
  std::string_view host;  // without brackets
  std::string_view port;  // may be empty
};

// Why a host:port text does not split. It views the text, so failing costs
// no allocation; text() spells the reason out.
class HostPortFault {
 public:
  enum Kind { MissingPort, TooManyColons, MissingBracket, StrayOpen, StrayClose };
  HostPortFault(std::string_view hostPort, Kind kind) : hostPort_(hostPort), kind_(kind) {}
  Kind kind() const { return kind_; }
  // "address <text>: missing port in address" and the like.
  std::string text() const;

 private:
  std::string_view hostPort_;
  Kind kind_;
};

// Splits "host:port" or "[host]:port" (the port may be empty) into host,
// without brackets, and port. Fails when text has no port, has colons in an
// unbracketed host, or misplaced brackets.
std::expected<HostPort, HostPortFault> splitHostPort(std::string_view text);

// host and port joined by a colon; a host with a colon (IPv6) in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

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

}  // namespace base
