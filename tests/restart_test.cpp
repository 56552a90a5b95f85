// Restarts as systemd makes them (SIGTERM, wait for the exit, start anew)
// under keep-alive clients that keep asking and never retry: with the
// listening socket handed over by systemd no request fails; with a socket
// of the viewer's own only new connections fail (refused while no process
// listens, or reset in the backlog of the process that stops), never a
// request on a kept-alive connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/substitute_dms.h"
#include "tests/support/http_client.h"
#include "tests/support/raw_socket.h"
#include "tests/support/viewer_process.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport;

constexpr const char* kUser = "restart-user";
constexpr const char* kPass = "restart-pass";
constexpr const char* kAPIKey = "restart-key";

subdms::Options dmsOptions() {
  subdms::Options o;
  o.data.attributes = {{"ERP_BELEGNR", "Erp BelegNr"}};
  o.data.documents = {{1, {{"ERP_BELEGNR", "RE001"}}, {{"\x89PNG\r\n\x1a\n page one"}}}};
  o.credentials = {.user = kUser, .pass = kPass, .apiKey = kAPIKey};
  return o;
}

// A listening TCP socket on 127.0.0.1 and a free port, as a socket unit
// holds it across restarts.
struct HeldSocket {
  HeldSocket() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, 1024) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      ADD_FAILURE() << "no listening socket";
    }
    port = ntohs(addr.sin_port);
  }
  ~HeldSocket() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

// What the clients saw.
struct Tally {
  std::atomic<long> answered{0};
  std::atomic<long> refused{0};  // a new connection that could not be made
  // A request without answer: on a kept-alive connection (one that had
  // answered before), or as the first on a new one (accepted by the kernel
  // into a backlog that closed with its process).
  std::atomic<long> keptAliveLost{0};
  std::atomic<long> firstLost{0};
  std::atomic<long> wrongAnswers{0};  // an answer other than the page image
};

// One keep-alive client: request after request on its connection, a new
// connection after an answer that closes it or a failure; nothing retried.
void keepAsking(uint16_t port, const std::atomic<bool>& stop, Tally& tally) {
  std::unique_ptr<RawConnection> connection;
  bool keptAlive = false;  // the connection has answered before
  const auto lost = [&] {
    ++(keptAlive ? tally.keptAliveLost : tally.firstLost);
    connection.reset();
  };
  while (!stop) {
    if (!connection) {
      connection = std::make_unique<RawConnection>(port);
      keptAlive = false;
      if (!connection->connected()) {
        ++tally.refused;
        connection.reset();
        std::this_thread::sleep_for(5ms);
        continue;
      }
    }
    if (!connection->send(formatRequest("GET", "/thumb?doc=1"))) {
      lost();
      continue;
    }
    const HttpResponse r = readResponse(*connection, false, 10s);
    if (r.status == 0) {
      lost();
      continue;
    }
    ++tally.answered;
    keptAlive = true;
    if (r.status != 200 || r.body != "\x89PNG\r\n\x1a\n page one") ++tally.wrongAnswers;
    if (r.header("Connection") == "close") connection.reset();
  }
}

TEST(Restart, ThreeRestartsUnderKeepAliveLoad) {
  subdms::SubstituteDms dms(dmsOptions());
  struct Case {
    std::string name;
    bool socketFromSystemd;
  };
  for (const Case& c : {Case{"socket from systemd", true}, Case{"socket of its own", false}}) {
    SCOPED_TRACE(c.name);
    HeldSocket held;
    ViewerOptions options{.env = sanitizerEnv()};
    options.env.insert({{"TARVIK_HOST", dms.hostPort()},
                        {"TARVIK_USER", kUser},
                        {"TARVIK_PASS", kPass},
                        {"TARVIK_APIKEY", kAPIKey}});
    options.listenOnFreePort = false;
    options.port = held.port;
    options.args = {"-listen=127.0.0.1:" + std::to_string(held.port)};
    if (c.socketFromSystemd) {
      options.listenSocket = held.fd;
    } else {
      ::close(held.fd);  // the viewer binds the port itself
      held.fd = -1;
    }
    auto viewer = std::make_unique<ViewerProcess>(options);
    ASSERT_TRUE(viewer->ready()) << viewer->stderrText();
    if (c.socketFromSystemd) {
      EXPECT_TRUE(viewer->waitForLine("Socket von systemd übernommen"));
    }

    Tally tally;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
      clients.emplace_back([&] { keepAsking(held.port, stop, tally); });
    }
    for (int restart = 0; restart < 3; ++restart) {
      std::this_thread::sleep_for(300ms);
      const long before = tally.answered;
      const int status = viewer->stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << viewer->stderrText();
      viewer = std::make_unique<ViewerProcess>(options);
      ASSERT_TRUE(viewer->ready()) << viewer->stderrText();
      EXPECT_GT(tally.answered, before) << "the clients were asking throughout";
    }
    std::this_thread::sleep_for(300ms);
    stop = true;
    for (auto& client : clients) client.join();

    std::printf(
        "%s: %ld answered; %ld connections refused, %ld first requests and %ld requests on "
        "kept-alive connections without answer\n",
        c.name.c_str(), tally.answered.load(), tally.refused.load(), tally.firstLost.load(),
        tally.keptAliveLost.load());
    EXPECT_GT(tally.answered, 100);
    EXPECT_EQ(tally.wrongAnswers, 0);
    EXPECT_EQ(tally.keptAliveLost, 0) << "a kept-alive connection closed under a request";
    if (c.socketFromSystemd) {
      EXPECT_EQ(tally.refused, 0);
      EXPECT_EQ(tally.firstLost, 0);
    }
  }
}

}  // namespace
