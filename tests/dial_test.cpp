// Which host names dial takes for loopback without asking the resolver, and
// exchanges with the substitute DMS and through a proxy named that way:
// names under .localhost that the system resolver does not know.
#include "tarvik/dial.h"

#include <gtest/gtest.h>

#include <string>

#include "tarvik/transport.h"
#include "testing/substitute_dms.h"
#include "tests/support/sync.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;

TEST(Dial, LocalhostNamesAreLoopback) {
  const struct {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST.", true},
      {"localhost.", true},
      {"LocalHost", true},
      {"foo.localhost", true},
      {"a.b.LOCALHOST.", true},
      {"localhost.example", false},
      {"notlocalhost", false},
      {"foolocalhost.", false},
      {"localhost..", false},
      {".localhost", false},
      {"foo..localhost", false},
      {"localhos", false},
      {"127.0.0.1", false},
      {"", false},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(namesLoopback(c.host), c.loopback) << c.host;
}

base::Result<HttpAnswer> getFrom(TransportSettings settings, std::string url) {
  settings.sweepInterval = 20ms;
  auto loops = std::make_shared<runtime::EventLoops>(1);
  Transport transport(std::move(settings), loops);
  return testsupport::sync(*loops,
                           transport.perform(HttpRequest{"GET", std::move(url), std::nullopt, ""}));
}

subdms::Answer echo(const subdms::Recorded& r) {
  subdms::Answer a;
  a.status = 200;
  a.body = r.target;
  return a;
}

// The substitute listens on 127.0.0.1; the names are ones that no hosts file
// or resolver of a test machine knows.
TEST(Dial, ReachesTheDmsAndTheProxyByLocalhostNames) {
  subdms::SubstituteDms dms;
  dms.setHandler(subdms::Route::Other, echo);
  const std::string port = std::to_string(dms.port());
  for (const std::string host : {"tarvik-dms.localhost", "Tarvik-Dms.LOCALHOST."}) {
    const auto got = getFrom({}, "http://" + host + ":" + port + "/api/x");
    ASSERT_TRUE(got) << host << ": " << got.error().text();
    EXPECT_EQ(got->body, "/api/x") << host;
  }

  subdms::RecordingProxy proxy(subdms::RecordingProxy::HostMap{{"dms.example", "127.0.0.1"}});
  TransportSettings viaProxy;
  viaProxy.proxy.httpProxy = "http://tarvik-proxy.localhost:" + std::to_string(proxy.port());
  const std::string url = "http://dms.example:" + port + "/api/y";
  const auto got = getFrom(viaProxy, url);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->body, "/api/y");
  EXPECT_EQ(proxy.seen(), std::vector<std::string>{"GET " + url});
}

}  // namespace
}  // namespace tarvik
