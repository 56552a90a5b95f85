// tarvik-demo-dms: the substitute DMS as a program. Serves the sample data of
// a directory until SIGINT or SIGTERM, for the demo and the browser tests.
// Prints "demo DMS listening on http://HOST:PORT" on stdout once it accepts
// connections.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "testing/substitute_dms.h"

namespace {

// Goes to stdout for --help and to stderr after a flag error. The defaults named here are plain
// text, so a change to the initial values in DemoFlags must be repeated here.
constexpr const char* kUsage =
    "usage: tarvik-demo-dms [flags]\n"
    "  --data DIR             sample data: attributes.json, documents.json and page files\n"
    "  --listen HOST:PORT     address to serve on (default 127.0.0.1:8180; port 0: any)\n"
    "  --user NAME            user the login accepts (default: any)\n"
    "  --pass PASSWORD        password the login accepts (default: any)\n"
    "  --apikey KEY           API key the login accepts (default: any)\n"
    "  --archive ID           archive id of the login path (default 1)\n"
    "  --session-seconds N    sessions expire after N seconds (default 0: never)\n"
    "  --https                serve TLS with a self-signed certificate for localhost\n"
    "  --log                  one line per request on stderr\n"
    "  --help                 this text\n";

// The initial values hold when a flag is absent. An empty dataDir means that main leaves the data
// of Options alone.
struct DemoFlags {
  std::string dataDir;
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 8180;
  subdms::Credentials credentials;
  std::chrono::seconds sessionLifetime{0};
  bool https = false;
  bool log = false;
  bool help = false;
};

// Accepts text only when from_chars consumes all of it: "80x" stops early, "70000" is out of range
// for uint16_t, and neither "+80" nor "" is a number.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
  Number number{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// HOST:PORT, with an IPv6 host in brackets.
std::expected<void, std::string> parseListen(std::string_view listen, DemoFlags& flags) {
  // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:8180" gives
  // the host "[::1]", stripped to "::1" below, and port 8180.
  size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("--listen wants HOST:PORT");
  std::string_view host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = parseNumber<uint16_t>(listen.substr(colon + 1));
  // Both parts are checked before flags changes, so a failure leaves the earlier address in place.
  // Port 0 passes.
  if (host.empty() || !port) return std::unexpected("--listen wants HOST:PORT");
  flags.listenHost = std::string(host);
  flags.listenPort = *port;
  return {};
}

// Applies one flag that takes a value.
std::expected<void, std::string> applyValue(std::string_view name, std::string_view value,
                                            DemoFlags& flags) {
  // A switch written with a value, such as --log=1, also ends up here and is refused as unknown.
  if (name == "data") {
    flags.dataDir = value;
  } else if (name == "listen") {
    return parseListen(value, flags);
  } else if (name == "user") {
    flags.credentials.user = std::string(value);
  } else if (name == "pass") {
    flags.credentials.pass = std::string(value);
  } else if (name == "apikey") {
    flags.credentials.apiKey = std::string(value);
  } else if (name == "archive") {
    flags.credentials.archive = value;
  } else if (name == "session-seconds") {
    auto seconds = parseNumber<int64_t>(value);
    if (!seconds || *seconds < 0) return std::unexpected("--session-seconds wants a number >= 0");
    flags.sessionLifetime = std::chrono::seconds(*seconds);
  } else {
    return std::unexpected("unknown flag --" + std::string(name));
  }
  return {};
}

// Each assignment yields true, which doubles as the answer that the name was a switch. False sends
// the caller on to look for a value.
bool applySwitch(std::string_view name, DemoFlags& flags) {
  if (name == "https") return flags.https = true;
  if (name == "log") return flags.log = true;
  if (name == "help" || name == "h") return flags.help = true;
  return false;
}

// Flags as "--name value" or "--name=value"; one leading dash works too.
std::expected<DemoFlags, std::string> parseFlags(std::span<char*> args) {
  DemoFlags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("-")) return std::unexpected("unexpected argument " + std::string(arg));
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    size_t equals = arg.find('=');
    std::string_view name = arg.substr(0, equals);
    if (equals == std::string_view::npos && applySwitch(name, flags)) continue;
    std::string_view value;
    if (equals != std::string_view::npos) {
      // Only the first equals sign splits, so --pass=a=b sets the password "a=b".
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, so a value may start with a dash; ++i
      // keeps the loop from reading it as a flag.
      value = args[++i];
    } else {
      return std::unexpected("flag --" + std::string(name) + " wants a value");
    }
    auto applied = applyValue(name, value, flags);
    if (!applied) return std::unexpected(applied.error());
  }
  return flags;
}

}  // namespace

// Exit status 2 stands for bad flags, 1 for data that cannot be read or a server that cannot
// start, and 0 for --help or a stop signal.
int main(int argc, char** argv) {
  auto flags = parseFlags(std::span<char*>(argv + 1, static_cast<size_t>(argc - 1)));
  if (!flags) {
    std::fprintf(stderr, "tarvik-demo-dms: %s\n%s", flags.error().c_str(), kUsage);
    return 2;
  }
  // parseFlags has gone through all arguments by now, so a bad flag next to --help is still an
  // error.
  if (flags->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  subdms::Options options;
  if (!flags->dataDir.empty()) {
    auto data = subdms::Data::read(flags->dataDir);
    if (!data) {
      std::fprintf(stderr, "tarvik-demo-dms: %s\n", data.error().c_str());
      return 1;
    }
    options.data = std::move(*data);
  }
  options.credentials = flags->credentials;
  options.https = flags->https;
  options.bindAddress = flags->listenHost;
  options.port = flags->listenPort;
  options.sessionLifetime = flags->sessionLifetime;
  options.log = flags->log;

  // Block the stop signals before any thread starts, so that every thread
  // inherits the mask and only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Counted before the move into start, after which options.data can no longer be relied on.
  size_t documents = options.data.documents.size();
  size_t attributes = options.data.attributes.size();
  auto dms = subdms::SubstituteDms::start(std::move(options));
  if (!dms) {
    std::fprintf(stderr, "tarvik-demo-dms: cannot start: %s\n", dms.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "tarvik-demo-dms: %zu documents, %zu attributes\n", documents, attributes);
  std::printf("demo DMS listening on %s\n", (*dms)->url().c_str());
  // stdout is fully buffered when it is a pipe, so without the flush a program waiting for this
  // line would not see it while the server runs.
  std::fflush(stdout);

  int received = 0;
  // A stop signal sent during start stays pending while blocked and is picked up here at once. The
  // server is then destroyed before main returns.
  sigwait(&stopSignals, &received);
  dms->reset();
  return 0;
}
