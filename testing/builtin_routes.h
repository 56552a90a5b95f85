// The built-in behaviour of the substitute DMS: which route a path names,
// the sessions that logins open, and the default answer of every route.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "testing/substitute_dms.h"

namespace subdms::detail {

// The name of the session cookie that a login sets.
inline constexpr std::string_view kSessionCookie = "JSESSIONID";

// The route of a request path (without query); paths are case-sensitive.
Route classifyRoute(std::string_view path);

// The sessions opened by logins. Safe for concurrent use.
class SessionStore {
 public:
  // lifetime 0: sessions never expire.
  explicit SessionStore(std::chrono::seconds lifetime) : lifetime_(lifetime) {}

  // A new random session id, or nothing when no random bytes were available.
  std::optional<std::string> open();
  // True when id was opened, is not expired and was not revoked since.
  bool valid(std::string_view id);
  // Every session opened so far stops being valid.
  void revokeAll();

 private:
  using Clock = std::chrono::steady_clock;
  const std::chrono::seconds lifetime_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point, std::less<>> opened_;  // guarded by mu_
};

// The default answer to a request: the login checks archive and credentials
// and opens a session; every other route first checks the session cookie,
// then serves data.
Answer builtinAnswer(const Recorded& request, const Data& data, const Credentials& credentials,
                     SessionStore& sessions);

}  // namespace subdms::detail
