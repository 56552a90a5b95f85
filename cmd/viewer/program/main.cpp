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
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "cmd/viewer/access/access.h"
#include "cmd/viewer/access/link_signature.h"
#include "cmd/viewer/operations/admin.h"
#include "cmd/viewer/operations/limit_report.h"
#include "cmd/viewer/operations/metrics.h"
#include "cmd/viewer/program/flags.h"
#include "cmd/viewer/program/log.h"
#include "cmd/viewer/program/settings.h"
#include "cmd/viewer/web/thumb_handler.h"
#include "cmd/viewer/web/view_handler.h"
#include "httpd/router.h"
#include "httpd/server.h"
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
int awaitStop(const sigset_t& signals, httpd::Server& server, viewer::Readiness* readiness,
              std::chrono::seconds drain) {
  using Clock = std::chrono::steady_clock;
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  const Clock::time_point begun = Clock::now();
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
base::Result<std::unique_ptr<httpd::Server>> openMainListener(
    const appConfig& cfg, httpd::Handler front, std::shared_ptr<runtime::EventLoops> loops,
    httpd::ServerOptions options) {
  // Unsets LISTEN_FDS and LISTEN_PID, so that no child takes the socket.
  const int given = sd_listen_fds(1);
  if (given <= 0) {
    return httpd::Server::listen(cfg.Listen, std::move(front), std::move(loops),
                                 std::move(options));
  }
  if (given > 1) {
    return base::fail("listen " + cfg.Listen + ": systemd übergibt " + std::to_string(given) +
                      " Sockets, der Viewer hört auf einem");
  }
  auto adopted = httpd::Server::adopt(SD_LISTEN_FDS_START, cfg.Listen, std::move(front),
                                      std::move(loops), std::move(options));
  if (adopted) viewer::logLine("Socket von systemd übernommen");
  return adopted;
}

// Runs server's accept loop on a thread of its own; a failure (rather than
// the stop) ends the process like a fatal start.
std::thread serveInBackground(httpd::Server& server, std::string what) {
  return std::thread([&server, what = std::move(what)] {
    if (auto served = server.serve(); !served) viewer::logFatal(what + served.error().text());
  });
}

// The server's side of the log: its counts worded as the program's lines.
httpd::ServerOptions serverOptions(httpd::ConnectionLimits limits,
                                   std::shared_ptr<httpd::LimitCloses> closes = nullptr) {
  httpd::ServerOptions options;
  options.limits = limits;
  options.closes = std::move(closes);
  options.reportCloses = [](const httpd::LimitCounts& closed) {
    viewer::logLine(viewer::limitClosesLine(closed));
  };
  options.log = [](std::string_view line) { viewer::logLine(line); };
  return options;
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
  const appConfig& cfg = settings->text;
  const httpd::ConnectionLimits limits = settings->limits;
  auto limitCloses = std::make_shared<httpd::LimitCloses>();

  auto loops = std::make_shared<runtime::EventLoops>(runtime::EventLoops::defaultCount());
  std::shared_ptr<tarvik::Client> client =
      tarvik::New(static_cast<const tarvik::Config&>(cfg), {tarvik::runOn(loops)});
  auto metrics = std::make_shared<viewer::ViewerMetrics>();
  const viewer::LinkKeys& linkKeys = settings->linkKeys;
  httpd::Handler viewerHandler = viewer::allowFramingBy(
      settings->frameAncestors,
      viewer::makeHandler(client, cfg.Archive, cfg.LinkHost, cfg.LinkPort, metrics, linkKeys));
  httpd::Handler thumbHandler = viewer::makeThumbHandler(client, metrics, linkKeys);

  httpd::Router router;
  router.handle("/Tarvik", viewerHandler);
  router.handle("/thumb", thumbHandler);
  router.handle("/", viewerHandler);

  // The whole router is behind allowfrom, so that even its redirects are
  // refused.
  viewer::AllowList allowed = settings->allowFrom;
  const std::string restrictions = accessNote(cfg, allowed, linkKeys);
  httpd::Handler browserFront =
      viewer::restrictToNetworks(std::move(allowed), router.handler(), metrics);

  // The start line stays as log readers know it; the restrictions follow it.
  viewer::logLine(startLine(cfg, *client));
  if (!restrictions.empty()) viewer::logLine("Zugriff: " + restrictions);
  auto server =
      openMainListener(cfg, std::move(browserFront), loops, serverOptions(limits, limitCloses));
  if (!server) viewer::logFatal(server.error().text());

  std::unique_ptr<httpd::Server> admin;
  std::shared_ptr<viewer::Readiness> readiness;
  if (!cfg.AdminListen.empty()) {
    readiness = std::make_shared<viewer::Readiness>(client);
    httpd::Server& browserSide = **server;
    viewer::AdminSources sources{client, metrics, readiness,
                                 [&browserSide] { return browserSide.openConnections(); },
                                 limitCloses};
    // The same limits, not counted: the metrics speak of the main listener.
    auto opened =
        httpd::Server::listen(cfg.AdminListen, viewer::makeAdminHandler(std::move(sources)), loops,
                              serverOptions(limits));
    if (!opened) viewer::logFatal("adminlisten: " + opened.error().text());
    admin = std::move(*opened);
  }

  std::thread serving = serveInBackground(**server, "");
  std::thread adminServing;
  if (admin) {
    adminServing = serveInBackground(*admin, "adminlisten: ");
    viewer::logLine("Admin-Schnittstelle hört auf " + cfg.AdminListen +
                    "  (/healthz, /readyz, /metrics)");
  }
  sd_notify(0, "READY=1");

  const int status = awaitStop(stopSet, **server, readiness.get(), settings->drain);
  // The loops, the client and the servers are left to the end of the
  // process: a request cut short may still be waiting for the DMS.
  std::_Exit(status);
}
