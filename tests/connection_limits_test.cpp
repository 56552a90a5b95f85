// The time limits of browser connections, in-process over real loopback
// sockets with limits of a few hundred milliseconds: silent, dripping and
// stalled clients are closed on time and counted, while an answer that
// takes long to prepare is left alone. Steady clients are shown to be left
// alone under limits of seconds, which their pauses keep by far also on a
// loaded machine.
#include "httpd/connection_limits.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "tests/in_process_server.h"
#include "tests/support/http_client.h"
#include "tests/support/raw_socket.h"
#include "tests/support/wait.h"

namespace httpd {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 400ms;
// How late a limit may act: its loop looks every quarter of the shortest
// limit, and a loaded machine (a sanitizer build) adds to that.
constexpr auto kSlack = 1500ms;
constexpr size_t kLargeAnswer = 64u << 20;

runtime::Task<void> pause(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// "/slow" answers after three times the limit, "/large" with 64 MiB,
// everything else with "ok" at once.
runtime::Task<void> answer(ResponseWriter& w, const Request& r) {
  if (r.path == "/slow") {
    co_await pause(3 * kLimit);
    w.write(std::string_view("slow"));
  } else if (r.path == "/large") {
    w.write(std::string(kLargeAnswer, 'x'));
  } else {
    w.write(std::string_view("ok"));
  }
}

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  void start(ConnectionLimits limits) { ASSERT_TRUE(served.start(answer, limits, closes)); }
  uint16_t port() const { return served.port(); }

  std::shared_ptr<LimitCloses> closes = std::make_shared<LimitCloses>();
  InProcessServer served;
};

const ConnectionLimits kAllLimits{.idle = kLimit, .header = kLimit, .send = kLimit};

constexpr std::chrono::milliseconds kPatientLimit = 2s;
const ConnectionLimits kPatientLimits{
    .idle = kPatientLimit, .header = kPatientLimit, .send = kPatientLimit};

size_t limitCloses(const LimitCloses& closes) {
  return closes.count(LimitKind::Idle) + closes.count(LimitKind::Header) +
         closes.count(LimitKind::Send);
}

// Reads until the peer closes; the time that took, or nullopt when it did
// not close within timeout.
std::optional<Clock::duration> closedAfter(RawConnection& conn, Clock::time_point since,
                                           std::chrono::milliseconds timeout = 10s) {
  if (!conn.readUntilClosed(timeout)) return std::nullopt;
  return Clock::now() - since;
}

TEST_F(ConnectionLimitsTest, SilentAndIdleKeepAliveConnectionsCloseAfterTheIdleLimit) {
  start(kAllLimits);
  const auto begun = Clock::now();
  RawConnection silent(port());
  RawConnection afterAnswer(port());
  ASSERT_TRUE(afterAnswer.send(formatRequest("GET", "/")));
  EXPECT_EQ(readResponse(afterAnswer).body, "ok");
  const auto answered = Clock::now();

  for (auto [conn, since] : {std::pair{&silent, begun}, std::pair{&afterAnswer, answered}}) {
    const auto took = closedAfter(*conn, since);
    ASSERT_TRUE(took) << "still open";
    EXPECT_GE(*took, kLimit - 50ms);
    EXPECT_LE(*took, kLimit + kSlack);
    EXPECT_EQ(conn->buffered(), "") << "an idle connection closes without an answer";
  }
  EXPECT_EQ(closes->count(LimitKind::Idle), 2u);
  EXPECT_EQ(closes->count(LimitKind::Header), 0u);
  EXPECT_EQ(closes->count(LimitKind::Send), 0u);
}

TEST_F(ConnectionLimitsTest, ARequestNotReadWholeInTimeGets408AndTheConnectionCloses) {
  start(kAllLimits);
  struct Case {
    std::string name;
    std::string first;  // sent at once
    std::string drip;   // then one byte every 100 ms
  };
  const Case cases[] = {
      {"a head dripping in", "GET / HTTP/1.1\r\n", "Host: x\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaa\r\n"},
      {"a head that stops", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
      {"a body that stops", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", ""},
  };
  for (const Case& c : cases) {
    RawConnection conn(port());
    const auto begun = Clock::now();
    ASSERT_TRUE(conn.send(c.first)) << c.name;
    for (const char byte : c.drip) {
      if (conn.readSome(100ms)) break;  // answered
      if (!conn.send(std::string_view(&byte, 1))) break;
    }
    const HttpResponse r = readResponse(conn, false, 5s);
    const auto took = Clock::now() - begun;
    EXPECT_EQ(r.status, 408) << c.name << ": " << r.error;
    EXPECT_EQ(r.header("Connection"), "close") << c.name;
    EXPECT_EQ(r.body, "408 Request Timeout") << c.name;
    EXPECT_GE(took, kLimit - 50ms) << c.name;
    EXPECT_LE(took, kLimit + kSlack) << c.name;
    EXPECT_TRUE(conn.readUntilClosed(3s)) << c.name;
  }
  EXPECT_EQ(closes->count(LimitKind::Header), std::size(cases));
}

TEST_F(ConnectionLimitsTest, AClientThatStopsReadingItsAnswerIsCutAfterTheSendLimit) {
  start(kAllLimits);
  RawConnection stalled(port());
  const int small = 4096;
  setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(stalled.send(formatRequest("GET", "/large")));
  // The answer flows (making it takes a while on a slow machine); the
  // kernel's buffers fill within moments, and from then on nothing moves.
  ASSERT_TRUE(stalled.readSome(10s)) << "no answer began";
  const auto flowing = Clock::now();
  EXPECT_TRUE(waitFor([&] { return closes->count(LimitKind::Send) > 0; }, 10s))
      << "the stalled connection was not cut";
  const auto cutAfter = Clock::now() - flowing;
  EXPECT_GE(cutAfter, kLimit - 50ms);
  EXPECT_LE(cutAfter, kLimit + kSlack + 1s);
  EXPECT_EQ(closes->count(LimitKind::Send), 1u);
  EXPECT_TRUE(served.server().waitUntilNoneOpen(5s)) << "the answer is still held";

  // What the client still gets is short of the answer: it was cut, not sent.
  stalled.readUntilClosed(5s);
  EXPECT_LT(stalled.buffered().size(), kLargeAnswer);
}

TEST_F(ConnectionLimitsTest, AnAnswerInPreparationIsLeftAlone) {
  start(kAllLimits);
  // Longer than every limit in the handler.
  const HttpResponse slow = httpGet(port(), "/slow");
  EXPECT_EQ(slow.status, 200) << slow.error;
  EXPECT_EQ(slow.body, "slow");
  EXPECT_EQ(limitCloses(*closes), 0u);
}

TEST_F(ConnectionLimitsTest, SteadyClientsAreLeftAlone) {
  start(kPatientLimits);
  // A keep-alive client that asks every tenth of the limit for longer than
  // the limit keeps its one connection.
  RawConnection steady(port());
  for (auto until = Clock::now() + kPatientLimit * 3 / 2; Clock::now() < until;) {
    ASSERT_TRUE(steady.send(formatRequest("GET", "/")));
    const HttpResponse r = readResponse(steady);
    ASSERT_EQ(r.status, 200) << r.error;
    std::this_thread::sleep_for(kPatientLimit / 10);
  }
  EXPECT_EQ(limitCloses(*closes), 0u);
  // A large answer read steadily, if slowly, is not cut either: a short
  // pause after every MiB makes the whole of it take longer than the send
  // limit, while no pause comes near the limit.
  ASSERT_TRUE(steady.send(formatRequest("GET", "/large")));
  const auto reading = Clock::now();
  constexpr size_t kPaced = 1u << 20;
  for (size_t nextPause = kPaced; steady.buffered().size() < kLargeAnswer;) {
    ASSERT_TRUE(steady.readSome(5s)) << "cut after " << steady.buffered().size() << " bytes";
    if (steady.buffered().size() >= nextPause) {
      std::this_thread::sleep_for(kPatientLimit / 40);
      nextPause += kPaced;
    }
  }
  const HttpResponse large = readResponse(steady, false, 30s);
  EXPECT_EQ(large.body.size(), kLargeAnswer) << large.error;
  EXPECT_GT(Clock::now() - reading, kPatientLimit) << "read too fast to show anything";
  // Once the server has handed the last bytes to the kernel, the connection
  // waits for a request, and the idle limit may close it while the client
  // still reads what the kernel holds: only the send limit must not act.
  EXPECT_EQ(closes->count(LimitKind::Send), 0u);
  EXPECT_EQ(closes->count(LimitKind::Header), 0u);
}

TEST_F(ConnectionLimitsTest, ZeroTurnsALimitOff) {
  start(ConnectionLimits{.idle = 0ms, .header = kLimit, .send = kLimit});
  RawConnection silent(port());
  RawConnection dripping(port());
  ASSERT_TRUE(dripping.send("GET / HTTP/1.1\r\n"));
  EXPECT_EQ(readResponse(dripping, false, kLimit + kSlack).status, 408);
  EXPECT_FALSE(silent.readSome(3 * kLimit));
  EXPECT_FALSE(silent.peerClosed()) << "closed although the idle limit is off";
  ASSERT_TRUE(silent.send(formatRequest("GET", "/")));
  EXPECT_EQ(readResponse(silent).body, "ok");
}

TEST(LimitCloses, ReportsAtMostEveryMinuteTheCountsSinceTheLastReport) {
  LimitCloses closes;
  const auto t0 = Clock::now();
  EXPECT_EQ(closes.dueReport(t0), std::nullopt) << "nothing closed, nothing to report";

  closes.closed(LimitKind::Idle);
  closes.closed(LimitKind::Idle);
  closes.closed(LimitKind::Send);
  EXPECT_TRUE(closes.unreported());
  EXPECT_EQ(closes.dueReport(t0), (LimitCounts{2, 0, 1}));
  EXPECT_FALSE(closes.unreported());

  closes.closed(LimitKind::Header);
  EXPECT_EQ(closes.dueReport(t0 + 59s), std::nullopt) << "a second report within the minute";
  EXPECT_TRUE(closes.unreported());
  EXPECT_EQ(closes.dueReport(t0 + 60s), (LimitCounts{0, 1, 0}));
  EXPECT_EQ(closes.count(LimitKind::Idle), 2u) << "the metrics' counts keep growing";
}

}  // namespace
}  // namespace httpd
