// Who may use the main listener: the networks of the allowfrom setting, and
// the refusal answers of allowfrom and of signed links. The admin listener
// has an address of its own and is never restricted here.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ipaddr.h"
#include "cmd/viewer/access/link_signature.h"
#include "cmd/viewer/operations/metrics.h"
#include "httpd/message.h"

namespace viewer {

// The answer texts of a refusal, both with status 403.
inline constexpr std::string_view kAccessDenied = "Zugriff verweigert.";
inline constexpr std::string_view kLinkRefused = "Link ungültig oder abgelaufen.";

// The addresses and networks a connection may come from; empty: any.
class AllowList {
 public:
  // The entries of an allowfrom setting, separated by commas, blanks around
  // them trimmed, empty ones ignored: IPv4 and IPv6 addresses and CIDR
  // networks. The error names the first entry that is none of these.
  static base::Result<AllowList> parse(std::string_view setting);

  bool empty() const { return networks_.empty(); }

  // True when the list is empty or peer lies in one of its networks. An
  // IPv4-mapped IPv6 peer is its IPv4 address; an unknown peer is refused
  // by a non-empty list.
  bool allows(const std::optional<base::IPAddress>& peer) const;

 private:
  std::vector<base::IPNetwork> networks_;
};

// handler behind the allow list: a request from elsewhere gets 403
// kAccessDenied, counted as RefusalReason::Network. An empty list returns
// handler itself.
httpd::Handler restrictToNetworks(AllowList allowed, httpd::Handler handler,
                                  std::shared_ptr<ViewerMetrics> metrics = nullptr);

// handler with every answer saying which pages may frame it: the header
// "Content-Security-Policy: frame-ancestors " and sources (the checked
// frameancestors setting). Empty sources return handler itself: any page
// may frame it.
httpd::Handler allowFramingBy(std::string sources, httpd::Handler handler);

// The metric reason of a link fault.
RefusalReason refusalReason(LinkFault fault);

// The German word for fault in a log line: "fehlt", "fehlerhaft",
// "abgelaufen", "Signatur falsch".
std::string_view linkFaultText(LinkFault fault);

// Answers 403 kLinkRefused and counts the refusal (metrics may be null).
void refuseLink(httpd::ResponseWriter& w, LinkFault fault, ViewerMetrics* metrics);

}  // namespace viewer
