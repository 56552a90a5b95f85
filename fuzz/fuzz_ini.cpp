// The settings-file reader on any file content: line splitting, trimming,
// comments, sections, keys and values, over-long lines.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/text.h"
#include "cmd/viewer/program/settings.h"
#include "fuzz/fuzz_input.h"

using fuzzing::require;

namespace {

// The file the input is written to: one per process, removed at exit.
class ScratchFile {
 public:
  ScratchFile()
      : path_(std::filesystem::temp_directory_path() /
              ("tarvik-fuzz-ini-" + std::to_string(::getpid()) + ".ini")) {}
  ~ScratchFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool write(const std::string& path, std::string_view content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  return std::fclose(f) == 0 && ok;
}

// The longest run of bytes between two line feeds.
size_t longestLine(std::string_view content) {
  size_t longest = 0;
  while (true) {
    const size_t lf = content.find('\n');
    longest = std::max(longest, content.substr(0, lf).size());
    if (lf == std::string_view::npos) return longest;
    content.remove_prefix(lf + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchFile scratch;  // the fuzzing API gives no other place for it
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  if (!write(scratch.path(), content)) return 0;

  const auto parsed = viewer::parseINI(scratch.path());
  if (!parsed) {
    require(!parsed.error().notExist, "an existing file is not reported missing");
    // A carriage return before the line feed is not counted.
    require(longestLine(content) > viewer::kMaxINILine, "only an over-long line fails",
            parsed.error().error.text());
    return 0;
  }
  for (const auto& [key, value] : *parsed) {
    require(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
            "keys and values hold no line feed", key + "=" + value);
    require(key.find('=') == std::string::npos, "a key holds no equals sign", key);
    require(base::trimSpace(value) == value, "values are trimmed", value);
    require(base::toLower(key) == key, "keys are lower-case", key);
  }
  // What was read is what applyMap lays over the settings; it must not fail.
  viewer::appConfig cfg = viewer::builtinDefaults();
  viewer::applyMap(cfg, *parsed);
  require(!cfg.Proto.empty() && !cfg.Host.empty() && !cfg.Archive.empty() && !cfg.Listen.empty(),
          "no setting is emptied by a file");
  return 0;
}
