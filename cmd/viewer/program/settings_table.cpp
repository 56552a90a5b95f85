/*
 * Holds the program's settings as a constant array and gives it out in two ways: whole, as a span
 * for callers that walk the rows, or one row at a time by key. Both ways lead to the same static
 * rows, so nothing is copied and there is no state to lock or release. Array order is also what
 * callers of the span see, so moving a row changes the order of the flags.
 */
#include "cmd/viewer/program/settings_table.h"

#include <array>

#include "tarvik/client.h"

namespace viewer {

namespace {

// Bits 1, 2 and 4 make 7. A row that carries this set has a flag, so its help text is shown to
// users.
constexpr unsigned kEveryLayer = kFile | kEnvironment | kCommandLine;
// Bits 1 and 2 make 3, and 3 & 4 is 0: such a row has no flag, which is why its help text stays
// empty.
constexpr unsigned kFileOrEnvironment = kFile | kEnvironment;

// The command line's flags first, in the order of definition, then the
// settings that only the file and the environment set.
const std::array<SettingDef, 22> kSettings = {{
    {"config", "", "Pfad zur INI-Konfiguration", kDefaultConfigPath, nullptr, kCommandLine},
    {"proto", "TARVIK_PROTO", "http|https", tarvik::kDefaultProto, &appConfig::Proto, kEveryLayer},
    {"host", "TARVIK_HOST", "Tarvik Host:Port", tarvik::kDefaultHost, &appConfig::Host,
     kEveryLayer},
    {"archive", "TARVIK_ARCHIVE", "Archiv-ID", tarvik::kDefaultArchive, &appConfig::Archive,
     kEveryLayer},
    {"user", "TARVIK_USER", "Tarvik Benutzer", "", &appConfig::User, kEveryLayer},
    {"pass", "TARVIK_PASS", "Tarvik Passwort", "", &appConfig::Pass, kEveryLayer, false, true},
    {"apikey", "TARVIK_APIKEY", "Tarvik API-Key", "", &appConfig::APIKey, kEveryLayer, false, true},
    {"listen", "TARVIK_LISTEN", "Listen-Adresse des Viewers", ":8181", &appConfig::Listen,
     kEveryLayer},
    {"insecure", "TARVIK_INSECURE", "TLS-Zertifikatsprüfung abschalten (self-signed Certs)", "",
     nullptr, kEveryLayer, true},
    // Derived from host after all layers when empty (loadSettings).
    {"linkhost", "TARVIK_LINKHOST", "Host für den dms-link-Moniker (Default: Host-Teil von -host)",
     "", &appConfig::LinkHost, kEveryLayer},
    {"linkport", "TARVIK_LINKPORT", "Port für den dms-link-Moniker", "17001", &appConfig::LinkPort,
     kEveryLayer},
    // Read by idleConnsSetting, drainSetting, answerBytesSetting and
    // bytesInFlightSetting, whose defaults apply when empty.
    {"dmsidleconns", "TARVIK_DMSIDLECONNS", "", "", &appConfig::DMSIdleConns, kFileOrEnvironment},
    {"adminlisten", "TARVIK_ADMINLISTEN", "", "", &appConfig::AdminListen, kFileOrEnvironment},
    {"drainseconds", "TARVIK_DRAINSECONDS", "", "", &appConfig::DrainSeconds, kFileOrEnvironment},
    // Read by connectionLimitsSetting, whose defaults apply when empty.
    {"idleseconds", "TARVIK_IDLESECONDS", "", "", &appConfig::IdleSeconds, kFileOrEnvironment},
    {"headerseconds", "TARVIK_HEADERSECONDS", "", "", &appConfig::HeaderSeconds,
     kFileOrEnvironment},
    {"sendseconds", "TARVIK_SENDSECONDS", "", "", &appConfig::SendSeconds, kFileOrEnvironment},
    {"allowfrom", "TARVIK_ALLOWFROM", "", "", &appConfig::AllowFrom, kFileOrEnvironment},
    {"linkkeys", "TARVIK_LINKKEYS", "", "", &appConfig::LinkKeys, kFileOrEnvironment, false, true},
    {"dmsmaxbytes", "TARVIK_DMSMAXBYTES", "", "", &appConfig::DMSMaxBytes, kFileOrEnvironment},
    {"dmsmaxinflight", "TARVIK_DMSMAXINFLIGHT", "", "", &appConfig::DMSMaxInFlight,
     kFileOrEnvironment},
    // Read by frameAncestorsSetting.
    {"frameancestors", "TARVIK_FRAMEANCESTORS", "", "", &appConfig::FrameAncestors,
     kFileOrEnvironment},
}};

}  // namespace

// The span stays valid as long as the program's static data, so callers may keep it or pointers
// into it.
std::span<const SettingDef> settingsTable() {
  return kSettings;
}

// Compares exactly, case included: "host" finds its row, "Host" gives nullptr. The "config" row is
// found too, although isSettingsKey() is false for it (4 & 1 is 0), and its field is nullptr like
// that of "insecure", so check both before writing through a row.
const SettingDef* findSetting(std::string_view key) {
  // Iterates by reference because the address of def is returned; a copy would leave the caller a
  // dangling pointer.
  for (const SettingDef& def : kSettings) {
    if (def.key == key) return &def;
  }
  return nullptr;
}

}  // namespace viewer
