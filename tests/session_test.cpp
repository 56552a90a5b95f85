// The DMS session under concurrent requests, with the real viewer in front
// of the substitute DMS: requests that find the session gone share one
// login, whose result is each one's; a refused login is tried again by the
// next request.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/substitute_dms.h"
#include "tests/support/http_client.h"
#include "tests/support/viewer_process.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using subdms::Route;

constexpr const char* kUser = "session-user";
constexpr const char* kPass = "session-pass";
constexpr const char* kAPIKey = "session-key";

subdms::Options dmsOptions() {
  subdms::Options o;
  o.data.attributes = {{"ERP_BELEGNR", "Erp BelegNr"}};
  for (int64_t id = 1; id <= 4; ++id) {
    o.data.documents.push_back({id,
                                {{"ERP_BELEGNR", "RE00" + std::to_string(id)}},
                                {{"\x89PNG\r\n\x1a\n page of " + std::to_string(id)}}});
  }
  o.credentials = {.user = kUser, .pass = kPass, .apiKey = kAPIKey};
  return o;
}

ViewerOptions viewerOptions(const subdms::SubstituteDms& dms) {
  auto env = sanitizerEnv();
  env.insert({{"TARVIK_HOST", dms.hostPort()},
              {"TARVIK_USER", kUser},
              {"TARVIK_PASS", kPass},
              {"TARVIK_APIKEY", kAPIKey}});
  return ViewerOptions{.env = std::move(env)};
}

// count parallel /thumb requests, each on a connection of its own; their
// statuses in order.
std::vector<int> parallelThumbs(uint16_t port, int count) {
  std::vector<int> statuses(count);
  std::vector<std::thread> browsers;
  for (int i = 0; i < count; ++i) {
    browsers.emplace_back([port, i, &statuses] {
      statuses[i] = httpGet(port, "/thumb?doc=" + std::to_string(i % 4 + 1) +
                                      "&height=" + std::to_string(i + 1))
                        .status;
    });
  }
  for (auto& browser : browsers) browser.join();
  return statuses;
}

// The login answers only after a while, so that every request meets it
// under way.
void slowLogins(subdms::SubstituteDms& dms) {
  dms.setHandler(Route::Login, [&dms](const subdms::Recorded& r) {
    subdms::Answer answer = dms.builtin(r);
    answer.delay = 400ms;
    return answer;
  });
}

TEST(SharedLogin, RequestsThatFindNoSessionShareOneLogin) {
  subdms::SubstituteDms dms(dmsOptions());
  slowLogins(dms);
  ViewerProcess viewer(viewerOptions(dms));
  ASSERT_TRUE(viewer.ready()) << viewer.stderrText();
  constexpr int kRequests = 32;
  const std::vector<int> all200(kRequests, 200);

  // The first requests of the process, none logged in yet.
  EXPECT_EQ(parallelThumbs(viewer.port(), kRequests), all200);
  EXPECT_EQ(dms.count(Route::Login), 1u);

  // The DMS dropped its sessions: every request is answered 401 with the
  // session it went out with.
  dms.revokeSessions();
  dms.clearRecord();
  EXPECT_EQ(parallelThumbs(viewer.port(), kRequests), all200);
  EXPECT_EQ(dms.count(Route::Login), 1u);
}

TEST(SharedLogin, ARefusedLoginIsEveryWaitersErrorAndTriedAgainByTheNextRequest) {
  subdms::SubstituteDms dms(dmsOptions());
  ViewerProcess viewer(viewerOptions(dms));
  ASSERT_TRUE(viewer.ready()) << viewer.stderrText();
  ASSERT_EQ(httpGet(viewer.port(), "/thumb?doc=1").status, 200);

  dms.revokeSessions();
  dms.clearRecord();
  dms.enqueue(Route::Login, {.status = 401, .body = "Login fehlgeschlagen", .delay = 400ms});
  constexpr int kRequests = 16;
  EXPECT_EQ(parallelThumbs(viewer.port(), kRequests), std::vector<int>(kRequests, 404));
  EXPECT_EQ(dms.count(Route::Login), 1u);
  // Every request that waited for the login reports its refusal.
  const std::string refusal =
      "Tarvik connect fehlgeschlagen (Login/Credentials?): HTTP 401: Login fehlgeschlagen";
  size_t refusalLines = 0;
  for (const std::string& line : viewer.stderrLines()) {
    if (line.find(refusal) != std::string::npos) ++refusalLines;
  }
  EXPECT_EQ(refusalLines, static_cast<size_t>(kRequests)) << viewer.stderrText();

  // The next request logs in again, and this time the DMS agrees.
  EXPECT_EQ(httpGet(viewer.port(), "/thumb?doc=2").status, 200);
  EXPECT_EQ(dms.count(Route::Login), 2u);
}

}  // namespace
