/*
 * Signs queries and checks signed ones; link checks work on the raw text, because the signature
 * covers the exact characters sent. A check splits the query into views, sorts out a missing or
 * misplaced signature, reads the expiry, recomputes the HMAC under the configured keys and only
 * then compares the clock. Signing uses the first key alone while checking accepts any key, so a
 * new key can be put in front while links made with the old one still verify. The same splitter
 * serves the masking of log lines.
 */
#include "cmd/viewer/access/link_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/base64.h"
#include "base/query.h"
#include "base/text.h"

namespace viewer {

namespace {

constexpr std::string_view kMask = "***";

// The longest "exp" read as a number: 18 digits always fit 64 bits.
constexpr size_t kMaxExpDigits = 18;

// The 32 bytes of an HMAC-SHA256 become 44 characters of base64 ending in one "=", so 43 remain.
std::string base64url(std::string_view bytes) {
  std::string text = base::base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// A raw query segment "name=value" (or "name" alone), not decoded.
struct RawPair {
  // The views point into the text given to rawPairs and last only as long as it does.
  std::string_view name;
  std::string_view value;
  bool hasValue = false;  // the segment holds "="
  size_t start = 0;       // where the segment begins in the query
};

// Every segment of raw between "&"s, empty ones included, so that a
// trailing "&" after the signature is seen.
std::vector<RawPair> rawPairs(std::string_view raw) {
  std::vector<RawPair> pairs;
  size_t start = 0;
  for (;;) {
    const size_t amp = raw.find('&', start);
    // Without another "&", amp is npos and the huge count is cut at the end of raw. After a
    // trailing "&", start equals raw.size(), which substr answers with an empty segment: "a=1&"
    // gives "a=1" and "".
    const std::string_view segment = raw.substr(start, amp - start);
    const size_t eq = segment.find('=');
    const bool hasValue = eq != std::string_view::npos;
    pairs.push_back({segment.substr(0, eq), hasValue ? segment.substr(eq + 1) : std::string_view{},
                     hasValue, start});
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

// The value of an "exp" parameter: one to 18 decimal digits and nothing else.
std::expected<int64_t, LinkFault> parseExp(std::string_view text) {
  if (text.empty() || text.size() > kMaxExpDigits) return std::unexpected(LinkFault::Malformed);
  int64_t exp = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(LinkFault::Malformed);
    exp = exp * 10 + (c - '0');
  }
  return exp;
}

// The one "exp" of the signed part of a link.
std::expected<int64_t, LinkFault> expOf(const std::vector<RawPair>& signedPairs) {
  const RawPair* exp = nullptr;
  for (const RawPair& pair : signedPairs) {
    // verify has already taken off the last "sig", so one found here is a repeat.
    if (pair.name == "sig") return std::unexpected(LinkFault::Malformed);
    if (pair.name != "exp") continue;
    if (exp != nullptr) return std::unexpected(LinkFault::Malformed);
    exp = &pair;
  }
  if (exp == nullptr) return std::unexpected(LinkFault::Malformed);
  return parseExp(exp->value);
}

// The line feeds also keep the two numbers apart: document 1 with expiry 23 and document 12 with
// expiry 3 give different texts.
std::string thumbMessage(int64_t doc, int64_t exp) {
  return "thumb\n" + std::to_string(doc) + "\n" + std::to_string(exp);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, but reads the same count from both
// sides, so the lengths must be found equal first.
bool sameSignature(std::string_view expected, std::string_view given) {
  return expected.size() == given.size() &&
         CRYPTO_memcmp(expected.data(), given.data(), given.size()) == 0;
}

}  // namespace

std::string linkSignature(std::string_view key, std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int macLength = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(), &macLength);
  return base64url(std::string_view(reinterpret_cast<const char*>(mac.data()), macLength));
}

LinkKeys LinkKeys::parse(std::string_view setting) {
  std::vector<std::string> keys;
  for (const std::string_view key : base::splitList(setting)) keys.emplace_back(key);
  return LinkKeys(std::move(keys));
}

bool LinkKeys::matchesAnyKey(std::string_view text, std::string_view signature) const {
  // Every key is tried, so the time taken does not tell which one matched.
  bool matched = false;
  for (const std::string& key : keys_) {
    if (sameSignature(linkSignature(key, text), signature)) matched = true;
  }
  return matched;
}

std::expected<int64_t, LinkFault> LinkKeys::verify(std::string_view rawQuery, int64_t now) const {
  std::vector<RawPair> pairs = rawPairs(rawQuery);
  const auto isSig = [](const RawPair& pair) { return pair.name == "sig"; };
  if (std::ranges::none_of(pairs, isSig)) return std::unexpected(LinkFault::Missing);
  // The signature must be the last parameter and have a signed part before it.
  if (!isSig(pairs.back()) || pairs.size() < 2) return std::unexpected(LinkFault::Malformed);

  // A copy, since pop_back destroys the element it came from.
  const RawPair signature = pairs.back();
  pairs.pop_back();
  const std::expected<int64_t, LinkFault> exp = expOf(pairs);
  if (!exp) return exp;
  // The start of "sig" is at least 1, as a segment precedes it; one less drops the "&". In
  // "doc=5&exp=99&sig=X" it is 13, so the first 12 characters, "doc=5&exp=99", are checked.
  const std::string_view signedText = rawQuery.substr(0, signature.start - 1);
  if (!matchesAnyKey(signedText, signature.value)) {
    return std::unexpected(LinkFault::BadSignature);
  }
  if (now > *exp) return std::unexpected(LinkFault::Expired);
  return *exp;
}

// rawQuery must not bring an "exp" or "sig" of its own, and exp must not be negative: verify would
// refuse the result as Malformed. An empty rawQuery gets no leading "&".
std::string LinkKeys::sign(std::string_view rawQuery, int64_t exp) const {
  std::string signedText(rawQuery);
  if (!signedText.empty()) signedText += '&';
  signedText += "exp=" + std::to_string(exp);
  return signedText + "&sig=" + linkSignature(keys_.front(), signedText);
}

std::string LinkKeys::thumbCredential(int64_t doc, int64_t exp) const {
  return linkSignature(keys_.front(), thumbMessage(doc, exp));
}

std::expected<int64_t, LinkFault> LinkKeys::verifyThumb(std::string_view rawQuery, int64_t doc,
                                                        int64_t now) const {
  const std::string expText = base::firstQueryValue(rawQuery, "exp");
  const std::string credential = base::firstQueryValue(rawQuery, "cred");
  if (expText.empty() || credential.empty()) return std::unexpected(LinkFault::Missing);
  const std::expected<int64_t, LinkFault> exp = parseExp(expText);
  if (!exp) return exp;
  // The message is built from the caller's doc and the parsed number, so a credential made for one
  // document fails for another.
  if (!matchesAnyKey(thumbMessage(doc, *exp), credential)) {
    return std::unexpected(LinkFault::BadSignature);
  }
  if (now > *exp) return std::unexpected(LinkFault::Expired);
  return *exp;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string maskLinkTarget(std::string_view target) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string masked(target.substr(0, question + 1));
  bool first = true;
  for (const RawPair& pair : rawPairs(target.substr(question + 1))) {
    if (!first) masked += '&';
    first = false;
    masked += pair.name;
    // A bare "sig" or "cred" gets the mask too; "/thumb?doc=5&cred=abc&x" becomes
    // "/thumb?doc=5&cred=***&x".
    if (pair.name == "sig" || pair.name == "cred") {
      masked += '=';
      masked += kMask;
    } else if (pair.hasValue) {
      masked += '=';
      masked += pair.value;
    }
  }
  return masked;
}

}  // namespace viewer
