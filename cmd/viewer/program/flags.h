// The command line: the flags of the settings table (settings_table.h),
// their parser and the usage listing; the check program adds flags of its
// own (ExtraFlag).
// Flags come first, with one or two dashes; a text flag takes "=value" or the
// next argument; the switch insecure takes only "=value" with one of the
// twelve boolean words. Parsing stops at a lone dash, at the first argument
// without a leading dash and after "--". A flag given twice keeps the last
// value.
#pragma once

#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/viewer/program/settings.h"

namespace viewer {

// The flags after parsing; a flag that was not given keeps its default.
struct Flags {
  std::string config = std::string(kDefaultConfigPath);  // path of the settings file
  SettingsMap texts;  // the text flags of settings keys that were given, by name
  bool insecure = false;
  std::set<std::string> given;  // names of the flags actually given
  // Where the values of pass and apikey stand: argument index (after the
  // program name) and the offset of the value in that argument.
  std::vector<std::pair<size_t, size_t>> secretValues;
  // The values of the extra flags given (see ExtraFlag): a text flag's value,
  // "true" or "false" for a switch.
  std::map<std::string, std::string> extras;

  // The command-line layer: the text flags of settings keys under their
  // keys (empty when not given), and "insecure" as "true" or "false" only
  // when the switch was given.
  SettingsMap settingsMap() const;
};

// Why parsing ended without flags: a help request (exit status 0, output is
// the usage listing) or a syntax error (exit status 2, output is the message
// line and the usage listing). output goes to standard error as it is.
struct FlagExit {
  int exitStatus;
  std::string output;
};

// A flag of another program that takes the viewer's flags and some of its
// own (the check program); parsed and listed like the viewer's. Without
// extras the parser and the listing are exactly the viewer's.
struct ExtraFlag {
  std::string_view name;
  std::string_view help;
  bool isSwitch = false;
};

// Parses args (the arguments after the program name). program is the program
// path as started, named in the usage listing.
std::expected<Flags, FlagExit> parseFlags(std::string_view program,
                                          const std::vector<std::string>& args,
                                          std::span<const ExtraFlag> extras = {});

// Overwrites with "x" the values of pass and apikey that parseFlags found in
// args (the arguments after the program name), in the program's own argument
// memory: the process list, which every local user can read, then no longer
// shows them.
void hideSecretValues(const Flags& flags, char** args);

// The usage listing: "Usage of <program>:" and two lines per flag, sorted by name.
std::string usage(std::string_view program, std::span<const ExtraFlag> extras = {});

}  // namespace viewer
