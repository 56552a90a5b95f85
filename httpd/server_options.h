// How a server runs beyond its handler: the time limits of its connections,
// and where it reports what the program may want to log. The server words
// no log line of the program's: it hands over counts, and only the few
// lines about failures it survives, in the manner of a plain HTTP server.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "httpd/connection_limits.h"

namespace httpd {

struct ServerOptions {
  ConnectionLimits limits;
  // Counts the connections a limit closed; null: not counted.
  std::shared_ptr<LimitCloses> closes;
  // Gets the connections closed since the last call, at most once per
  // LimitCloses::kReportInterval (on a loop: keep it short). Only with closes.
  std::function<void(const LimitCounts&)> reportCloses;
  // A line about a failure the server survived (an accept error it
  // retries, a handler that threw); unset: standard error.
  std::function<void(std::string_view)> log;
};

}  // namespace httpd
