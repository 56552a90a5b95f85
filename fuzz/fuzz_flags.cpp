// The command-line parser on any argument list. Arguments are the input's
// fields; the first one is the program path named in the usage listing.
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/viewer/program/flags.h"
#include "fuzz/fuzz_input.h"

using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::FuzzInput input(data, size);
  const std::string program = input.next();
  std::vector<std::string> args;
  while (!input.rest().empty()) args.push_back(input.next());

  const auto flags = viewer::parseFlags(program, args);
  if (!flags) {
    const viewer::FlagExit& exit = flags.error();
    require(exit.exitStatus == 0 || exit.exitStatus == 2, "exit status 0 or 2");
    require(exit.output.ends_with(viewer::usage(program)), "the usage listing closes the output",
            exit.output);
    if (exit.exitStatus == 2) {
      require(exit.output.size() > viewer::usage(program).size(), "an error names itself first",
              exit.output);
    }
    return 0;
  }
  // Only the defined flags can have been given, and the layer built from
  // them carries "insecure" exactly when the switch was given.
  for (const std::string& name : flags->given) {
    require(viewer::usage(program).find("  -" + name + (name == "insecure" ? "\n" : " string\n")) !=
                std::string::npos,
            "a given flag is a defined flag", name);
  }
  const viewer::SettingsMap layer = flags->settingsMap();
  require(layer.contains("insecure") == flags->given.contains("insecure"),
          "insecure is in the layer exactly when given");
  return 0;
}
