/*
 * Decides who may reach a handler and how refusals are answered. The allow list is parsed once
 * from its setting and then moved into a closure around the handler, which checks the peer of each
 * request before passing it on. A second wrapper adds the framing policy header. Both wrappers
 * return the handler unchanged when their setting is empty. Refused links and refused peers get a
 * 403 and, where metrics are present, are counted by reason.
 */
#include "cmd/viewer/access/access.h"

#include <utility>

#include "base/text.h"

namespace viewer {

namespace {

// An address alone is the network of just that address.
std::optional<base::IPNetwork> parseEntry(std::string_view entry) {
  if (entry.find('/') != std::string_view::npos) return base::parseCIDR(entry);
  const std::optional<base::IPAddress> address = base::parseIP(entry);
  if (!address) return std::nullopt;
  return base::IPNetwork{*address, 128};
}

// A coroutine holding references: the closure that owns the list, handler and metrics must outlive
// the returned task, as must w and r.
runtime::Task<void> serveAllowed(const AllowList& allowed, const httpd::Handler& handler,
                                 ViewerMetrics* metrics, httpd::ResponseWriter& w,
                                 const httpd::Request& r) {
  if (!allowed.allows(r.peer)) {
    if (metrics) metrics->refused(RefusalReason::Network);
    httpd::writePlainError(w, 403, kAccessDenied);
    co_return;
  }
  co_await handler(w, r);
}

}  // namespace

base::Result<AllowList> AllowList::parse(std::string_view setting) {
  AllowList list;
  for (const std::string_view entry : base::splitList(setting)) {
    const std::optional<base::IPNetwork> network = parseEntry(entry);
    // One bad entry rejects the whole setting, so no partial list takes effect.
    if (!network) {
      return base::fail("allowfrom " + base::quote(entry) +
                        ": keine IP-Adresse und kein Netz (CIDR)");
    }
    list.networks_.push_back(*network);
  }
  return list;
}

bool AllowList::allows(const std::optional<base::IPAddress>& peer) const {
  // Must come before the peer check: without a list even a request with no known peer is allowed,
  // with one it is refused.
  if (networks_.empty()) return true;
  if (!peer) return false;
  for (const base::IPNetwork& network : networks_) {
    if (network.contains(*peer)) return true;
  }
  return false;
}

httpd::Handler restrictToNetworks(AllowList allowed, httpd::Handler handler,
                                  std::shared_ptr<ViewerMetrics> metrics) {
  if (allowed.empty()) return handler;
  return [allowed = std::move(allowed), handler = std::move(handler), metrics = std::move(metrics)](
             httpd::ResponseWriter& w, const httpd::Request& r) {
    return serveAllowed(allowed, handler, metrics.get(), w, r);
  };
}

httpd::Handler allowFramingBy(std::string sources, httpd::Handler handler) {
  if (sources.empty()) return handler;
  return [policy = "frame-ancestors " + sources, handler = std::move(handler)](
             httpd::ResponseWriter& w, const httpd::Request& r) {
    // Set before the handler runs, so the header is in place when it writes its response.
    w.setHeader("Content-Security-Policy", policy);
    return handler(w, r);
  };
}

RefusalReason refusalReason(LinkFault fault) {
  switch (fault) {
    case LinkFault::Missing:
      return RefusalReason::Missing;
    case LinkFault::Malformed:
      return RefusalReason::Malformed;
    case LinkFault::Expired:
      return RefusalReason::Expired;
    case LinkFault::BadSignature:
      return RefusalReason::BadSignature;
  }
  return RefusalReason::Malformed;
}

std::string_view linkFaultText(LinkFault fault) {
  switch (fault) {
    case LinkFault::Missing:
      return "fehlt";
    case LinkFault::Malformed:
      return "fehlerhaft";
    case LinkFault::Expired:
      return "abgelaufen";
    case LinkFault::BadSignature:
      return "Signatur falsch";
  }
  return "fehlerhaft";
}

// The caller sees the same text for every fault; only the metrics tell them apart.
void refuseLink(httpd::ResponseWriter& w, LinkFault fault, ViewerMetrics* metrics) {
  if (metrics) metrics->refused(refusalReason(fault));
  httpd::writePlainError(w, 403, kLinkRefused);
}

}  // namespace viewer
