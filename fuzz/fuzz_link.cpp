// Signed links and the allow list on any text a browser or the settings can
// carry: LinkKeys::verify and verifyThumb on queries, maskLinkTarget on
// targets, AllowList::parse on allowfrom values. Fields: key, query,
// allowfrom (see fuzz_input.h).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "cmd/viewer/access/access.h"
#include "cmd/viewer/access/link_signature.h"
#include "fuzz/fuzz_input.h"

using fuzzing::require;

namespace {

constexpr int64_t kExp = 1893456000;

// True when a raw "&"-separated segment of query is named name.
bool hasSegment(std::string_view query, std::string_view name) {
  for (size_t start = 0;;) {
    const size_t amp = query.find('&', start);
    const std::string_view segment = query.substr(start, amp - start);
    if (segment.substr(0, segment.find('=')) == name) return true;
    if (amp == std::string_view::npos) return false;
    start = amp + 1;
  }
}

size_t count(std::string_view text, char c) {
  size_t n = 0;
  for (const char byte : text) n += byte == c ? 1 : 0;
  return n;
}

void checkLinks(const std::string& key, const std::string& query) {
  const viewer::LinkKeys keys = viewer::LinkKeys::parse(key);
  if (keys.empty()) return;
  // Whatever comes in, a verified link's exp is the one it names, and no
  // other key's signature verifies it.
  const auto verified = keys.verify(query, 0);
  if (verified) {
    require(query.find("exp=" + std::to_string(*verified)) != std::string::npos,
            "a verified link names its exp", query);
  }
  // A query without link parameters of its own signs to a link that verifies
  // until its exp and not after; changing its text breaks the signature.
  if (hasSegment(query, "exp") || hasSegment(query, "sig")) return;
  const std::string link = keys.sign(query, kExp);
  require(keys.verify(link, kExp) == kExp, "a signed query verifies until its exp", link);
  require(keys.verify(link, kExp + 1) == std::unexpected(viewer::LinkFault::Expired),
          "a signed query expires after its exp", link);
  require(!viewer::LinkKeys({key + "x"}).verify(link, kExp), "another key does not verify", link);
  require(!keys.verify("x" + link, kExp), "a changed query does not verify", link);

  const std::string masked = viewer::maskLinkTarget("/?" + link);
  require(masked.ends_with("&sig=***"), "the signature is masked", masked);
  require(count(masked, '&') == count(link, '&'), "masking keeps the parameters", masked);

  const std::string credential = keys.thumbCredential(1001, kExp);
  const std::string thumb = "doc=1001&exp=" + std::to_string(kExp) + "&cred=" + credential;
  require(keys.verifyThumb(thumb, 1001, kExp) == kExp, "a credential verifies for its doc", thumb);
  require(!keys.verifyThumb(thumb, 1002, kExp), "a credential is bound to its doc", thumb);
}

void checkAllowList(const std::string& setting) {
  const base::Result<viewer::AllowList> list = viewer::AllowList::parse(setting);
  if (!list) {
    require(list.error().text().starts_with("allowfrom \""), "the error names the setting",
            setting);
    return;
  }
  // An address the list names as an entry of its own is allowed.
  for (const std::string_view entry : base::splitList(setting)) {
    const std::optional<base::IPAddress> address = base::parseIP(entry);
    if (address) require(list->allows(address), "a listed address is allowed", setting);
  }
  require(list->empty() || !list->allows(std::nullopt), "an unknown peer is refused", setting);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::FuzzInput input(data, size);
  const std::string key = input.next();
  const std::string query = input.next();
  const std::string allowFrom = input.next();
  checkLinks(key, query);
  checkAllowList(allowFrom);
  return 0;
}
