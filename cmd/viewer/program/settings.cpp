/*
 * Builds the settings of a program start in two stages: merging texts, then checking them.
 * loadSettings drives both, laying the file, environment and command-line maps over the built-in
 * defaults with applyMap, so a later layer wins wherever it has a non-empty value. The settings
 * table decides which keys exist, which field each fills and which environment variable feeds it.
 * Numbers and lists are parsed only after the merge, so a bad number in the file does no harm when
 * a later layer replaces it. The first check that fails ends the load with its error.
 */
#include "cmd/viewer/program/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/ipaddr.h"
#include "base/text.h"
#include "cmd/viewer/access/access.h"
#include "cmd/viewer/program/settings_table.h"

namespace viewer {

namespace {

// The error number comes in as an argument because building the message may itself change errno.
base::Error osError(std::string_view op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Takes one line of the settings file (line feed and a carriage return
// before it already removed) into values.
void takeLine(std::string_view raw, SettingsMap& values) {
  std::string_view line = base::trimSpace(raw);
  // Section headers are dropped, so the keys of all sections share one map. Comment marks count
  // only at the start: "host=a ;b" keeps "a ;b" as its value.
  if (line.empty() || line[0] == ';' || line[0] == '#' || line[0] == '[') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string key = base::toLower(base::trimSpace(line.substr(0, eq)));
  // A repeated key replaces the earlier value even with nothing: "host=a" followed by "host="
  // stores an empty text, which applyMap skips, so the default stays.
  values[std::move(key)] = std::string(base::trimSpace(line.substr(eq + 1)));
}

// Closes fd when the reading function returns, on every path.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  // A copy would close the same descriptor twice, and by then the number might belong to another
  // open file.
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

std::unexpected<INIError> iniFailure(base::Error error, bool notExist, SettingsMap readSoFar) {
  return std::unexpected<INIError>(INIError{std::move(error), notExist, std::move(readSoFar)});
}

}  // namespace

appConfig builtinDefaults() {
  appConfig cfg;
  for (const SettingDef& def : settingsTable()) {
    // Table entries without a text field are passed over; what they stand for keeps the initial
    // value appConfig gives it.
    if (def.field != nullptr) cfg.*def.field = def.builtinDefault;
  }
  return cfg;
}

std::expected<SettingsMap, INIError> parseINI(const std::string& path) {
  // An empty path names no file, like a file that is not there.
  if (path.empty()) return iniFailure(osError("open", path, ENOENT), true, {});
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since both the message and the ENOENT test need it and the order in which
    // arguments are evaluated is not fixed.
    int err = errno;
    return iniFailure(osError("open", path, err), err == ENOENT, {});
  }
  FileCloser closer(fd);

  SettingsMap values;
  std::string pending;  // the current line so far, without its line feed
  std::array<char, 16384> chunk;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by reading again.
      if (errno == EINTR) continue;
      return iniFailure(osError("read", path, errno), false, std::move(values));
    }
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      size_t lf = data.find('\n');
      // Without a line feed, lf is npos and substr takes the whole rest. A line split across reads
      // is joined here: "ho" at the end of one chunk and "st=a" at the start of the next become
      // "host=a".
      pending.append(data.substr(0, lf));
      // Tested before the carriage return is dropped, so that byte counts towards the limit.
      // Testing after every append also bounds memory: pending never exceeds 65535 + 16384 = 81919
      // bytes, even in a file without line feeds.
      if (pending.size() > kMaxINILine) {
        return iniFailure(base::Error("read " + path + ": line longer than " +
                                      std::to_string(kMaxINILine) + " bytes"),
                          false, std::move(values));
      }
      if (lf == std::string_view::npos) break;
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      takeLine(pending, values);
      pending.clear();
      data.remove_prefix(lf + 1);
    }
  }
  // The last line may lack a line feed and is then still waiting here.
  if (!pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    takeLine(pending, values);
  }
  return values;
}

SettingsMap envMap(const EnvLookup& lookup) {
  SettingsMap values;
  for (const SettingDef& def : settingsTable()) {
    if ((def.layers & kEnvironment) == 0) continue;
    std::optional<std::string> value = lookup(std::string(def.envName));
    // A variable set to nothing is treated as unset and leaves no entry in the map.
    if (value && !value->empty()) values[std::string(def.key)] = std::move(*value);
  }
  return values;
}

SettingsMap envMap() {
  return envMap([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

void applyMap(appConfig& cfg, const SettingsMap& m) {
  for (const auto& [key, value] : m) {
    const SettingDef* def = findSetting(key);
    // def must be tested for null before it is used. Unknown keys are passed over silently, so a
    // misspelt key in the file has no effect and raises no error.
    if (value.empty() || def == nullptr || !def->isSettingsKey()) continue;
    if (def->isSwitch) {
      // Any other non-empty word yields false, so a later layer can switch it off again: "true" in
      // the file and "false" in the environment end as false.
      cfg.Insecure = parseBool(value);
    } else {
      // Relies on the table giving a field to each settings key that is not a switch; the pointer
      // is not tested here.
      cfg.*def->field = value;
    }
  }
}

namespace {

// A whole-number setting: def when empty, else its value (blanks around it
// allowed) within [least, most].
base::Result<long> wholeNumberSetting(std::string_view key, const std::string& raw, long def,
                                      long least, long most) {
  const std::string_view text = base::trimSpace(raw);
  // The default is returned without a range check, so it has to lie within the bounds already.
  if (text.empty()) return def;
  long value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test rejects trailing characters: "10s" parses as 10 but stops before the "s".
  // from_chars takes no leading plus sign and reports a number too large for long as an error.
  if (err != std::errc() || end != text.data() + text.size() || value < least || value > most) {
    return base::fail(std::string(key) + " " + base::quote(raw) + ": keine ganze Zahl von " +
                      std::to_string(least) + " bis " + std::to_string(most));
  }
  return value;
}

}  // namespace

base::Result<long> idleConnsSetting(const appConfig& cfg) {
  return wholeNumberSetting("dmsidleconns", cfg.DMSIdleConns, tarvik::kDefaultMaxIdleConns, 1,
                            100000);
}

// With 0, awaitStop's deadline is the moment the stop began, so requests still open are cut
// without waiting.
base::Result<std::chrono::seconds> drainSetting(const appConfig& cfg) {
  auto seconds =
      wholeNumberSetting("drainseconds", cfg.DrainSeconds, kDefaultDrainSeconds, 0, 3600);
  if (!seconds) return base::fail(std::move(seconds.error()));
  return std::chrono::seconds(*seconds);
}

base::Result<httpd::ConnectionLimits> connectionLimitsSetting(const appConfig& cfg) {
  constexpr long kMostSeconds = 86400;
  httpd::ConnectionLimits limits;
  // Each row refers to a field of limits, so assigning through the row fills the record that is
  // returned, although the rows themselves are const.
  const struct {
    std::string_view key;
    const std::string& raw;
    long def;
    std::chrono::milliseconds& limit;
  } rows[] = {
      {"idleseconds", cfg.IdleSeconds, httpd::kDefaultIdleSeconds, limits.idle},
      {"headerseconds", cfg.HeaderSeconds, httpd::kDefaultHeaderSeconds, limits.header},
      {"sendseconds", cfg.SendSeconds, httpd::kDefaultSendSeconds, limits.send},
  };
  for (const auto& row : rows) {
    auto seconds = wholeNumberSetting(row.key, row.raw, row.def, 0, kMostSeconds);
    if (!seconds) return base::fail(std::move(seconds.error()));
    row.limit = std::chrono::seconds(*seconds);
  }
  return limits;
}

base::Result<uint64_t> answerBytesSetting(const appConfig& cfg) {
  auto bytes =
      wholeNumberSetting("dmsmaxbytes", cfg.DMSMaxBytes,
                         static_cast<long>(tarvik::kDefaultMaxAnswerBytes), 1, kMostSettableBytes);
  if (!bytes) return base::fail(std::move(bytes.error()));
  // The lower bound of 1 rules out a negative number, which would turn into a huge unsigned one.
  return static_cast<uint64_t>(*bytes);
}

base::Result<uint64_t> bytesInFlightSetting(const appConfig& cfg) {
  auto bytes = wholeNumberSetting("dmsmaxinflight", cfg.DMSMaxInFlight,
                                  static_cast<long>(tarvik::kDefaultMaxBytesInFlight), 1,
                                  kMostSettableBytes);
  if (!bytes) return base::fail(std::move(bytes.error()));
  return static_cast<uint64_t>(*bytes);
}

base::Result<std::string> frameAncestorsSetting(const appConfig& cfg) {
  std::string sources;
  for (std::string_view rest = cfg.FrameAncestors; !rest.empty();) {
    const size_t start = rest.find_first_not_of(" \t");
    // Only blanks were left after the last entry.
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::string_view entry = rest.substr(0, rest.find_first_of(" \t"));
    rest.remove_prefix(entry.size());
    // Bytes from 0x80 up fail either way: as negative values where char is signed, by the upper
    // bound where it is not.
    const bool usable = std::ranges::all_of(
        entry, [](char c) { return c > ' ' && c < 0x7f && c != ';' && c != ','; });
    if (!usable) {
      return base::fail("frameancestors " + base::quote(entry) +
                        ": keine Quelle (z. B. https://erp.example.intern), Einträge durch "
                        "Leerzeichen trennen");
    }
    if (!sources.empty()) sources += ' ';
    sources += entry;
  }
  return sources;
}

base::Result<Settings> loadSettings(const std::string& configPath, const SettingsMap& commandLine) {
  Settings settings;
  // A reference, so the numbers filled in below end up in the returned settings, from where main
  // hands them to the DMS client.
  appConfig& cfg = settings.text;
  cfg = builtinDefaults();
  auto fileSettings = parseINI(configPath);
  if (fileSettings) {
    applyMap(cfg, *fileSettings);
  } else if (!fileSettings.error().notExist) {
    return base::fail("Konfiguration " + configPath + ": " + fileSettings.error().error.text());
  }
  applyMap(cfg, envMap());
  applyMap(cfg, commandLine);
  // Checked after the last layer, since any of them may supply the key.
  if (cfg.APIKey.empty()) {
    return base::fail(
        "apiKey fehlt – per config.ini (apiKey=...), Umgebungsvariable TARVIK_APIKEY oder "
        "-apikey setzen");
  }
  // Must follow the merge, so that it uses the final host: "dms:8080" from the command line gives
  // "dms" even if the file names another host.
  if (cfg.LinkHost.empty()) cfg.LinkHost = hostOnly(cfg.Host);
  auto idleConns = idleConnsSetting(cfg);
  if (!idleConns) return base::fail(std::move(idleConns.error()));
  cfg.MaxIdleConns = *idleConns;
  auto drain = drainSetting(cfg);
  if (!drain) return base::fail(std::move(drain.error()));
  settings.drain = *drain;
  auto limits = connectionLimitsSetting(cfg);
  if (!limits) return base::fail(std::move(limits.error()));
  settings.limits = *limits;
  auto allowed = AllowList::parse(cfg.AllowFrom);
  if (!allowed) return base::fail(std::move(allowed.error()));
  settings.allowFrom = std::move(*allowed);
  auto maxBytes = answerBytesSetting(cfg);
  if (!maxBytes) return base::fail(std::move(maxBytes.error()));
  cfg.MaxAnswerBytes = *maxBytes;
  auto inFlight = bytesInFlightSetting(cfg);
  if (!inFlight) return base::fail(std::move(inFlight.error()));
  cfg.MaxBytesInFlight = *inFlight;
  settings.linkKeys = LinkKeys::parse(cfg.LinkKeys);
  auto frameAncestors = frameAncestorsSetting(cfg);
  if (!frameAncestors) return base::fail(std::move(frameAncestors.error()));
  settings.frameAncestors = std::move(*frameAncestors);
  return settings;
}

bool parseBool(std::string_view s) {
  std::string word = base::toLower(base::trimSpace(s));
  return word == "1" || word == "ja" || word == "on" || word == "yes" || word == "true";
}

std::string hostOnly(std::string_view hostPort) {
  const auto parts = base::splitHostPort(hostPort);
  return std::string(parts ? parts->host : hostPort);
}

}  // namespace viewer
