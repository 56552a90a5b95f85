// The one table of settings: each key with its environment variable, its
// flag's help text, its built-in default, the field it sets and where it may
// be given. The environment reader, applyMap, the flag parser, the usage
// listing and the built-in defaults all read it, so a new setting is one row.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cmd/viewer/program/settings.h"

namespace viewer {

// Where a setting may be given: a set of these bits.
enum SettingLayer : unsigned {
  kFile = 1,         // the settings file
  kEnvironment = 2,  // the TARVIK_* variable in envName
  kCommandLine = 4,  // the flag of the same name
};

struct SettingDef {
  std::string_view key;      // settings key and flag name, lower case
  std::string_view envName;  // "" when the environment cannot set it
  // The flag's help text in the usage listing, without its default; the
  // listing appends " (Default <builtinDefault>)" when that is not empty.
  std::string_view help;
  std::string_view builtinDefault;  // the lowest layer; "" for none
  std::string appConfig::*field;    // the text field it sets; nullptr for insecure and config
  unsigned layers;                  // SettingLayer bits
  bool isSwitch = false;            // insecure: parseBool in the layers, a switch as a flag
  bool secret = false;              // its flag value is hidden from the process list

  // A key of the settings maps; config, the path of the settings file, is
  // a flag only.
  bool isSettingsKey() const { return (layers & kFile) != 0; }
};

// The settings in the order the flags are defined.
std::span<const SettingDef> settingsTable();

// The row of key, or nullptr.
const SettingDef* findSetting(std::string_view key);

}  // namespace viewer
