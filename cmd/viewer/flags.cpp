/*
 * Turns the command line into a Flags value, or into a FlagExit holding the text to print and the
 * exit status. The built-in table and the caller's extra flags are merged into one list, which
 * both the parser and the usage text read. parseFlags also notes where secrets stood in the
 * arguments, for hideSecretValues to overwrite later. settingsMap hands the built-in values on as
 * named settings.
 */
#include "cmd/viewer/flags.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"

namespace viewer {

namespace {

// One flag as defined: name, help text, and where its value goes. A switch
// has no text field.
struct FlagDef {
  std::string_view name;
  std::string_view help;
  std::string Flags::*text;  // nullptr for the switch
};

// In the order of definition; the usage listing sorts them by name.
const std::array<FlagDef, 11> kFlags = {{
    {"config", "Pfad zur INI-Konfiguration", &Flags::config},
    {"proto", "http|https (Default http)", &Flags::proto},
    {"host", "Tarvik Host:Port (Default localhost:8180)", &Flags::host},
    {"archive", "Archiv-ID (Default 1)", &Flags::archive},
    {"user", "Tarvik Benutzer", &Flags::user},
    {"pass", "Tarvik Passwort", &Flags::pass},
    {"apikey", "Tarvik API-Key", &Flags::apikey},
    {"listen", "Listen-Adresse des Viewers (Default :8181)", &Flags::listen},
    {"insecure", "TLS-Zertifikatsprüfung abschalten (self-signed Certs)", nullptr},
    {"linkhost", "Host für den dms-link-Moniker (Default: Host-Teil von -host)", &Flags::linkhost},
    {"linkport", "Port für den dms-link-Moniker (Default 17001)", &Flags::linkport},
}};

// A flag as the parser and the usage listing see it: one of kFlags or an
// extra flag of the calling program.
struct AnyFlag {
  std::string_view name;
  std::string_view help;
  std::string Flags::*text = nullptr;  // a flag of kFlags with a text value
  bool isSwitch = false;
  bool extra = false;
};

std::vector<AnyFlag> allFlags(std::span<const ExtraFlag> extras) {
  std::vector<AnyFlag> all;
  // A null member pointer marks the switch. The built-in flags come first, so findFlag prefers
  // them to an extra flag of the same name.
  for (const FlagDef& def : kFlags) all.push_back({def.name, def.help, def.text, !def.text, false});
  for (const ExtraFlag& e : extras) all.push_back({e.name, e.help, nullptr, e.isSwitch, true});
  return all;
}

const AnyFlag* findFlag(const std::vector<AnyFlag>& all, std::string_view name) {
  for (const AnyFlag& def : all) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// The switch's words; anything else is a parse error.
std::optional<bool> boolWord(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::ranges::find(kTrue, s) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, s) != std::end(kFalse)) return false;
  return std::nullopt;
}

std::unexpected<FlagExit> syntaxError(std::string_view program, std::span<const ExtraFlag> extras,
                                      const std::string& message) {
  return std::unexpected<FlagExit>(FlagExit{2, message + "\n" + usage(program, extras)});
}

}  // namespace

std::string usage(std::string_view program, std::span<const ExtraFlag> extras) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  std::vector<AnyFlag> sorted = allFlags(extras);
  std::ranges::sort(sorted, {}, &AnyFlag::name);
  // Defaults are read from a fresh Flags, so the listing follows the struct's initial values;
  // extra flags have no member pointer and show none.
  const Flags defaults;
  for (const AnyFlag& def : sorted) {
    out += "  -";
    out += def.name;
    if (!def.isSwitch) out += " string";
    out += "\n    \t";
    out += def.help;
    if (def.text != nullptr && !(defaults.*(def.text)).empty()) {
      out += " (default " + base::quote(defaults.*(def.text)) + ")";
    }
    out += "\n";
  }
  return out;
}

std::expected<Flags, FlagExit> parseFlags(std::string_view program,
                                          const std::vector<std::string>& args,
                                          std::span<const ExtraFlag> extras) {
  const std::vector<AnyFlag> all = allFlags(extras);
  // Inside the lambda the outer function needs its viewer:: prefix, since the plain name means the
  // lambda itself.
  auto syntaxError = [&](const std::string& message) {
    return viewer::syntaxError(program, extras, message);
  };
  Flags flags;
  for (size_t next = 0; next < args.size();) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == 2 && dashes == 2) break;  // "--" ends the flags and is consumed
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return syntaxError("bad flag syntax: " + arg);
    }
    ++next;
    std::optional<std::string> value;
    std::pair<size_t, size_t> valueSpot;  // see Flags::secretValues
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      // next has already moved on, so next - 1 is this argument. For "--pass=abc" the offset is 2
      // + 4 + 1 = 7, where "abc" begins. name is cut last because value and offset are taken from
      // its full text.
      valueSpot = {next - 1, dashes + eq + 1};
      name = name.substr(0, eq);
    }
    const AnyFlag* def = findFlag(all, name);
    if (def == nullptr) {
      // Reached only when no defined flag has the name, so an extra flag called "h" or "help"
      // takes precedence.
      if (name == "h" || name == "help")
        return std::unexpected<FlagExit>(FlagExit{0, usage(program, extras)});
      return syntaxError("flag provided but not defined: -" + std::string(name));
    }
    if (def->isSwitch) {
      // A switch never takes the next argument: "-insecure false" turns it on, and "false" then
      // ends the flags.
      std::optional<bool> on = value ? boolWord(*value) : true;
      if (!on) {
        return syntaxError("invalid boolean value " + base::quote(*value) + " for -" +
                           std::string(name) + ": parse error");
      }
      if (def->extra) {
        flags.extras[std::string(name)] = *on ? "true" : "false";
      } else {
        flags.insecure = *on;
      }
    } else {
      if (!value) {
        // The next argument is taken as it is, even when it begins with "-"; "-user=" already has
        // an empty value and does not get here.
        if (next == args.size()) {
          return syntaxError("flag needs an argument: -" + std::string(name));
        }
        valueSpot = {next, 0};
        value = args[next++];
      }
      // Each occurrence is recorded, although a later one replaces the value, so that an earlier
      // secret is overwritten as well.
      if (name == "pass" || name == "apikey") flags.secretValues.push_back(valueSpot);
      if (def->extra) {
        flags.extras[std::string(name)] = std::move(*value);
      } else {
        flags.*(def->text) = std::move(*value);
      }
    }
    flags.given.insert(std::string(name));
  }
  return flags;
}

// args must be numbered like the vector parseFlags got, which is why main passes argv + 1.
// Overwriting in place keeps the length and leaves the parsed values alone, as they are copies:
// "-pass=abc" becomes "-pass=xxx".
void hideSecretValues(const Flags& flags, char** args) {
  for (const auto& [arg, offset] : flags.secretValues) {
    for (char* value = args[arg] + offset; *value != '\0'; ++value) *value = 'x';
  }
}

SettingsMap Flags::settingsMap() const {
  SettingsMap m = {
      {"proto", proto},   {"host", host},         {"archive", archive},
      {"user", user},     {"pass", pass},         {"apikey", apikey},
      {"listen", listen}, {"linkhost", linkhost}, {"linkport", linkport},
  };
  // A plain bool cannot show whether the flag was given, so given decides; the text settings are
  // entered in any case.
  if (given.contains("insecure")) m["insecure"] = insecure ? "true" : "false";
  return m;
}

}  // namespace viewer
