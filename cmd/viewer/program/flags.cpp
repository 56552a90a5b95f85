#include "cmd/viewer/program/flags.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"
#include "cmd/viewer/program/settings_table.h"

namespace viewer {

namespace {

// A flag as the parser and the usage listing see it: a row of the settings
// table or an extra flag of the calling program.
struct AnyFlag {
  std::string_view name = {};
  std::string_view help = {};
  std::string_view helpDefault = {};  // appended as " (Default ...)"; see SettingDef::help
  std::string_view flagDefault = {};  // the flag's own default, appended as " (default %q)"
  bool settingsKey = false;           // else the flag config (or an extra flag)
  bool isSwitch = false;
  bool secret = false;
  bool extra = false;
};

std::vector<AnyFlag> allFlags(std::span<const ExtraFlag> extras) {
  std::vector<AnyFlag> all;
  for (const SettingDef& def : settingsTable()) {
    if ((def.layers & kCommandLine) == 0) continue;
    // A settings key's flag defaults to "", so that it never overrides a
    // lower layer; the default its help names is the built-in one.
    const bool settingsKey = def.isSettingsKey();
    all.push_back({.name = def.key,
                   .help = def.help,
                   .helpDefault = settingsKey ? def.builtinDefault : "",
                   .flagDefault = settingsKey ? "" : def.builtinDefault,
                   .settingsKey = settingsKey,
                   .isSwitch = def.isSwitch,
                   .secret = def.secret});
  }
  for (const ExtraFlag& e : extras) {
    all.push_back({.name = e.name, .help = e.help, .isSwitch = e.isSwitch, .extra = true});
  }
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
  for (const AnyFlag& def : sorted) {
    out += "  -";
    out += def.name;
    if (!def.isSwitch) out += " string";
    out += "\n    \t";
    out += def.help;
    if (!def.helpDefault.empty()) out += " (Default " + std::string(def.helpDefault) + ")";
    if (!def.flagDefault.empty()) out += " (default " + base::quote(def.flagDefault) + ")";
    out += "\n";
  }
  return out;
}

std::expected<Flags, FlagExit> parseFlags(std::string_view program,
                                          const std::vector<std::string>& args,
                                          std::span<const ExtraFlag> extras) {
  const std::vector<AnyFlag> all = allFlags(extras);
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
      valueSpot = {next - 1, dashes + eq + 1};
      name = name.substr(0, eq);
    }
    const AnyFlag* def = findFlag(all, name);
    if (def == nullptr) {
      if (name == "h" || name == "help")
        return std::unexpected<FlagExit>(FlagExit{0, usage(program, extras)});
      return syntaxError("flag provided but not defined: -" + std::string(name));
    }
    if (def->isSwitch) {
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
        if (next == args.size()) {
          return syntaxError("flag needs an argument: -" + std::string(name));
        }
        valueSpot = {next, 0};
        value = args[next++];
      }
      if (def->secret) flags.secretValues.push_back(valueSpot);
      if (def->extra) {
        flags.extras[std::string(name)] = std::move(*value);
      } else if (def->settingsKey) {
        flags.texts[std::string(name)] = std::move(*value);
      } else {
        flags.config = std::move(*value);
      }
    }
    flags.given.insert(std::string(name));
  }
  return flags;
}

void hideSecretValues(const Flags& flags, char** args) {
  for (const auto& [arg, offset] : flags.secretValues) {
    for (char* value = args[arg] + offset; *value != '\0'; ++value) *value = 'x';
  }
}

SettingsMap Flags::settingsMap() const {
  SettingsMap m;
  for (const SettingDef& def : settingsTable()) {
    if ((def.layers & kCommandLine) == 0 || !def.isSettingsKey() || def.isSwitch) continue;
    const auto given = texts.find(std::string(def.key));
    m[std::string(def.key)] = given == texts.end() ? "" : given->second;
  }
  if (given.contains("insecure")) m["insecure"] = insecure ? "true" : "false";
  return m;
}

}  // namespace viewer
