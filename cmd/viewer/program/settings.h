// The program's settings: the record appConfig with its built-in defaults,
// and the layers that fill it. The settings file, the environment and the
// command line each yield a settings map (lower-case key -> text), and
// applyMap lays one map over the record; an empty value never overrides.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/viewer/access/access.h"
#include "cmd/viewer/access/link_signature.h"
#include "httpd/connection_limits.h"
#include "tarvik/client.h"

namespace viewer {

// The DMS connection settings (Proto, Host, Archive, User, Pass, APIKey,
// Insecure) plus what only the program needs.
struct appConfig : tarvik::Config {
  std::string Listen;    // host:port the viewer serves on; empty host = all interfaces
  std::string LinkHost;  // host named by the dms-link moniker
  std::string LinkPort;  // port named by the dms-link moniker; never read as a number
  // Idle DMS connections kept for reuse, as text; only the settings file and
  // the environment set it, and idleConnsSetting reads it.
  std::string DMSIdleConns;
  // The address of the admin listener (health, readiness, metrics); empty:
  // none. Like DrainSeconds set only by the settings file and the
  // environment.
  std::string AdminListen;
  // How long a stop waits for requests in flight, as text; read by drainSetting.
  std::string DrainSeconds;
  // The time limits of browser connections in seconds, as text; read by
  // connectionLimitsSetting.
  std::string IdleSeconds;
  std::string HeaderSeconds;
  std::string SendSeconds;
  // The addresses and networks the main listener serves, comma-separated;
  // empty: any. Read by AllowList::parse (access.h).
  std::string AllowFrom;
  // The secret keys of signed links, comma-separated; empty: links are not
  // signed. Read by LinkKeys::parse (link_signature.h); never shown.
  std::string LinkKeys;
  // The largest DMS answer and the DMS answer bytes held at once, in bytes,
  // as text; read by answerBytesSetting and bytesInFlightSetting.
  std::string DMSMaxBytes;
  std::string DMSMaxInFlight;
  // The pages that may frame the viewer page, as a Content-Security-Policy
  // source list (origins, schemes, 'self' or 'none'), blank-separated;
  // empty: no policy. Read by frameAncestorsSetting.
  std::string FrameAncestors;
};

// The settings file unless the flag config names another.
inline constexpr std::string_view kDefaultConfigPath = "config.ini";

// How long a stop waits for requests in flight unless configured otherwise.
inline constexpr long kDefaultDrainSeconds = 10;

// The built-in defaults, the lowest layer (the table in settings_table.h).
appConfig builtinDefaults();

// Lower-case settings key -> value. Keys outside the settings keys are
// carried along and ignored by applyMap.
using SettingsMap = std::map<std::string, std::string>;

// The longest line the settings file may hold, line feed not counted.
inline constexpr size_t kMaxINILine = 65535;

// Why parseINI failed, and what it read before that.
struct INIError {
  base::Error error;  // the opening or reading error
  bool notExist;      // the file (or a directory on its path) does not exist, or path is empty
  SettingsMap readSoFar;
};

// Reads the settings file at path: lines split at line feeds (a carriage
// return before it dropped), trimmed; empty lines, lines starting with ";",
// "#" or "[" and lines without "=" skipped; the key before the first "=",
// trimmed and lower-cased, the value after it, trimmed; a later line wins.
// Bytes are taken as they are (a byte-order mark stays part of line one).
// Fails when the file cannot be opened or read, or a line is longer than
// kMaxINILine. The file is closed on every path.
std::expected<SettingsMap, INIError> parseINI(const std::string& path);

// Reads the environment variable of name; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The TARVIK_* variables of the settings keys that are set and not empty,
// under their settings keys, byte for byte (not trimmed).
SettingsMap envMap(const EnvLookup& lookup);
// envMap of the process environment.
SettingsMap envMap();

// Lays m over cfg: each text key with a non-empty value replaces its field;
// a non-empty "insecure" sets Insecure to parseBool of it.
void applyMap(appConfig& cfg, const SettingsMap& m);

// The number of idle DMS connections to keep: kDefaultMaxIdleConns when
// DMSIdleConns is empty, else its value (blanks around it allowed), which
// must be a whole number from 1 to 100000.
base::Result<long> idleConnsSetting(const appConfig& cfg);

// How long a stop waits for requests in flight: kDefaultDrainSeconds when
// DrainSeconds is empty, else its value (blanks around it allowed), a whole
// number of seconds from 0 to 3600.
base::Result<std::chrono::seconds> drainSetting(const appConfig& cfg);

// The time limits of browser connections: for each of IdleSeconds,
// HeaderSeconds and SendSeconds its default (kDefaultIdleSeconds, ...) when
// empty, else its value (blanks around it allowed), a whole number of
// seconds from 0 (no limit) to 86400.
base::Result<httpd::ConnectionLimits> connectionLimitsSetting(const appConfig& cfg);
// The largest byte count dmsmaxbytes and dmsmaxinflight accept (1 TiB).
inline constexpr long kMostSettableBytes = 1L << 40;

// The largest DMS answer body: tarvik::kDefaultMaxAnswerBytes when
// DMSMaxBytes is empty, else its value (blanks around it allowed), a whole
// number of bytes from 1 to kMostSettableBytes.
base::Result<uint64_t> answerBytesSetting(const appConfig& cfg);

// The DMS answer bytes held at once: tarvik::kDefaultMaxBytesInFlight when
// DMSMaxInFlight is empty, else as answerBytesSetting.
base::Result<uint64_t> bytesInFlightSetting(const appConfig& cfg);

// The source list of FrameAncestors with its entries one blank apart; ""
// when it is empty. An entry holds visible ASCII characters other than ";"
// and "," only, so that it can neither end the frame-ancestors directive
// nor start another one; the error names the first entry that does not.
base::Result<std::string> frameAncestorsSetting(const appConfig& cfg);

// The settings of a program start, each read once and checked: numbers as
// numbers, durations as durations, lists as what they list. The merged
// texts stay in text, for the DMS client's settings and the lines that show
// the settings as given (the start line, the access note).
struct Settings {
  appConfig text;  // with the DMS client's numbers (MaxIdleConns, ...) filled in
  std::chrono::seconds drain{kDefaultDrainSeconds};
  httpd::ConnectionLimits limits;
  AllowList allowFrom;
  LinkKeys linkKeys;
  std::string frameAncestors;  // frameAncestorsSetting; "" for none
};

// The settings of a program start: the built-in defaults, the settings file
// at configPath (skipped when it does not exist), the environment and the
// command-line layer, merged; the API key required, the link host derived
// from host when empty, dmsidleconns, drainseconds, the connection limits,
// allowfrom, dmsmaxbytes, dmsmaxinflight and frameancestors read and
// checked. The error is
// the text of the program's fatal line.
base::Result<Settings> loadSettings(const std::string& configPath, const SettingsMap& commandLine);

// True exactly for "1", "ja", "on", "yes" and "true", after trimming white
// space and lower-casing.
bool parseBool(std::string_view s);

// The host part of hostPort (base::splitHostPort), or the whole text when it
// cannot be split.
std::string hostOnly(std::string_view hostPort);

}  // namespace viewer
