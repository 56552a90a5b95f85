// tarvik-viewer-check: reads the viewer's settings the viewer's way (file,
// environment, the same flags), then checks the way to the DMS step by step
// (check.h) and prints one line per step on standard output. Exit status 0
// when every step passed, 1 when one failed or the settings are unusable,
// 2 for a command-line error.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/viewer-check/check.h"
#include "cmd/viewer/flags.h"
#include "cmd/viewer/log.h"
#include "cmd/viewer/settings.h"
#include "cmd/viewer/version.h"
#include "tarvik/client.h"

namespace {

constexpr std::array<viewer::ExtraFlag, 2> kCheckFlags = {{
    {"query",
     "Suche wie in der URL des Viewers, z. B. 'Erp+BelegNr=RE001'; ohne: nur Anmeldung "
     "und Merkmalsliste"},
    {"version", "Version ausgeben und beenden", true},
}};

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

  auto settings = viewer::loadSettings(flags->config, flags->settingsMap());
  if (!settings) {
    std::cout << "✗ Einstellungen: " << settings.error().text() << std::endl;
    return 1;
  }
  std::shared_ptr<tarvik::Client> client =
      tarvik::New(static_cast<const tarvik::Config&>(*settings));
  const bool passed = viewercheck::runChecks(*client, flags->extras["query"], std::cout);
  return passed ? 0 : 1;
}
