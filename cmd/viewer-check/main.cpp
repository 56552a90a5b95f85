// tarvik-viewer-check: reads the viewer's settings the viewer's way (file,
// environment, the same flags), then checks the way to the DMS step by step
// (check.h) and prints one line per step on standard output. Exit status 0
// when every step passed, 1 when one failed or the settings are unusable,
// 2 for a command-line error. With -sign it instead prints a query signed
// with the first configured link key, for trying a signed link by hand.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/viewer-check/check.h"
#include "cmd/viewer/access/link_signature.h"
#include "cmd/viewer/program/flags.h"
#include "cmd/viewer/program/log.h"
#include "cmd/viewer/program/settings.h"
#include "cmd/viewer/program/version.h"
#include "tarvik/client.h"

namespace {

constexpr std::array<viewer::ExtraFlag, 4> kCheckFlags = {{
    {"query",
     "Suche wie in der URL des Viewers, z. B. 'Erp+BelegNr=RE001'; ohne: nur Anmeldung "
     "und Merkmalsliste"},
    {"sign",
     "Query mit dem ersten Schlüssel aus linkkeys signieren und ausgeben, statt zu prüfen, "
     "z. B. 'Erp+BelegNr=RE001'"},
    {"ttl", "Gültigkeit des mit -sign signierten Links in Sekunden (Default 600)"},
    {"version", "Version ausgeben und beenden", true},
}};

constexpr int64_t kDefaultTTL = 600;
constexpr int64_t kMaxTTL = 366 * 24 * 3600;

// The seconds of -ttl: kDefaultTTL when not given, else a whole number from
// 1 to kMaxTTL; nullopt otherwise.
std::optional<int64_t> ttlSeconds(const std::string& text) {
  if (text.empty()) return kDefaultTTL;
  int64_t seconds = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (err != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > kMaxTTL) {
    return std::nullopt;
  }
  return seconds;
}

// -sign: the query (a leading "?" dropped) signed to expire ttl seconds from
// now, on standard output; exit status as for the checks.
int printSignedQuery(const viewer::LinkKeys& keys, std::string_view query, int64_t ttl) {
  if (keys.empty()) {
    std::cout << "✗ Signieren: kein Schlüssel in linkkeys (config.ini oder TARVIK_LINKKEYS)"
              << std::endl;
    return 1;
  }
  if (query.starts_with('?')) query.remove_prefix(1);
  std::cout << keys.sign(query, viewer::unixNow() + ttl) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string program = argc > 0 ? argv[0] : "";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto flags = viewer::parseFlags(program, args, kCheckFlags);
  if (!flags) {
    viewer::writeAll(STDERR_FILENO, flags.error().output);
    return flags.error().exitStatus;
  }
  if (argc > 1) viewer::hideSecretValues(*flags, argv + 1);
  if (flags->extras["version"] == "true") {
    std::cout << "tarvik-viewer-check " << viewer::versionText() << std::endl;
    return 0;
  }

  const std::optional<int64_t> ttl = ttlSeconds(flags->extras["ttl"]);
  if (!ttl) {
    viewer::writeAll(STDERR_FILENO, "-ttl " + flags->extras["ttl"] +
                                        ": keine ganze Zahl von 1 bis " + std::to_string(kMaxTTL) +
                                        "\n");
    return 2;
  }

  auto settings = viewer::loadSettings(flags->config, flags->settingsMap());
  if (!settings) {
    std::cout << "✗ Einstellungen: " << settings.error().text() << std::endl;
    return 1;
  }
  if (flags->given.contains("sign")) {
    return printSignedQuery(settings->linkKeys, flags->extras["sign"], *ttl);
  }
  std::shared_ptr<tarvik::Client> client =
      tarvik::New(static_cast<const tarvik::Config&>(settings->text));
  const bool passed = viewercheck::runChecks(*client, flags->extras["query"], std::cout);
  return passed ? 0 : 1;
}
