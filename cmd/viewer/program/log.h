// The program's one line logger on standard error. Every line starts with the
// local date and time as "YYYY/MM/DD HH:MM:SS " and ends with a line feed; a
// line goes out in one write(2), so lines from concurrent request threads
// never interleave. The logger holds no state of its own.
#pragma once

#include <string>
#include <string_view>

namespace viewer {

// Writes text as one log line: line feeds, carriage returns and the other
// control characters inside it are written escaped (\n, \r, \x07, ...; see
// base::escapeControls), so that every call is exactly one line. One line
// feed at the end of text is the line's end, not part of the text.
void logLine(std::string_view text);

// Writes text as one log line and ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view text);

// The prefix of a log line for the current local time.
std::string logPrefix();

// Writes all of text to fd in as few write(2) calls as the kernel allows,
// retrying on EINTR. Used for the log and for the usage listing.
void writeAll(int fd, std::string_view text);

}  // namespace viewer
