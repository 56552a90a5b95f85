// What tests reach inside a Client: the request pipeline and the login and
// lookup state, which no caller of the client needs. An internal header:
// only what links tarvik::internal finds it, and the public Client names
// nothing of it but its friendship.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/query.h"
#include "runtime/event_loops.h"
#include "tarvik/client.h"

namespace tarvik::internal {

struct ClientProbe {
  // Whether a login stands.
  static bool connected(const Client& client) { return client.connected(); }

  // The pipeline's steps on their own (see Client's private declarations).
  static runtime::Task<base::Result<Client::Answer>> doRequest(Client& client, Client::Call call) {
    return client.doRequest(std::move(call));
  }
  static runtime::Task<base::Result<boost::json::value>> getJSON(Client& client, std::string path) {
    return client.getJSON(std::move(path));
  }
  static runtime::Task<base::Result<std::optional<boost::json::value>>> postJSON(
      Client& client, std::string path, std::optional<base::FormValues> query,
      std::optional<std::string> jsonBody) {
    return client.postJSON(std::move(path), std::move(query), std::move(jsonBody));
  }

  // The search's attribute lookup: loaded once, then asked.
  static runtime::Task<base::Status> ensureAttrs(Client& client) { return client.ensureAttrs(); }
  static std::optional<std::string> resolveAttr(Client& client, std::string_view name) {
    return client.resolveAttr(name);
  }
};

}  // namespace tarvik::internal
