// The program entry: settings from built-in defaults, the settings file, the
// environment and the command line; the one DMS client and the two handlers;
// the routes; the start line; then serving, with the admin listener when
// configured, until serving fails or a stop signal ends it (see awaitStop).
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "cmd/viewer/access.h"
#include "cmd/viewer/admin.h"
#include "cmd/viewer/flags.h"
#include "cmd/viewer/link_signature.h"
#include "cmd/viewer/log.h"
#include "cmd/viewer/metrics.h"
#include "cmd/viewer/router.h"
#include "cmd/viewer/server.h"
#include "cmd/viewer/settings.h"
#include "cmd/viewer/thumb_handler.h"
#include "cmd/viewer/view_handler.h"
#include "runtime/allocator_policy.h"
#include "tarvik/client.h"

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

std::string tlsNote(const appConfig& cfg, const tarvik::Client& client) {
  if (cfg.Proto != "https") return "";
  return client.InsecureTLS() ? ", TLS-Prüfung AUS" : ", TLS-Prüfung an";
}

// What restricts the main listener, when something does; never the keys.
std::string accessNote(const appConfig& cfg, const viewer::AllowList& allowed,
                       const viewer::LinkKeys& linkKeys) {
  std::string note;
  if (!allowed.empty()) note += "nur von " + cfg.AllowFrom;
  if (!linkKeys.empty()) note += std::string(note.empty() ? "" : "; ") + "nur signierte Links";
  return note;
}

// The start line; it names neither the password, the API key nor a link key.
std::string startLine(const appConfig& cfg, const tarvik::Client& client) {
  return "Tarvik Beleg-Viewer hört auf " + cfg.Listen + "  (Tarvik " + cfg.Proto + "://" +
         cfg.Host + ", Archiv " + cfg.Archive + ", User " + base::quote(cfg.User) +
         tlsNote(cfg, client) + ")";
}

// The signals that stop the viewer. They are blocked in every thread and
// taken by awaitStop with sigwait, so no handler runs inside a loop.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::string signalName(int sig) {
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

std::string requestsText(size_t n) {
  return std::to_string(n) + (n == 1 ? " Anfrage" : " Anfragen");
}

std::string millisText(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// Waits for SIGTERM or SIGINT, then stops in order: no new connections,
// idle ones closed, requests in flight finished (their answers close their
// connections). Returns the exit status: 0 when every request was answered,
// 1 when some were cut, after drain or at a second signal.
int awaitStop(const sigset_t& signals, viewer::Server& server, viewer::Readiness* readiness,
              std::chrono::seconds drain, std::atomic<bool>& stopping) {
  using Clock = std::chrono::steady_clock;
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  const Clock::time_point begun = Clock::now();
  stopping = true;
  sd_notify(0, "STOPPING=1");
  if (readiness != nullptr) readiness->stopping();
  // A keep-alive client's next request within the grace is still answered
  // (with "Connection: close"), so that it never meets a connection closed
  // under it; the grace is part of drainseconds.
  constexpr auto kKeepAliveGrace = std::chrono::milliseconds(1000);
  server.drain(std::min<std::chrono::milliseconds>(kKeepAliveGrace, drain));
  viewer::logLine("Beende nach " + signalName(sig) + ": keine neuen Verbindungen, warte auf " +
                  requestsText(server.busyConnections()) + " (höchstens " +
                  std::to_string(drain.count()) + " s)");

  const Clock::time_point deadline = begun + drain;
  std::string why;
  for (;;) {
    if (server.openConnections() == 0) break;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      why = "nach " + std::to_string(drain.count()) + " s (drainseconds)";
      break;
    }
    const auto wait = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50));
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec timeout{nanos / 1000000000, nanos % 1000000000};
    const int again = sigtimedwait(&signals, nullptr, &timeout);
    if (again > 0) {
      why = "beim zweiten " + signalName(again);
      break;
    }
  }
  const size_t cut = why.empty() ? 0 : server.cut();
  if (cut > 0) {
    viewer::logLine("Beendet: " + requestsText(cut) + " abgebrochen " + why);
    return 1;
  }
  viewer::logLine("Beendet: alle Anfragen beantwortet, nach " + millisText(Clock::now() - begun));
  return 0;
}

// The main listener: the socket systemd hands over when it does (socket
// activation, so that the port stays open across a restart), else one bound
// to the listen address.
base::Result<std::unique_ptr<viewer::Server>> openMainListener(
    const appConfig& cfg, viewer::Handler front, std::shared_ptr<runtime::EventLoops> loops,
    viewer::ConnectionLimits limits, std::shared_ptr<viewer::LimitCloses> closes) {
  // Unsets LISTEN_FDS and LISTEN_PID, so that no child takes the socket.
  const int given = sd_listen_fds(1);
  if (given <= 0) {
    return viewer::Server::listen(cfg.Listen, std::move(front), std::move(loops), limits,
                                  std::move(closes));
  }
  if (given > 1) {
    return base::fail("listen " + cfg.Listen + ": systemd übergibt " + std::to_string(given) +
                      " Sockets, der Viewer hört auf einem");
  }
  auto adopted = viewer::Server::adopt(SD_LISTEN_FDS_START, cfg.Listen, std::move(front),
                                       std::move(loops), limits, std::move(closes));
  if (adopted) viewer::logLine("Socket von systemd übernommen");
  return adopted;
}

// Runs server's accept loop on a thread of its own; a failure that is not
// part of the stop ends the process like a fatal start.
std::thread serveInBackground(viewer::Server& server, const std::atomic<bool>& stopping,
                              std::string what) {
  return std::thread([&server, &stopping, what = std::move(what)] {
    const base::Error failure = server.serve();
    if (!stopping) viewer::logFatal(what + failure.text());
  });
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-answer is a failed write, not the end of the process.
  signal(SIGPIPE, SIG_IGN);
  // Before the first thread starts, so that every thread inherits the block.
  const sigset_t stopSet = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
  raiseFileLimit();
  runtime::tuneAllocator();

  const std::string program = argc > 0 ? argv[0] : "";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto flags = viewer::parseFlags(program, args);
  if (!flags) {
    viewer::writeAll(STDERR_FILENO, flags.error().output);
    return flags.error().exitStatus;
  }
  if (argc > 1) viewer::hideSecretValues(*flags, argv + 1);

  auto settings = viewer::loadSettings(flags->config, flags->settingsMap());
  if (!settings) viewer::logFatal(settings.error().text());
  const appConfig& cfg = *settings;
  const std::chrono::seconds drain = *viewer::drainSetting(cfg);
  const viewer::ConnectionLimits limits = *viewer::connectionLimitsSetting(cfg);
  auto limitCloses = std::make_shared<viewer::LimitCloses>();

  auto loops = std::make_shared<runtime::EventLoops>(runtime::EventLoops::defaultCount());
  std::shared_ptr<tarvik::Client> client =
      tarvik::New(static_cast<const tarvik::Config&>(cfg), {tarvik::runOn(loops)});
  auto metrics = std::make_shared<viewer::ViewerMetrics>();
  const viewer::LinkKeys linkKeys = viewer::LinkKeys::parse(cfg.LinkKeys);
  viewer::Handler viewerHandler =
      viewer::makeHandler(client, cfg.Archive, cfg.LinkHost, cfg.LinkPort, metrics, linkKeys);
  viewer::Handler thumbHandler = viewer::makeThumbHandler(client, metrics, linkKeys);

  viewer::Router router;
  router.handle("/Tarvik", viewerHandler);
  router.handle("/thumb", thumbHandler);
  router.handle("/", viewerHandler);

  // loadSettings has checked allowfrom. The whole router is behind it, so
  // that even its redirects are refused.
  viewer::AllowList allowed = *viewer::AllowList::parse(cfg.AllowFrom);
  const std::string restrictions = accessNote(cfg, allowed, linkKeys);
  viewer::Handler browserFront =
      viewer::restrictToNetworks(std::move(allowed), router.handler(), metrics);

  // The start line stays as log readers know it; the restrictions follow it.
  viewer::logLine(startLine(cfg, *client));
  if (!restrictions.empty()) viewer::logLine("Zugriff: " + restrictions);
  auto server = openMainListener(cfg, std::move(browserFront), loops, limits, limitCloses);
  if (!server) viewer::logFatal(server.error().text());

  std::unique_ptr<viewer::Server> admin;
  std::shared_ptr<viewer::Readiness> readiness;
  if (!cfg.AdminListen.empty()) {
    readiness = std::make_shared<viewer::Readiness>(client);
    viewer::Server& browserSide = **server;
    viewer::AdminSources sources{client, metrics, readiness,
                                 [&browserSide] { return browserSide.openConnections(); },
                                 limitCloses};
    // The same limits, not counted: the metrics speak of the main listener.
    auto opened = viewer::Server::listen(
        cfg.AdminListen, viewer::makeAdminHandler(std::move(sources)), loops, limits);
    if (!opened) viewer::logFatal("adminlisten: " + opened.error().text());
    admin = std::move(*opened);
  }

  std::atomic<bool> stopping{false};
  std::thread serving = serveInBackground(**server, stopping, "");
  std::thread adminServing;
  if (admin) {
    adminServing = serveInBackground(*admin, stopping, "adminlisten: ");
    viewer::logLine("Admin-Schnittstelle hört auf " + cfg.AdminListen +
                    "  (/healthz, /readyz, /metrics)");
  }
  sd_notify(0, "READY=1");

  const int status = awaitStop(stopSet, **server, readiness.get(), drain, stopping);
  // The loops, the client and the servers are left to the end of the
  // process: a request cut short may still be waiting for the DMS.
  std::_Exit(status);
}
