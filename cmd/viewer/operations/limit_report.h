// The operator's log line about browser connections that a time limit
// closed; the server hands over the counts at most once a minute.
#pragma once

#include <string>

#include "httpd/connection_limits.h"

namespace viewer {

// The line for the connections closed since the last one, by the limit
// (and its settings key) that closed them.
std::string limitClosesLine(const httpd::LimitCounts& closed);

}  // namespace viewer
