#include "cmd/viewer/program/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/text.h"

namespace viewer {

std::string logPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void logLine(std::string_view text) {
  // One event, one line: texts from outside (DMS answers, URLs, titles)
  // may hold line breaks that would forge further lines. Only the line's
  // own end stays a line feed.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string line = logPrefix();
  line += base::escapeControls(text);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void logFatal(std::string_view text) {
  logLine(text);
  std::_Exit(1);
}

}  // namespace viewer
