// The process's own figures as Prometheus clients export them by default
// (process_resident_memory_bytes, process_open_fds, ...), read from /proc at
// each scrape: what an operator alerts on for memory and descriptors.
#pragma once

#include <prometheus/metric_family.h>

#include <vector>

namespace viewer {

// The process_* families of this process now. A figure that cannot be read
// is left out rather than reported as 0.
std::vector<prometheus::MetricFamily> processFamilies();

}  // namespace viewer
