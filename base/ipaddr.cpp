/*
 * Splits and joins host:port texts and turns address and CIDR texts into 16-byte values that are
 * compared byte by byte. parseIP stores IPv4 in the mapped form, and the loopback test and the
 * networks rely on it: a prefix length written for IPv4 is raised by 96 bits, so one loop in
 * IPNetwork::contains serves both families. The parts and faults of splitHostPort view the
 * caller's text, which must outlive them.
 */
#include "base/ipaddr.h"

#include <arpa/inet.h>

#include <charconv>

namespace base {

namespace {

constexpr int kMappedPrefixBits = 96;  // ::ffff:0:0/96 holds the IPv4 addresses

std::unexpected<HostPortFault> fault(std::string_view text, HostPortFault::Kind kind) {
  return std::unexpected(HostPortFault(text, kind));
}

bool isIPv4Mapped(const IPAddress& addr) {
  for (int i = 0; i < 10; ++i) {
    if (addr.bytes[i] != 0) return false;
  }
  return addr.bytes[10] == 0xFF && addr.bytes[11] == 0xFF;
}

}  // namespace

std::expected<HostPort, HostPortFault> splitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fault(text, HostPortFault::MissingPort);
  HostPort parts;
  size_t noOpenFrom = 0;   // no "[" may follow here
  size_t noCloseFrom = 0;  // no "]" may follow here
  // The colon found above proves that text is not empty, which front() needs.
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return fault(text, HostPortFault::MissingBracket);
    // The last colon must directly follow the bracket. In "[::1]" it lies inside the brackets and
    // nothing follows them, so the port is missing; in "[::1]:80:90" a colon follows the bracket
    // but is not the last one, so there are too many.
    if (close + 1 != colon) {
      const bool colonAfter = close + 1 < text.size() && text[close + 1] == ':';
      return fault(text, colonAfter ? HostPortFault::TooManyColons : HostPortFault::MissingPort);
    }
    parts.host = text.substr(1, close - 1);
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    parts.host = text.substr(0, colon);
    if (parts.host.find(':') != std::string_view::npos) {
      return fault(text, HostPortFault::TooManyColons);
    }
  }
  // The bracketed form skips its own pair here. Without brackets both searches start at 0, so
  // "a]b:1" fails as StrayClose.
  if (text.find('[', noOpenFrom) != std::string_view::npos) {
    return fault(text, HostPortFault::StrayOpen);
  }
  if (text.find(']', noCloseFrom) != std::string_view::npos) {
    return fault(text, HostPortFault::StrayClose);
  }
  parts.port = text.substr(colon + 1);
  return parts;
}

std::string HostPortFault::text() const {
  std::string_view why;
  switch (kind_) {
    case MissingPort:
      why = "missing port in address";
      break;
    case TooManyColons:
      why = "too many colons in address";
      break;
    case MissingBracket:
      why = "missing ']' in address";
      break;
    case StrayOpen:
      why = "unexpected '[' in address";
      break;
    case StrayClose:
      why = "unexpected ']' in address";
      break;
  }
  return "address " + std::string(hostPort_) + ": " + std::string(why);
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string joined;
  const bool bracketed = host.find(':') != std::string_view::npos;
  joined.reserve(host.size() + port.size() + 3);
  if (bracketed) joined += '[';
  joined += host;
  if (bracketed) joined += ']';
  joined += ':';
  joined += port;
  return joined;
}

std::optional<IPAddress> parseIP(std::string_view text) {
  // inet_pton wants a terminated string; it rejects zones and, for IPv4,
  // leading zeros and fewer than four parts.
  const std::string terminated(text);
  IPAddress addr;
  in_addr v4{};
  if (inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
    addr.bytes[10] = 0xFF;
    addr.bytes[11] = 0xFF;
    const auto* octets = reinterpret_cast<const uint8_t*>(&v4.s_addr);
    for (int i = 0; i < 4; ++i) addr.bytes[12 + i] = octets[i];
    return addr;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, terminated.c_str(), &v6) == 1) {
    for (int i = 0; i < 16; ++i) addr.bytes[i] = v6.s6_addr[i];
    return addr;
  }
  return std::nullopt;
}

bool isLoopback(const IPAddress& addr) {
  if (isIPv4Mapped(addr)) return addr.bytes[12] == 127;
  IPAddress ipv6Loopback;
  ipv6Loopback.bytes[15] = 1;
  return addr == ipv6Loopback;
}

bool IPNetwork::contains(const IPAddress& addr) const {
  int bits = prefixBits;
  for (size_t i = 0; i < addr.bytes.size() && bits > 0; ++i, bits -= 8) {
    // A partly covered byte compares only its top bits: with a prefix of 100 bits, byte 12 has 4
    // left and the mask 0xF0. Both sides are masked, so base may have bits set past the prefix,
    // and a prefix of 0 contains every address.
    const int mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
    if ((addr.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<IPNetwork> parseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, slash);
  const std::string_view length = text.substr(slash + 1);
  const auto base = parseIP(address);
  if (!base) return std::nullopt;
  int bits = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bits);
  // from_chars stops at the first character that is no digit, so "24x" is caught by comparing end.
  // "08" is refused for its leading zero while "0" passes; a negative number parses and fails the
  // range check below.
  if (ec != std::errc() || end != length.data() + length.size() || length.empty() ||
      (length.size() > 1 && length.front() == '0')) {
    return std::nullopt;
  }
  const bool writtenAsIPv4 = address.find(':') == std::string_view::npos;
  const int maxBits = writtenAsIPv4 ? 32 : 128;
  if (bits < 0 || bits > maxBits) return std::nullopt;
  return IPNetwork{*base, writtenAsIPv4 ? bits + kMappedPrefixBits : bits};
}

}  // namespace base
