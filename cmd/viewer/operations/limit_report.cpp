#include "cmd/viewer/operations/limit_report.h"

namespace viewer {

std::string limitClosesLine(const httpd::LimitCounts& closed) {
  const auto count = [&closed](httpd::LimitKind kind) {
    return std::to_string(closed[static_cast<size_t>(kind)]);
  };
  return "Browser-Verbindungen wegen Zeitlimit geschlossen: " + count(httpd::LimitKind::Idle) +
         " ohne Anfrage (idleseconds), " + count(httpd::LimitKind::Header) +
         " mit unvollständiger Anfrage (headerseconds), " + count(httpd::LimitKind::Send) +
         " beim Senden (sendseconds)";
}

}  // namespace viewer
