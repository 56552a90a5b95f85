// The program entry: settings from built-in defaults, the settings file, the
// environment and the command line; the one DMS client and the two handlers;
// the routes; the start line; then serving until serving fails.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/viewer/flags.h"
#include "cmd/viewer/log.h"
#include "cmd/viewer/router.h"
#include "cmd/viewer/server.h"
#include "cmd/viewer/settings.h"
#include "cmd/viewer/thumb_handler.h"
#include "cmd/viewer/view_handler.h"
#include "tarvik/allocator_policy.h"
#include "tarvik/client.h"
#include "tarvik/text.h"

namespace {

using viewer::appConfig;

// Idle keep-alive connections each hold a descriptor: allow as many as the
// hard limit permits.
void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The four layers merged, the API key checked and the link host derived.
// A settings file that cannot be read and a missing API key end the process.
appConfig loadSettings(const viewer::Flags& flags) {
  appConfig cfg = viewer::builtinDefaults();
  auto fileSettings = viewer::parseINI(flags.config);
  if (fileSettings) {
    viewer::applyMap(cfg, *fileSettings);
  } else if (!fileSettings.error().notExist) {
    viewer::logFatal("Konfiguration " + flags.config + ": " + fileSettings.error().error.text());
  }
  viewer::applyMap(cfg, viewer::envMap());
  viewer::applyMap(cfg, flags.settingsMap());
  if (cfg.APIKey.empty()) {
    viewer::logFatal(
        "apiKey fehlt – per config.ini (apiKey=...), Umgebungsvariable TARVIK_APIKEY oder "
        "-apikey setzen");
  }
  if (cfg.LinkHost.empty()) cfg.LinkHost = viewer::hostOnly(cfg.Host);
  auto idleConns = viewer::idleConnsSetting(cfg);
  if (!idleConns) viewer::logFatal(idleConns.error().text());
  cfg.MaxIdleConns = *idleConns;
  return cfg;
}

std::string tlsNote(const appConfig& cfg, const tarvik::Client& client) {
  if (cfg.Proto != "https") return "";
  return client.InsecureTLS() ? ", TLS-Prüfung AUS" : ", TLS-Prüfung an";
}

// The start line; it names neither the password nor the API key.
std::string startLine(const appConfig& cfg, const tarvik::Client& client) {
  return "Tarvik Beleg-Viewer hört auf " + cfg.Listen + "  (Tarvik " + cfg.Proto + "://" +
         cfg.Host + ", Archiv " + cfg.Archive + ", User " + tarvik::quote(cfg.User) +
         tlsNote(cfg, client) + ")";
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-answer is a failed write, not the end of the process.
  signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();
  tarvik::tuneAllocator();

  const std::string program = argc > 0 ? argv[0] : "";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto flags = viewer::parseFlags(program, args);
  if (!flags) {
    viewer::writeAll(STDERR_FILENO, flags.error().output);
    return flags.error().exitStatus;
  }
  if (argc > 1) viewer::hideSecretValues(*flags, argv + 1);

  const appConfig cfg = loadSettings(*flags);
  auto loops = std::make_shared<tarvik::EventLoops>(tarvik::EventLoops::defaultCount());
  std::shared_ptr<tarvik::Client> client =
      tarvik::New(static_cast<const tarvik::Config&>(cfg), {tarvik::runOn(loops)});
  viewer::Handler viewerHandler =
      viewer::makeHandler(client, cfg.Archive, cfg.LinkHost, cfg.LinkPort);
  viewer::Handler thumbHandler = viewer::makeThumbHandler(client);

  viewer::Router router;
  router.handle("/Tarvik", viewerHandler);
  router.handle("/thumb", thumbHandler);
  router.handle("/", viewerHandler);

  viewer::logLine(startLine(cfg, *client));
  tarvik::Error failure = viewer::listenAndServe(cfg.Listen, router.handler(), loops);
  viewer::logFatal(failure.text());
}
