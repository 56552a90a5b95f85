// Masking of the configured credentials: scrub on any text (a DMS answer
// quoted in an error) and redactURL on the login URL as the client builds it
// from any host and archive. Fields: API key, password, user, host, archive,
// then the text to scrub.
//
// Properties:
// - scrub: no credential survives, neither plain nor query-escaped. A
//   credential that holds "*" is left out of this check: the mask itself
//   can spell it next to text that was there already, which shows nothing
//   the text did not show.
// - redactURL: the masked login URL does not depend on the credentials, so
//   none of them can be read from it in any form.
#include <cstdint>
#include <string>

#include "base/query.h"
#include "base/text.h"
#include "fuzz/fuzz_input.h"
#include "tarvik/client.h"
#include "tarvik/redact.h"

using fuzzing::require;

namespace {

std::string loginURL(const std::string& host, const std::string& archive, const std::string& user,
                     const std::string& pass, const std::string& apiKey) {
  const base::FormValues query = {{"user", {user}}, {"pass", {pass}}, {"apiKey", {apiKey}}};
  return "http://" + host + "/api/connect/" + archive + "?" + base::encodeQuery(query);
}

void checkScrub(const tarvik::Config& cfg, const std::string& text) {
  const std::string scrubbed = tarvik::scrub(text, cfg, tarvik::ProxySettings{});
  for (const std::string* credential : {&cfg.APIKey, &cfg.Pass, &cfg.User}) {
    if (credential->empty() || credential->find('*') != std::string::npos) continue;
    require(scrubbed.find(*credential) == std::string::npos, "scrub leaves no plain credential",
            text);
    require(scrubbed.find(base::queryEscape(*credential)) == std::string::npos,
            "scrub leaves no escaped credential", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::FuzzInput input(data, size);
  tarvik::Config cfg;
  cfg.APIKey = input.next();
  cfg.Pass = input.next();
  cfg.User = input.next();
  const std::string host = input.next();
  const std::string archive = input.next();
  const std::string text(input.rest());

  checkScrub(cfg, text);

  const std::string masked =
      tarvik::redactURL(loginURL(host, archive, cfg.User, cfg.Pass, cfg.APIKey));
  const std::string other = tarvik::redactURL(loginURL(host, archive, "U", "P", "K"));
  require(masked == other, "the masked login URL does not depend on the credentials", masked);
  return 0;
}
