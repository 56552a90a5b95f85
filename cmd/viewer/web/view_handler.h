// The viewer handler: turns the query of a request into search criteria,
// searches the DMS, fetches the first hit's page image and answers the
// viewer page. Every answer is a page with status 200: the image page, or a
// German message; DMS failures are also logged.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/query.h"
#include "cmd/viewer/access/link_signature.h"
#include "cmd/viewer/operations/metrics.h"
#include "httpd/message.h"
#include "tarvik/client.h"

namespace viewer {

// Query parameters that are never search criteria, whatever their letter case.
inline constexpr std::string_view reserved[] = {"page", "height"};

// The search criteria of a query and the page title made of them: every
// query parameter whose lower-cased name is not reserved and whose first
// value is not empty, name = value, in the byte order of the names.
struct Criteria {
  std::vector<tarvik::Filter> filters;
  std::string title;  // "name=value, name=value"
};
Criteria criteriaOf(const base::FormValues& query);

// The handler for /Tarvik and every other path the router gives it. Every
// query parameter whose lower-cased name is not reserved and whose first
// value is not empty is one criterion, name = value, searched in the byte
// order of the names. archive, linkHost and linkPort go into the page for
// the dms-link moniker. Without criteria the DMS is not contacted.
// With metrics, each page is counted by outcome with its time.
//
// With linkKeys, only a signed link is served (link_signature.h): any other
// gets 403 "Link ungültig oder abgelaufen.", one log line with the target
// masked, and a refusal count; "exp" and "sig" are then never criteria, and
// the image page carries the link's expiry and each hit's /thumb credential.
httpd::Handler makeHandler(std::shared_ptr<tarvik::Client> client, std::string archive,
                           std::string linkHost, std::string linkPort,
                           std::shared_ptr<ViewerMetrics> metrics = nullptr,
                           LinkKeys linkKeys = {});

}  // namespace viewer
