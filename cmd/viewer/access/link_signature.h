// Signed links: the ERP signs a viewer link with a shared secret key, the
// viewer checks the signature and the expiry, and the page it serves under
// such a link hands its script one credential per document for /thumb.
//
// A signed link's query ends in "exp=<Unix seconds>&sig=<signature>", the
// signature being the base64url text (no padding) of HMAC-SHA256(key, T), T
// the raw query up to, not including, the "&" before "sig=". A /thumb
// credential is the base64url HMAC-SHA256 of "thumb\n<doc>\n<exp>" with the
// first key; the line feeds keep it from ever being a link signature, since
// no request target holds one. Everything here is stateless and read-only
// after construction, so one LinkKeys is shared by all event loops.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace viewer {

// Why a link or a /thumb credential is refused.
enum class LinkFault {
  Missing,       // no "sig" parameter (for /thumb: no "exp" or no "cred")
  Malformed,     // "sig" not last or repeated, "exp" absent, repeated or not decimal
  Expired,       // signed correctly, but "exp" lies in the past
  BadSignature,  // the signature or credential matches none of the keys
};

// base64url (no padding) of HMAC-SHA256(key, text).
std::string linkSignature(std::string_view key, std::string_view text);

class LinkKeys {
 public:
  // No keys: links are not checked.
  LinkKeys() = default;
  explicit LinkKeys(std::vector<std::string> keys) : keys_(std::move(keys)) {}

  // The keys of a linkkeys setting: split at commas, blanks around each key
  // trimmed, empty entries ignored.
  static LinkKeys parse(std::string_view setting);

  // True when no key is configured and links are not signed.
  bool empty() const { return keys_.empty(); }
  const std::vector<std::string>& keys() const { return keys_; }

  // Checks the link whose raw query (without "?") is rawQuery at Unix time
  // now; the link's "exp" when it verifies with any key and now <= exp. The
  // signature is checked before the expiry, so an expired link is reported
  // as such only when it was genuine. Must not be called without keys.
  std::expected<int64_t, LinkFault> verify(std::string_view rawQuery, int64_t now) const;

  // rawQuery followed by "exp=<exp>" and "sig=<signature>", signed with the
  // first key. Must not be called without keys.
  std::string sign(std::string_view rawQuery, int64_t exp) const;

  // The credential for document doc of a page whose link expires at exp,
  // made with the first key.
  std::string thumbCredential(int64_t doc, int64_t exp) const;

  // Checks the "exp" and "cred" parameters of a /thumb raw query for doc at
  // Unix time now, against every key; the exp when valid.
  std::expected<int64_t, LinkFault> verifyThumb(std::string_view rawQuery, int64_t doc,
                                                int64_t now) const;

 private:
  bool matchesAnyKey(std::string_view text, std::string_view signature) const;

  std::vector<std::string> keys_;
};

// The names of the link's own parameters, never search criteria while
// links are signed.
inline constexpr std::string_view kLinkParams[] = {"exp", "sig"};

// The current Unix time in seconds, the clock of "exp".
int64_t unixNow();

// target (path and query as sent) with the value of every "sig" and "cred"
// parameter replaced by "***", for a log line.
std::string maskLinkTarget(std::string_view target);

}  // namespace viewer
