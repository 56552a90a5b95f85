// Query strings and percent-encoding: decoding, the one percent-encoder with
// the named sets of bytes each URL part keeps as they stand, the form-encoded
// pairs of a query, and their encoding for a request. The program decodes its
// request queries and paths here and escapes the Locations it writes, the DMS
// client masks the credentials of its URLs with the same parser and checks
// the URLs it sends against the same sets, and the substitute DMS reads the
// login's query with it, so one rule decides everywhere what a query holds.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Form values: a parameter name with its values in order; std::map keeps the
// names in ascending byte order, which is the order they are encoded in.
using FormValues = std::map<std::string, std::vector<std::string>>;

// How percentDecode reads "+": as a blank (query components) or as itself
// (paths); and how percentEncode writes a blank: as "+" or by the set.
enum class Plus { Blank, Literal };

// A set of byte values, one bit each: what an encoder keeps as it stands or
// what a grammar allows. Built at compile time; a lookup is one table read.
class CharSet {
 public:
  constexpr CharSet() = default;
  // The set of the bytes in chars.
  constexpr explicit CharSet(std::string_view chars) {
    for (const char c : chars) add(static_cast<unsigned char>(c));
  }
  // The bytes first to last, both included.
  static constexpr CharSet range(unsigned char first, unsigned char last) {
    CharSet set;
    for (unsigned b = first; b <= last; ++b) set.add(static_cast<unsigned char>(b));
    return set;
  }

  constexpr bool contains(char c) const {
    const auto b = static_cast<unsigned char>(c);
    return ((words_[b >> 6] >> (b & 63)) & 1) != 0;
  }

  constexpr CharSet operator|(const CharSet& other) const {
    CharSet set;
    for (size_t i = 0; i < words_.size(); ++i) set.words_[i] = words_[i] | other.words_[i];
    return set;
  }
  // The bytes of this set that are not in other.
  constexpr CharSet operator-(const CharSet& other) const {
    CharSet set;
    for (size_t i = 0; i < words_.size(); ++i) set.words_[i] = words_[i] & ~other.words_[i];
    return set;
  }
  constexpr bool operator==(const CharSet&) const = default;

 private:
  constexpr void add(unsigned char b) { words_[b >> 6] |= uint64_t{1} << (b & 63); }

  std::array<uint64_t, 4> words_{};
};

// The named sets, each written once. RFC 3986 classes first, then what each
// escaping caller keeps as it stands.
namespace charset {

inline constexpr CharSet kDigit = CharSet::range('0', '9');
inline constexpr CharSet kAlpha = CharSet::range('A', 'Z') | CharSet::range('a', 'z');
inline constexpr CharSet kHexDigit = kDigit | CharSet::range('A', 'F') | CharSet::range('a', 'f');
inline constexpr CharSet kUnreserved = kAlpha | kDigit | CharSet("-._~");
inline constexpr CharSet kSubDelims = CharSet("!$&'()*+,;=");
// pchar without its escapes.
inline constexpr CharSet kPchar = kUnreserved | kSubDelims | CharSet(":@");
// What may stand unescaped after a URL's authority: pchar, and "/" and "?",
// which paths, queries and fragments allow between them.
inline constexpr CharSet kUrlTail = kPchar | CharSet("/?");
// Control bytes, C0 and DEL: a received URL that holds one raw is refused.
inline constexpr CharSet kControl = CharSet::range(0x00, 0x1F) | CharSet("\x7F");
// A URL's scheme after its first byte, which kAlpha holds.
inline constexpr CharSet kScheme = kAlpha | kDigit | CharSet("+-.");

// A query component (name or value): unreserved only; with Plus::Blank a
// blank is "+".
inline constexpr CharSet kQueryComponent = kUnreserved;
// A decoded path written into a Location: unreserved and "$&+,/:;=@".
inline constexpr CharSet kLocationPath = kUnreserved | CharSet("$&+,/:;=@");
// A query that arrived escaped, written into a header: every visible ASCII
// byte, "%" included; only blank, controls and non-ASCII bytes are escaped.
inline constexpr CharSet kHeaderQuery = CharSet::range(0x21, 0x7E);
// A received Location reference: visible ASCII except the bytes no URL may
// hold, which servers send raw nonetheless; "%" stands as it is.
inline constexpr CharSet kLocationReference = kHeaderQuery - CharSet("\"<>\\^`{|}");

}  // namespace charset

// Appends s to out with every byte not in keep written as "%XX" (upper-case
// hex digits); with Plus::Blank a blank is written as "+" instead (keep then
// holds neither blank nor "+", or the result would not decode back). A "%"
// is escaped unless keep holds it, whether or not an escape follows it.
void appendPercentEncoded(std::string& out, std::string_view s, const CharSet& keep,
                          Plus plus = Plus::Literal);

// s percent-encoded as appendPercentEncoded writes it.
std::string percentEncode(std::string_view s, const CharSet& keep, Plus plus = Plus::Literal);

// s with every "%XX" replaced by the byte XX; nullopt when a "%" is not
// followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view s, Plus plus);

// Decodes raw (the query without "?") as form-encoded pairs separated by "&".
// In names and values "+" is a blank and "%XX" the byte XX. An empty segment
// is skipped; a segment that contains ";" or a malformed percent escape is
// dropped without a message; a segment without "=" has an empty value. The
// values of a repeated name keep the order in which they stood.
FormValues parseQuery(std::string_view raw);

// Calls visit(name, value) with each pair of raw that parseQuery keeps, in
// the order they stand, decoded; stops early when visit returns false.
template <class Visit>
void forEachQueryPair(std::string_view raw, Visit&& visit);

// The first value of name in raw, or "" when the name is absent: what
// firstValue(parseQuery(raw), name) gives, without building the whole map.
std::string firstQueryValue(std::string_view raw, std::string_view name);

// The first value of name, or "" when the name is absent.
std::string firstValue(const FormValues& values, const std::string& name);

// s escaped as a query component: ASCII letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte "%XX" with upper-case hex digits.
inline std::string queryEscape(std::string_view s) {
  return percentEncode(s, charset::kQueryComponent, Plus::Blank);
}

// name=value pairs joined by "&", names in ascending byte order, each name
// once per value; names and values escaped with queryEscape.
std::string encodeQuery(const FormValues& values);

template <class Visit>
void forEachQueryPair(std::string_view raw, Visit&& visit) {
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view segment = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (segment.empty() || segment.find(';') != std::string_view::npos) continue;

    const size_t eq = segment.find('=');
    const std::string_view rawName = segment.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : segment.substr(eq + 1);
    auto name = percentDecode(rawName, Plus::Blank);
    auto value = percentDecode(rawValue, Plus::Blank);
    if (!name || !value) continue;
    if (!visit(std::move(*name), std::move(*value))) return;
  }
}

}  // namespace base
