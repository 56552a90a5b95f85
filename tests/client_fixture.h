// What the DMS client tests share: sample data for the substitute DMS, the
// credentials it accepts, and a client configuration that points at it.
#pragma once

#include <string>
#include <vector>

#include "tarvik/client.h"
#include "testing/substitute_dms.h"

namespace clienttest {

inline constexpr char kUser[] = "anna";
inline constexpr char kPass[] = "geheim";
inline constexpr char kAPIKey[] = "key-123";

// Two documents with two pages each and the attributes the search tests use.
inline subdms::Data sampleData() {
  subdms::Data data;
  data.attributes = {
      {"ERP_BELEGNR", "Erp BelegNr"},
      {"PRUEFSTATUS", "Prüfstatus"},
      {"LIEFERANT", "Lieferant"},
  };
  data.documents = {
      {1,
       {{"ERP_BELEGNR", "RE001"}, {"LIEFERANT", "Acme"}},
       {{"page 1 of doc 1"}, {"page 2 of doc 1"}}},
      {5,
       {{"ERP_BELEGNR", "RE005"}, {"LIEFERANT", "Acme"}},
       {{"page 1 of doc 5"}, {"page 2 of doc 5"}}},
  };
  return data;
}

// A substitute DMS with the sample data that accepts only the test credentials.
inline subdms::Options dmsOptions(bool https = false) {
  subdms::Options options;
  options.data = sampleData();
  options.credentials.user = kUser;
  options.credentials.pass = kPass;
  options.credentials.apiKey = kAPIKey;
  options.https = https;
  return options;
}

inline tarvik::Config configFor(const subdms::SubstituteDms& dms) {
  tarvik::Config cfg;
  cfg.Host = dms.hostPort();
  cfg.User = kUser;
  cfg.Pass = kPass;
  cfg.APIKey = kAPIKey;
  return cfg;
}

// The routes of the requests, in order of arrival.
inline std::vector<subdms::Route> routesOf(const std::vector<subdms::Recorded>& requests) {
  std::vector<subdms::Route> routes;
  for (const auto& r : requests) routes.push_back(r.route);
  return routes;
}

// A scripted answer: status and body, then whatever tweak sets.
template <typename Tweak>
subdms::Answer answer(int status, std::string body, Tweak tweak) {
  subdms::Answer a;
  a.status = status;
  a.body = std::move(body);
  tweak(a);
  return a;
}
inline subdms::Answer answer(int status, std::string body = "") {
  return answer(status, std::move(body), [](subdms::Answer&) {});
}

// A loopback port on which nothing listens: that of a substitute DMS that
// has been stopped again.
inline uint16_t closedPort() {
  subdms::SubstituteDms dms;
  return dms.port();
}

}  // namespace clienttest
