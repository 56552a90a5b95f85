// The bounds on DMS answers over loopback: the size of one answer
// (dmsmaxbytes) in every framing and content coding, and the budget of
// answer bytes held at once (dmsmaxinflight) under parallel exchanges on
// several loops, with its waits, refusals, time limits and shutdown.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "tarvik/client.h"
#include "tarvik/content_coding.h"
#include "tarvik/transport.h"
#include "testing/listener.h"
#include "testing/substitute_dms.h"
#include "tests/client_fixture.h"
#include "tests/support/sync.h"

namespace tarvik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using subdms::Recorded;
using subdms::Route;
using testsupport::sync;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kLimit = 256 << 10;
constexpr uint64_t kBudget = 1 << 20;

TransportSettings bounded(uint64_t maxAnswerBytes, uint64_t maxBytesInFlight) {
  TransportSettings settings;
  settings.sweepInterval = 20ms;
  settings.maxAnswerBytes = maxAnswerBytes;
  settings.maxBytesInFlight = maxBytesInFlight;
  return settings;
}

// A transport on loops of its own; the transport goes first.
struct Dms {
  explicit Dms(TransportSettings settings, size_t loopCount = 1)
      : loops(std::make_shared<runtime::EventLoops>(loopCount)),
        transport(std::make_unique<Transport>(std::move(settings), loops)) {}

  base::Result<HttpAnswer> get(std::string url) {
    return sync(*loops, transport->perform(HttpRequest{"GET", std::move(url), std::nullopt, ""}));
  }
  AnswerBudget::Stats budget() const { return transport->stats().answers; }

  std::shared_ptr<runtime::EventLoops> loops;
  std::unique_ptr<Transport> transport;
};

// Bytes that no framing or coding leaves the same by accident.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

template <typename Tweak>
subdms::Answer answer(std::string body, Tweak tweak) {
  subdms::Answer a;
  a.body = std::move(body);
  tweak(a);
  return a;
}

// Compresses input with zlib's deflate in the wrapper of windowBits (31
// gzip, 15 zlib, -15 raw).
std::string compress(std::string_view input, int windowBits) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, input.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// ---- the size of one answer --------------------------------------------

TEST(AnswerLimit, EveryFramingIsReadUpToTheLimitAndRefusedPastIt) {
  subdms::SubstituteDms dms;
  Dms client(bounded(kLimit, kBudget));
  struct Case {
    std::string name;
    std::function<void(subdms::Answer&)> framing;
  };
  const Case cases[] = {
      {"Content-Length", [](subdms::Answer&) {}},
      {"chunked", [](subdms::Answer& a) { a.chunked = true, a.chunkSize = 7000; }},
      {"until close", [](subdms::Answer& a) { a.closeDelimited = true; }},
      {"gzip, decoded size counts", [](subdms::Answer& a) { a.gzip = true; }},
      {"chunked gzip", [](subdms::Answer& a) { a.gzip = true, a.chunked = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = pattern(kLimit);
    dms.enqueue(Route::Other, answer(whole, c.framing));
    dms.enqueue(Route::Other, answer(pattern(kLimit + 1), c.framing));
    dms.enqueue(Route::Other, answer("next", [](subdms::Answer&) {}));

    auto atLimit = client.get(dms.url() + "/at-limit");
    ASSERT_TRUE(atLimit) << atLimit.error().text();
    EXPECT_TRUE(atLimit->body == whole);
    EXPECT_GE(client.budget().inFlight, kLimit) << "the body is counted while it is held";
    atLimit = base::fail("dropped");
    EXPECT_EQ(client.budget().inFlight, 0u);

    const auto pastLimit = client.get(dms.url() + "/past-limit");
    ASSERT_FALSE(pastLimit);
    EXPECT_FALSE(pastLimit.error().isUrlError());
    EXPECT_EQ(pastLimit.error().kind(), base::ErrorKind::TooLarge);

    // The refused answer's connection is not reused.
    ASSERT_TRUE(client.get(dms.url() + "/next"));
    const auto requests = dms.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests.back().connection, requests[requests.size() - 2].connection);
    EXPECT_EQ(client.budget().inFlight, 0u);
    dms.clearRecord();
  }
}

// Decoding stops as soon as the output passes the limit: a small body that
// inflates to 16 MiB asks for hardly more memory than the limit allows.
TEST(AnswerLimit, CompressionBombsStopAtTheLimit) {
  const std::string zeros(16 << 20, '\0');
  struct Case {
    std::string coding;
    int windowBits;
  };
  const Case cases[] = {{"gzip", 31}, {"deflate", 15}, {"deflate", -15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding + " " + std::to_string(c.windowBits));
    const std::string bomb = compress(zeros, c.windowBits);
    ASSERT_LT(bomb.size(), 100u << 10);
    uint64_t asked = 0;
    DecodeBounds bounds;
    bounds.maxBytes = kLimit;
    bounds.grow = [&asked](uint64_t more) -> base::Status {
      asked += more;
      return {};
    };
    const auto decoded = decodeContent(bomb, {{"Content-Encoding", c.coding}}, bounds);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), base::ErrorKind::TooLarge) << decoded.error().text();
    EXPECT_LE(asked, kLimit + 1);

    // Within the limit the same coding decodes whole.
    bounds.maxBytes = zeros.size();
    const auto whole = decodeContent(bomb, {{"Content-Encoding", c.coding}}, bounds);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->size(), zeros.size());
  }

  // Over the wire: the transport refuses it and holds nothing afterwards.
  subdms::SubstituteDms dms;
  Dms client(bounded(kLimit, kBudget));
  dms.enqueue(Route::Other, answer(zeros, [](subdms::Answer& a) { a.gzip = true; }));
  const auto bombed = client.get(dms.url() + "/bomb");
  ASSERT_FALSE(bombed);
  EXPECT_EQ(bombed.error().kind(), base::ErrorKind::TooLarge) << bombed.error().text();
  EXPECT_EQ(client.budget().inFlight, 0u);
  EXPECT_EQ(client.budget().refusals, 0u) << "the limit is not the budget";
}

// A DMS that announces a body far past the limit and then sends nothing:
// the exchange fails at the header, not at its time limit.
TEST(AnswerLimit, AnnouncedLengthPastTheLimitFailsBeforeTheBody) {
  auto session = [](subdms::detail::Connection& c) -> asio::awaitable<void> {
    asio::streambuf request;
    co_await asio::async_read_until(c.socket, request, "\r\n\r\n", runtime::nothrow);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\n";
    co_await asio::async_write(c.socket, asio::buffer(head), runtime::nothrow);
    c.timer.expires_after(60s);
    co_await c.timer.async_wait(runtime::nothrow);
  };
  auto listener = subdms::detail::Listener::open("127.0.0.1", 0, session);
  ASSERT_TRUE(listener) << listener.error();
  TransportSettings settings = bounded(kMaxAnswerBytes, kMaxBytesInFlight);
  ASSERT_EQ(settings.exchangeTimeout, 30s);
  Dms client(settings);

  const auto started = Clock::now();
  const auto huge = client.get("http://127.0.0.1:" + std::to_string((*listener)->port()) + "/");
  EXPECT_LT(Clock::now() - started, 5s);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), base::ErrorKind::TooLarge) << huge.error().text();
  EXPECT_EQ(client.budget().inFlight, 0u);
}

// The limit holds for every DMS call: a search whose JSON answer passes it
// fails, and the exchange is counted as too large.
TEST(AnswerLimit, JsonAnswersPastTheLimitFailTheSearch) {
  subdms::SubstituteDms dms(clienttest::dmsOptions());
  Config cfg = clienttest::configFor(dms);
  cfg.MaxAnswerBytes = 4096;
  auto client = New(cfg);
  std::string hits = "[";
  for (int id = 1; id <= 200; ++id) {
    if (id > 1) hits += ",";
    hits += R"({"docId": )" + std::to_string(id) + R"(, "classifyAttributes": {}})";
  }
  hits += "]";
  ASSERT_GT(hits.size(), 4096u);
  dms.enqueue(Route::SearchDocuments, answer(hits, [](subdms::Answer&) {}));

  const std::vector<Filter> filters = {
      {.Attribut = "Erp BelegNr", .Wert = "RE001", .Operator = ""}};
  const auto found = sync(*client, client->Search(filters));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), base::ErrorKind::TooLarge) << found.error().text();
  EXPECT_EQ(client->stats().exchanges(DmsCall::Search, DmsResult::TooLarge), 1u);
  EXPECT_EQ(client->stats().exchanges(DmsCall::Search, DmsResult::NoAnswer), 0u);
}

// ---- the budget of bytes in flight -------------------------------------

// What the parallel exchanges below saw.
struct Seen {
  std::atomic<int> whole{0};          // answers that came whole
  std::atomic<uint64_t> mostHeld{0};  // the most bytes in flight seen while holding an answer
};

// One exchange that holds its answer for a while, as a slow browser write
// would hold it.
runtime::Task<void> holdAnswer(Dms& client, std::string url, const std::string& want, Seen& seen) {
  // Named: GCC 12 destroys a braced temporary inside a co_await expression twice.
  HttpRequest request{"GET", std::move(url), std::nullopt, ""};
  auto got = co_await client.transport->perform(std::move(request));
  if (!got) {
    ADD_FAILURE() << got.error().text();
    co_return;
  }
  const uint64_t held = client.budget().inFlight;
  uint64_t most = seen.mostHeld.load();
  while (held > most && !seen.mostHeld.compare_exchange_weak(most, held)) {
  }
  if (got->body == want) ++seen.whole;
  asio::steady_timer hold(co_await asio::this_coro::executor, 30ms);
  co_await hold.async_wait(asio::use_awaitable);
}

// Many exchanges on four loops, each holding its answer for a while: all
// are answered whole, the bytes held never pass the budget, and those that
// found no room waited for it.
TEST(AnswerBudget, ParallelAnswersWaitForRoomAndAllArrive) {
  constexpr size_t kSize = 300 << 10;
  constexpr int kExchanges = 24;
  subdms::SubstituteDms dms;
  const std::string body = pattern(kSize);
  dms.setHandler(Route::Other,
                 [&body](const Recorded&) { return answer(body, [](subdms::Answer&) {}); });
  Dms client(bounded(kMaxAnswerBytes, kBudget), 4);

  Seen seen;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kExchanges; ++i) {
    auto& loop = client.loops->at(static_cast<size_t>(i) % 4);
    const std::string url = dms.url() + "/image/" + std::to_string(i);
    done.push_back(asio::co_spawn(loop, holdAnswer(client, url, body, seen), asio::use_future));
  }
  for (auto& d : done) ASSERT_EQ(d.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(seen.whole.load(), kExchanges);
  EXPECT_LE(seen.mostHeld.load(), kBudget);
  const AnswerBudget::Stats after = client.budget();
  EXPECT_GT(after.waits, 0u);
  EXPECT_EQ(after.refusals, 0u);
  EXPECT_EQ(after.inFlight, 0u);
}

TEST(AnswerBudget, RefusesWhatCanNeverFitAndWhatOutgrowsTheRoomLeft) {
  subdms::SubstituteDms dms;
  Dms client(bounded(kMaxAnswerBytes, kBudget));

  // Larger than the whole budget: at once, however empty the budget is.
  dms.enqueue(Route::Other, answer(pattern(kBudget + 1), [](subdms::Answer& a) {
                a.stallAfter = 0;
                a.stallFor = 10s;
              }));
  const auto started = Clock::now();
  const auto tooLarge = client.get(dms.url() + "/too-large");
  EXPECT_LT(Clock::now() - started, 5s);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().kind(), base::ErrorKind::Refused) << tooLarge.error().text();
  EXPECT_EQ(client.budget().refusals, 1u);

  // A body of unknown size that outgrows the room another answer left
  // fails rather than waits.
  dms.enqueue(Route::Other, answer(pattern(900 << 10), [](subdms::Answer&) {}));
  auto held = client.get(dms.url() + "/held");
  ASSERT_TRUE(held) << held.error().text();
  dms.enqueue(Route::Other,
              answer(pattern(300 << 10), [](subdms::Answer& a) { a.chunked = true; }));
  const auto outgrown = client.get(dms.url() + "/chunked");
  ASSERT_FALSE(outgrown);
  EXPECT_EQ(outgrown.error().kind(), base::ErrorKind::Refused) << outgrown.error().text();
  EXPECT_EQ(client.budget().refusals, 2u);
  EXPECT_EQ(client.budget().inFlight, held->reservation.bytes());

  held = base::fail("released");
  EXPECT_EQ(client.budget().inFlight, 0u);
}

// Room goes in order of arrival: an answer that would fit does not pass
// one that waits before it.
TEST(AnswerBudget, WaitersGetRoomInOrderOfArrival) {
  subdms::SubstituteDms dms;
  Dms client(bounded(kMaxAnswerBytes, kBudget), 2);
  dms.enqueue(Route::Other, answer(pattern(900 << 10), [](subdms::Answer&) {}));
  auto held = client.get(dms.url() + "/held");
  ASSERT_TRUE(held) << held.error().text();

  auto waitFor = [&client](uint64_t waits) {
    for (int i = 0; i < 500 && client.budget().waits < waits; ++i)
      std::this_thread::sleep_for(10ms);
    return client.budget().waits == waits;
  };
  const std::string large = pattern(300 << 10), small = pattern(100 << 10);
  dms.setHandler(Route::Other, [&](const Recorded& r) {
    return answer(r.path == "/large" ? large : small, [](subdms::Answer&) {});
  });
  auto first = asio::co_spawn(
      client.loops->at(0),
      client.transport->perform(HttpRequest{"GET", dms.url() + "/large", std::nullopt, ""}),
      asio::use_future);
  ASSERT_TRUE(waitFor(1));
  // 100 KiB would fit beside the held 900 KiB, but the 300 KiB came first.
  auto second = asio::co_spawn(
      client.loops->at(1),
      client.transport->perform(HttpRequest{"GET", dms.url() + "/small", std::nullopt, ""}),
      asio::use_future);
  ASSERT_TRUE(waitFor(2));
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(client.budget().inFlight, 900u << 10);

  held = base::fail("released");
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  const auto firstAnswer = first.get();
  const auto secondAnswer = second.get();
  ASSERT_TRUE(firstAnswer && secondAnswer);
  EXPECT_TRUE(firstAnswer->body == large);
  EXPECT_TRUE(secondAnswer->body == small);
}

// A wait for room ends with the exchange's time limit, and the waiter
// leaves the queue: the next exchange gets the room once it is free.
TEST(AnswerBudget, WaitingEndsWithTheTimeLimitAndLeavesNoOneQueued) {
  subdms::SubstituteDms dms;
  TransportSettings settings = bounded(kMaxAnswerBytes, kBudget);
  settings.exchangeTimeout = 300ms;
  Dms client(settings);
  dms.enqueue(Route::Other, answer(pattern(900 << 10), [](subdms::Answer&) {}));
  auto held = client.get(dms.url() + "/held");
  ASSERT_TRUE(held) << held.error().text();

  dms.enqueue(Route::Other, answer(pattern(300 << 10), [](subdms::Answer&) {}));
  const auto started = Clock::now();
  const auto waited = client.get(dms.url() + "/waits");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), base::ErrorKind::Timeout) << waited.error().text();
  EXPECT_GE(Clock::now() - started, 250ms);
  EXPECT_EQ(client.budget().waits, 1u);

  held = base::fail("released");
  const std::string body = pattern(300 << 10);
  dms.enqueue(Route::Other, answer(body, [](subdms::Answer&) {}));
  const auto next = client.get(dms.url() + "/next");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(next->body == body);
  EXPECT_EQ(client.budget().waits, 1u) << "the room was free: no wait";
}

// Shutting the transport down ends a wait for room; a reservation that
// outlives the transport still gives its bytes back.
TEST(AnswerBudget, ShutdownEndsAWaitForRoom) {
  subdms::SubstituteDms dms;
  Dms client(bounded(kMaxAnswerBytes, kBudget));
  dms.enqueue(Route::Other, answer(pattern(900 << 10), [](subdms::Answer&) {}));
  auto held = client.get(dms.url() + "/held");
  ASSERT_TRUE(held) << held.error().text();

  dms.enqueue(Route::Other, answer(pattern(300 << 10), [](subdms::Answer&) {}));
  auto waiting = asio::co_spawn(
      client.loops->at(0),
      client.transport->perform(HttpRequest{"GET", dms.url() + "/waits", std::nullopt, ""}),
      asio::use_future);
  for (int i = 0; i < 500 && client.budget().waits == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(client.budget().waits, 1u);
  client.transport.reset();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  const auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), base::ErrorKind::ShutDown) << ended.error().text();
  held = base::fail("released after the transport");
}

}  // namespace
}  // namespace tarvik
