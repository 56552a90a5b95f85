#include "cmd/viewer/operations/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

namespace viewer {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The fields of /proc/self/stat that are exported.
struct StatFields {
  double cpuSeconds = 0;    // user and system time
  double startSeconds = 0;  // after boot
  double virtualBytes = 0;
  double residentBytes = 0;
};

std::optional<StatFields> readStat() {
  std::ifstream file("/proc/self/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name, field 2, is in parentheses and may hold blanks.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  // From field 3 (state) on; fields 14, 15, 22, 23 and 24 are wanted.
  std::string field;
  double values[25] = {};
  for (int number = 3; number <= 24 && rest >> field; ++number) {
    double value = 0;
    std::from_chars(field.data(), field.data() + field.size(), value);
    values[number] = value;
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  if (ticks <= 0 || page <= 0) return std::nullopt;
  return StatFields{(values[14] + values[15]) / ticks, values[22] / ticks, values[23],
                    values[24] * page};
}

// The boot time from /proc/stat, in seconds since the epoch.
std::optional<double> bootTime() {
  std::ifstream file("/proc/stat");
  std::string name;
  double value = 0;
  while (file >> name) {
    if (name == "btime" && file >> value) return value;
    file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::optional<double> openDescriptors() {
  std::error_code ec;
  double count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  if (ec) return std::nullopt;
  return count - 1;  // the directory's own descriptor while it was read
}

MetricFamily one(std::string name, std::string help, MetricType type, double value) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  ClientMetric m;
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  return f;
}

}  // namespace

std::vector<MetricFamily> processFamilies() {
  std::vector<MetricFamily> families;
  const std::optional<StatFields> stat = readStat();
  if (stat) {
    families.push_back(one("process_cpu_seconds_total",
                           "Total user and system CPU time spent in seconds.", MetricType::Counter,
                           stat->cpuSeconds));
  }
  if (const auto open = openDescriptors()) {
    families.push_back(
        one("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *open));
  }
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    families.push_back(one("process_max_fds", "Maximum number of open file descriptors.",
                           MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  if (stat) {
    families.push_back(one("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                           MetricType::Gauge, stat->virtualBytes));
    families.push_back(one("process_resident_memory_bytes", "Resident memory size in bytes.",
                           MetricType::Gauge, stat->residentBytes));
  }
  const std::optional<double> boot = bootTime();
  if (stat && boot) {
    families.push_back(one("process_start_time_seconds",
                           "Start time of the process since unix epoch in seconds.",
                           MetricType::Gauge, *boot + stat->startSeconds));
  }
  return families;
}

}  // namespace viewer
