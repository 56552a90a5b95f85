// Operating the real program: the admin listener (health, readiness,
// metrics), the orderly stop on SIGTERM and SIGINT, and the check program,
// all over real HTTP against the substitute DMS on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/html.h"
#include "cmd/viewer/program/version.h"
#include "testing/substitute_dms.h"
#include "tests/support/http_client.h"
#include "tests/support/raw_socket.h"
#include "tests/support/viewer_process.h"
#include "tests/support/wait.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using subdms::Route;
using Env = std::map<std::string, std::string>;

// The tests search answers, logs and program output for these three values, so each must be a
// string that cannot turn up there by chance.
constexpr const char* kUser = "demo-user";
constexpr const char* kPass = "Pass-w0rt-geheim";
constexpr const char* kAPIKey = "key-5e1f";
// In the demo data this search hits exactly one document, docId 1001, so a page opened with it
// costs the DMS one search and one page image.
constexpr const char* kImageQuery = "/?Erp+BelegNr=RE001";

// Port 0 lets the system pick a free port. A test that stops the substitute and starts it again
// passes the old port, because the viewer keeps the address it was started with.
subdms::Options dmsOptions(uint16_t port = 0) {
  subdms::Options options;
  options.data = subdms::Data::load(std::string(TARVIK_SOURCE_DIR) + "/testing/demo-data");
  options.credentials = {.user = kUser, .pass = kPass, .apiKey = kAPIKey};
  options.port = port;
  return options;
}

// The viewer in front of dms with its admin listener; extra settings go
// into its environment.
struct Viewer {
  // A setting in extra wins over the default of the same name, because options() only adds the
  // names that are still missing.
  Viewer(const std::string& dmsHostPort, Env extra = {})
      : process(options(dmsHostPort, std::move(extra))) {}

  // merge and insert both leave an existing key alone, so the order here is the precedence: first
  // the test's own settings, then those of the sanitizers, then the address and the credentials.
  static ViewerOptions options(const std::string& dmsHostPort, Env env) {
    env.merge(sanitizerEnv());
    env.insert({{"TARVIK_HOST", dmsHostPort},
                {"TARVIK_USER", kUser},
                {"TARVIK_PASS", kPass},
                {"TARVIK_APIKEY", kAPIKey}});
    return ViewerOptions{.env = std::move(env), .adminOnFreePort = true};
  }

  bool ready() const { return process.ready(); }
  // Goes to the admin port, while get() below goes to the port that browsers use; the same path is
  // answered differently on the two.
  HttpResponse admin(std::string_view target, std::string_view method = "GET") const {
    return httpRequest(process.adminPort(), method, target);
  }
  HttpResponse get(std::string_view target) const { return httpGet(process.port(), target); }

  ViewerProcess process;
};

// The samples of a metrics text, "name{labels}" -> value, labels as sent.
using Samples = std::map<std::string, double>;

// Reads a line such as name{outcome="image"} 2 by cutting at its last blank, since a label value
// may contain blanks itself. The value must therefore end the line, with no timestamp behind it. A
// value that is not a number makes std::stod throw, which fails the test.
Samples parseMetrics(const std::string& text) {
  Samples samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return samples;
}

// A wrong status or content type is recorded as a failure but does not end the test; the callers'
// at() then throws for each sample they miss.
Samples scrape(const Viewer& viewer) {
  const HttpResponse r = viewer.admin("/metrics");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  return parseMetrics(r.body);
}

// How much each sample moved from before to after; samples that did not
// move are left out.
Samples moved(const Samples& before, const Samples& after) {
  // A sample that is new in after counts from 0: a counter absent before and 1 now has moved by 1.
  // One that is only in before is not noticed, since the loop goes over after.
  Samples delta;
  for (const auto& [name, value] : after) {
    const auto old = before.find(name);
    const double change = value - (old == before.end() ? 0 : old->second);
    if (change != 0) delta[name] = change;
  }
  return delta;
}

// samples without those that depend on time: histogram sums and finite
// buckets, the connection gauges and the process's own figures.
Samples exactOnes(Samples samples) {
  // Of a histogram, only the _count sample and the le="+Inf" bucket stay, as both equal the number
  // of requests; a bucket such as le="0.5" goes. The browser gauge is compared by its full name so
  // that the counters of closed browser connections, whose names begin the same way, stay in the
  // comparison.
  std::erase_if(samples, [](const auto& sample) {
    const std::string& name = sample.first;
    const bool histogram = name.find("_duration_seconds") != std::string::npos;
    return name == "tarvik_viewer_browser_connections" || name.starts_with("process_") ||
           name.starts_with("tarvik_viewer_dms_connections") ||
           (histogram && !name.ends_with("_count") && !name.ends_with("le=\"+Inf\"}"));
  });
  return samples;
}

// The key must match the viewer's text character by character, call before result, because the
// samples are looked up by their unparsed name.
std::string exchanges(std::string_view call, std::string_view result) {
  return "tarvik_viewer_dms_exchanges_total{call=\"" + std::string(call) + "\",result=\"" +
         std::string(result) + "\"}";
}

// A request sent on a connection of its own whose answer is read on a
// thread, so that the test can act while the viewer works on it.
class PendingRequest {
 public:
  // The request is sent before the constructor returns; only the reading is left to the thread.
  // The thread holds this, so the object must stay where it is, and it can be neither copied nor
  // moved.
  PendingRequest(uint16_t port, const std::string& target) : conn_(port) {
    conn_.send(formatRequest("GET", target));
    reader_ = std::thread([this] { response_ = readResponse(conn_, false, 20s); });
  }
  // Destroying a thread that is still joinable ends the whole program, so this join also covers a
  // test that an ASSERT leaves early.
  ~PendingRequest() {
    if (reader_.joinable()) reader_.join();
  }
  // Blocks until the answer is complete or reading has failed. The join makes the thread's write
  // to response_ visible here, so no lock is needed; later calls return the same answer at once.
  const HttpResponse& response() {
    if (reader_.joinable()) reader_.join();
    return response_;
  }

 private:
  RawConnection conn_;
  // Belongs to the reader thread until that is joined; read it through response() only.
  HttpResponse response_;
  std::thread reader_;
};

// The admin paths match exactly: a trailing slash or a POST gives 404, just like the viewer's own
// routes on this listener.
TEST(AdminListener, AnswersItsThreePathsAndLeavesTheViewerRoutesAlone) {
  subdms::SubstituteDms dms(dmsOptions());
  Viewer viewer(dms.hostPort());
  ASSERT_TRUE(viewer.ready()) << viewer.process.stderrText();

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;  // "*": not compared
  };
  // HEAD has the status of GET but no body, so its expected body is empty and is compared, unlike
  // the bodies marked with the star.
  const Case cases[] = {
      {"GET", "/healthz", 200, "ok\n"},     {"HEAD", "/healthz", 200, ""},
      {"GET", "/readyz", 200, "ok\n"},      {"GET", "/metrics", 200, "*"},
      {"GET", "/healthz/", 404, "*"},       {"GET", "/", 404, "*"},
      {"GET", "/Tarvik?x=1", 404, "*"},     {"POST", "/healthz", 404, "*"},
      {"GET", "/thumb?doc=1001", 404, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse r = viewer.admin(c.target, c.method);
    EXPECT_EQ(r.status, c.status) << r.error;
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // On the main listener every path is still the viewer page.
  for (const std::string target : {"/healthz", "/readyz", "/metrics"}) {
    // These targets carry no query, so the viewer page answers with its message about missing
    // search criteria, which tells it apart from the admin answers.
    const HttpResponse page = viewer.get(target);
    EXPECT_EQ(page.status, 200) << target;
    EXPECT_NE(page.body.find("Keine Suchkriterien angegeben"), std::string::npos) << target;
  }
}

// Walks through up, down and up again. The second substitute is a new object whose request counts
// start at 0, so the login counts before and after the restart are separate.
TEST(Readiness, FollowsTheDmsGoingDownAndComingBack) {
  auto dms = std::make_unique<subdms::SubstituteDms>(dmsOptions());
  // Kept now because dms is destroyed below, and its successor has to listen on the same port.
  const uint16_t dmsPort = dms->port();
  Viewer viewer(dms->hostPort());
  ASSERT_TRUE(viewer.ready()) << viewer.process.stderrText();

  // An idle viewer is judged by a login of its own.
  const auto firstProbe = std::chrono::steady_clock::now();
  EXPECT_EQ(viewer.admin("/readyz").status, 200);
  EXPECT_EQ(dms->count(Route::Login), 1u);

  // The DMS goes away; the next exchange of the viewer fails and says so.
  dms.reset();
  // With the DMS gone, /thumb answers 404. The failed exchange itself turns readiness to down,
  // without waiting for the next login probe.
  const HttpResponse failed = viewer.get("/thumb?doc=1001");
  EXPECT_EQ(failed.status, 404) << failed.error << viewer.process.stderrText();
  const HttpResponse down = viewer.admin("/readyz");
  EXPECT_EQ(down.status, 503);
  // The first line feed must be the last character. For an empty body both sides are npos and
  // compare equal, so it is the next check that demands a text.
  EXPECT_EQ(down.body.find('\n'), down.body.size() - 1) << "one line: " << down.body;
  EXPECT_TRUE(down.body.starts_with("DMS: Get \"http://127.0.0.1:")) << down.body;
  // The reason names the page image call and not the login, which shows that it comes from the
  // browser's request and not from a probe.
  EXPECT_NE(down.body.find("/api/thumbnail/1001/page/1/height/1080"), std::string::npos);

  // Back on the same port: the next probe, 10 s after the last, finds it.
  dms = std::make_unique<subdms::SubstituteDms>(dmsOptions(dmsPort));
  // The DMS is reachable again, yet the old verdict stands until a new probe is due; the count of
  // 0 below shows that this question sent no login.
  EXPECT_EQ(viewer.admin("/readyz").status, 503) << "no probe within 10 s of the last";
  EXPECT_EQ(dms->count(Route::Login), 0u);
  // Asks repeatedly for up to 15 s, which leaves 5 s of room after the earliest moment a new probe
  // is allowed.
  const bool back = waitFor([&] { return viewer.admin("/readyz").status == 200; }, 15s);
  EXPECT_TRUE(back);
  // firstProbe was taken before the first question was sent, so the measured span is never shorter
  // than the one between the two probes.
  EXPECT_GE(std::chrono::steady_clock::now() - firstProbe, 10s);
  // The many questions of the wait together caused one login.
  EXPECT_EQ(dms->count(Route::Login), 1u);
}

// The viewer logs in with kPass while the DMS expects another password, so the single probe fails.
// All 100 questions, 25 from each of 4 threads, must get that same failure and have to fit into
// the 10 s during which no new probe is sent.
TEST(Readiness, SendsOneLoginHoweverOftenItIsAskedAndMasksTheReason) {
  subdms::Options options = dmsOptions();
  options.credentials.pass = "a-different-password";
  subdms::SubstituteDms dms(options);
  Viewer viewer(dms.hostPort());
  ASSERT_TRUE(viewer.ready()) << viewer.process.stderrText();

  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> askers;
  // Created at full size before the threads start: each thread appends only to its own inner
  // vector and the outer one never grows, so no lock is needed.
  std::vector<std::vector<HttpResponse>> answers(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    askers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) answers[t].push_back(viewer.admin("/readyz"));
    });
  }
  for (auto& asker : askers) asker.join();

  EXPECT_EQ(dms.count(Route::Login), 1u);
  // The login is the only request of any kind, so readiness asks the DMS for nothing else.
  EXPECT_EQ(dms.requests().size(), 1u);
  for (const auto& list : answers) {
    for (const HttpResponse& r : list) {
      EXPECT_EQ(r.status, 503) << r.error;
      EXPECT_EQ(r.body,
                "DMS: Tarvik connect fehlgeschlagen (Login/Credentials?): HTTP 401: Login "
                "fehlgeschlagen für Benutzer ***\n");
      EXPECT_EQ(r.body.find(kPass), std::string::npos);
      EXPECT_EQ(r.body.find(kUser), std::string::npos);
    }
  }
}

// Scrapes, sends a known set of requests, scrapes again and compares the whole map of differences.
// A counter that moves without being expected fails the test just as one that does not move.
TEST(Metrics, CountersMoveByExactlyWhatTheRequestsDid) {
  subdms::SubstituteDms dms(dmsOptions());
  Viewer viewer(dms.hostPort());
  ASSERT_TRUE(viewer.ready()) << viewer.process.stderrText();

  const Samples start = scrape(viewer);
  EXPECT_EQ(viewer::kVersion, TARVIK_VERSION);
  EXPECT_EQ(start.at("tarvik_viewer_build_info{version=\"" TARVIK_VERSION "\",revision=\"" +
                     std::string(viewer::kRevision) + "\"}"),
            1);
  // The counter is already exported with 0 before the first page; if it appeared only with its
  // first event, at() would throw here.
  EXPECT_EQ(start.at("tarvik_viewer_pages_total{outcome=\"image\"}"), 0);

  // Five pages: two with an image, one without a hit, one without
  // criteria, one with an attribute the DMS does not know.
  for (const std::string target :
       {kImageQuery, "/Tarvik?Erp+BelegNr=RE002", "/?Erp+BelegNr=XX", "/", "/?Farbe=rot"}) {
    EXPECT_EQ(viewer.get(target).status, 200) << target;
  }
  // Five /thumb answers: three images, one without doc, one missing page.
  for (const std::string target : {"/thumb?doc=1001", "/thumb?doc=1001&page=2", "/thumb?doc=1002",
                                   "/thumb", "/thumb?doc=1001&page=9"}) {
    // The status is not checked here; the counters by status in want cover it.
    viewer.get(target);
  }
  const Samples afterRequests = scrape(viewer);
  // Three pages reach a search: RE001, RE002 and XX. The page without criteria asks for nothing,
  // and the unknown attribute is caught with the attribute list, which is fetched once for all
  // pages. The 5 page images are 2 for pages and 3 for /thumb; page 9 gives the 4xx, and /thumb
  // without doc never reaches the DMS.
  const Samples want = {
      {"tarvik_viewer_pages_total{outcome=\"image\"}", 2},
      {"tarvik_viewer_pages_total{outcome=\"no_hit\"}", 1},
      {"tarvik_viewer_pages_total{outcome=\"no_criteria\"}", 1},
      {"tarvik_viewer_pages_total{outcome=\"error\"}", 1},
      {"tarvik_viewer_page_duration_seconds_count", 5},
      {"tarvik_viewer_page_duration_seconds_bucket{le=\"+Inf\"}", 5},
      {"tarvik_viewer_thumb_answers_total{status=\"200\"}", 3},
      {"tarvik_viewer_thumb_answers_total{status=\"400\"}", 1},
      {"tarvik_viewer_thumb_answers_total{status=\"404\"}", 1},
      {"tarvik_viewer_thumb_duration_seconds_count", 5},
      {"tarvik_viewer_thumb_duration_seconds_bucket{le=\"+Inf\"}", 5},
      {exchanges("login", "2xx"), 1},
      {exchanges("attribute_list", "2xx"), 1},
      {exchanges("search", "2xx"), 3},
      {exchanges("page_image", "2xx"), 5},
      {exchanges("page_image", "4xx"), 1},
      {"tarvik_viewer_dms_logins_total", 1},
  };
  // The sums and the finite buckets depend on the times taken: checked for
  // consistency here and left out of the exact comparison.
  for (const std::string histogram :
       {"tarvik_viewer_page_duration_seconds", "tarvik_viewer_thumb_duration_seconds"}) {
    EXPECT_GT(afterRequests.at(histogram + "_sum"), 0) << histogram;
    double below = 0;
    // Buckets are cumulative, each one including all smaller ones, so the counts must not fall
    // from one limit to the next. The limits are text because they are part of the sample's name.
    for (const std::string le : {"0.005", "0.05", "0.5", "5", "120", "+Inf"}) {
      const double count = afterRequests.at(histogram + "_bucket{le=\"" + le + "\"}");
      EXPECT_LE(below, count) << histogram << " le=" << le;
      below = count;
    }
  }
  EXPECT_EQ(exactOnes(moved(start, afterRequests)), want);

  // One request at a time: each event loop (one per core) keeps at most one
  // DMS connection alive, idle between the requests.
  const auto dmsConnections = [&] {
    // Both gauges come from one scrape, so that open and idle belong to the same moment.
    const Samples now = scrape(viewer);
    return std::pair{now.at("tarvik_viewer_dms_connections{state=\"open\"}"),
                     now.at("tarvik_viewer_dms_connections{state=\"idle\"}")};
  };
  // hardware_concurrency() may return 0 when the number is unknown, hence the floor of 1. With 8
  // cores, 1 to 8 open connections are accepted.
  const double loops = std::max(1u, std::thread::hardware_concurrency());
  const bool allIdle = waitFor(
      [&] {
        const auto [open, idle] = dmsConnections();
        return open >= 1 && open <= loops && idle == open;
      },
      5s);
  // The scrapes in the message run only when the check fails, so they show the state after the
  // wait and not the one that was judged.
  EXPECT_TRUE(allIdle) << "open " << dmsConnections().first << ", idle " << dmsConnections().second;

  // A session the DMS forgot: 401, a new login, the call again.
  dms.revokeSessions();
  EXPECT_EQ(viewer.get("/thumb?doc=1003").status, 200);
  // One browser request makes three exchanges: the page image is refused (4xx), the login
  // succeeds, the page image is fetched (2xx). The browser sees a single answer with 200, and the
  // login counts both as a login and as a relogin.
  const Samples wantRelogin = {
      {"tarvik_viewer_thumb_answers_total{status=\"200\"}", 1},
      {"tarvik_viewer_thumb_duration_seconds_count", 1},
      {"tarvik_viewer_thumb_duration_seconds_bucket{le=\"+Inf\"}", 1},
      {exchanges("page_image", "4xx"), 1},
      {exchanges("page_image", "2xx"), 1},
      {exchanges("login", "2xx"), 1},
      {"tarvik_viewer_dms_logins_total", 1},
      {"tarvik_viewer_dms_relogins_total", 1},
  };
  // Measured from afterRequests, so the requests before it drop out; the scrapes in between do not
  // move any of the compared samples.
  EXPECT_EQ(exactOnes(moved(afterRequests, scrape(viewer))), wantRelogin);

  // Browser connections: the ones held open, once the test's earlier
  // connections have been closed on the viewer's side too.
  RawConnection first(viewer.process.port());
  RawConnection second(viewer.process.port());
  ASSERT_TRUE(first.connected() && second.connected());
  // The figure has to reach exactly 2, so the connection that carries the scrape to the admin
  // listener is not part of it.
  const bool counted =
      waitFor([&] { return scrape(viewer).at("tarvik_viewer_browser_connections") == 2; }, 5s);
  EXPECT_TRUE(counted);
}

// A unix datagram socket in the place of systemd's notification socket.
class NotifySocket {
 public:
  // The path must fit into sun_path with its closing zero byte, which the zeroed struct supplies.
  // A longer path would be cut, and the socket would then be bound to another name than path()
  // returns.
  NotifySocket() : path_(dir_.path() / "notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.string().copy(address.sun_path, sizeof address.sun_path - 1);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  ~NotifySocket() { ::close(fd_); }
  std::string path() const { return path_.string(); }

  // The next message, or "" after timeout.
  std::string next(std::chrono::milliseconds timeout = 5s) {
    // Splits milliseconds into seconds and microseconds: 1500 ms become 1 s and 500000 us. A
    // timeout of 0 would mean no limit at all for this option, and recv would wait forever.
    timeval limit{static_cast<time_t>(timeout.count() / 1000),
                  static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Each recv takes one whole datagram, so messages never run together; whatever goes beyond 512
    // bytes is lost.
    char message[512];
    const ssize_t n = ::recv(fd_, message, sizeof message, 0);
    return n > 0 ? std::string(message, static_cast<size_t>(n)) : "";
  }

 private:
  // Must stay declared before path_, whose initial value is built from it.
  TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

// The process figures as Prometheus clients name them, read anew at each
// scrape: descriptors follow the connections that are open, the rest are
// plausible for this process.
TEST(Metrics, ProcessFiguresAreExportedAndFollowTheProcess) {
  subdms::SubstituteDms dms(dmsOptions());
  Viewer viewer(dms.hostPort());
  ASSERT_TRUE(viewer.ready()) << viewer.process.stderrText();
  ASSERT_EQ(viewer.get(kImageQuery).status, 200);

  const Samples before = scrape(viewer);
  // Checked by name first, since the at() calls further down throw for a missing figure without
  // saying which one it was.
  for (const char* name :
       {"process_resident_memory_bytes", "process_virtual_memory_bytes", "process_open_fds",
        "process_max_fds", "process_cpu_seconds_total", "process_start_time_seconds"}) {
    EXPECT_TRUE(before.contains(name)) << name;
  }
  constexpr int kConnections = 100;
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < kConnections; ++i) {
    open.push_back(std::make_unique<RawConnection>(viewer.process.port()));
    ASSERT_TRUE(open.back()->connected());
  }
  // The viewer accepts them on its loops; one answered request each makes
  // sure every one of them has been taken.
  for (auto& connection : open) {
    connection->send(formatRequest("GET", "/thumb?doc=1001"));
    // The connection stays open after its answer, so all 100 are held at the next scrape.
    ASSERT_EQ(readResponse(*connection).status, 200);
  }
  const Samples during = scrape(viewer);
  // Each held connection costs the viewer one descriptor: from 30 before, it must show at least
  // 130. More is allowed, as connections to the DMS may have been added.
  EXPECT_GE(during.at("process_open_fds") - before.at("process_open_fds"), kConnections);
  EXPECT_GE(during.at("process_cpu_seconds_total"), before.at("process_cpu_seconds_total"));
  EXPECT_GT(during.at("process_max_fds"), during.at("process_open_fds"));
  EXPECT_GT(during.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(during.at("process_virtual_memory_bytes"), during.at("process_resident_memory_bytes"));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The start time is compared with this machine's clock, with 1 s of room for rounding. The
  // viewer was started by this test, so it cannot be older than the 120 s below.
  EXPECT_LE(during.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(during.at("process_start_time_seconds"), now - 120);

  open.clear();
  // More than 50 of the descriptors must come back: from 130 the figure has to fall below 80. Not
  // all 100 are demanded, because other descriptors may come and go meanwhile.
  EXPECT_TRUE(waitFor(
      [&] { return scrape(viewer).at("process_open_fds") < during.at("process_open_fds") - 50; },
      5s))
      << "the descriptors of closed connections are given back";
}

TEST(ConnectionLimits, CloseSilentClientsButWaitForTheDmsAndAreCountedAndLogged) {
  subdms::SubstituteDms dms(dmsOptions());
  Viewer viewer(
      dms.hostPort(),
      {{"TARVIK_IDLESECONDS", "1"}, {"TARVIK_HEADERSECONDS", "1"}, {"TARVIK_SENDSECONDS", " 1 "}});
  ASSERT_TRUE(viewer.ready()) << viewer.process.stderrText();
  // Gives the usual answer 2.5 s late, longer than each of the 1 s limits, so a limit that also
  // ran while the viewer waits for the DMS would cut the request.
  dms.setHandler(Route::Thumbnail, [&dms](const subdms::Recorded& request) {
    subdms::Answer slow = dms.builtin(request);
    slow.delay = 2500ms;
    return slow;
  });

  // Sends nothing and so runs into the idle limit. The other connection sends a request line but
  // never the blank line that ends the header, and so runs into the header limit.
  RawConnection silent(viewer.process.port());
  RawConnection dripping(viewer.process.port());
  ASSERT_TRUE(dripping.send("GET /thumb?doc=1001 HTTP/1.1\r\n"));
  // Longer than every limit, and still answered.
  const HttpResponse slow = viewer.get("/thumb?doc=1001");
  EXPECT_EQ(slow.status, 200) << slow.error;
  // Both limits ran out during the slow answer above. The silent client is closed without a word,
  // while the one with a begun request is told 408.
  EXPECT_TRUE(silent.readUntilClosed(3s));
  EXPECT_EQ(readResponse(dripping).status, 408);

  // The first line comes at once; the two closes may fall into one line or
  // two, a minute apart.
  const auto line = viewer.process.waitForLine("wegen Zeitlimit", 5s);
  ASSERT_TRUE(line) << viewer.process.stderrText();
  static const std::regex counts(
      ".*Browser-Verbindungen wegen Zeitlimit geschlossen: [01] ohne Anfrage \\(idleseconds\\), "
      "[01] mit unvollständiger Anfrage \\(headerseconds\\), 0 beim Senden \\(sendseconds\\)");
  EXPECT_TRUE(std::regex_match(*line, counts)) << *line;
  // Unlike the log, the counters hold both closes in any case, so the exact numbers are checked
  // here.
  const Samples samples = scrape(viewer);
  EXPECT_EQ(samples.at("tarvik_viewer_browser_connections_closed_total{limit=\"idle\"}"), 1);
  EXPECT_EQ(samples.at("tarvik_viewer_browser_connections_closed_total{limit=\"header\"}"), 1);
  EXPECT_EQ(samples.at("tarvik_viewer_browser_connections_closed_total{limit=\"send\"}"), 0);
}

// One request is held at the DMS and one connection is idle when the signal comes. The first must
// be answered in full, the second closed, and the exit status is 0 because nothing was cut.
TEST(Stop, SigtermLetsARequestHeldByTheDmsFinishAndExits0) {
  subdms::SubstituteDms dms(dmsOptions());
  // Must exist before the viewer starts, because the viewer is given its path and reports READY=1
  // there.
  NotifySocket notify;
  Viewer viewer(dms.hostPort(), {{"NOTIFY_SOCKET", notify.path()}});
  ASSERT_TRUE(viewer.ready()) << viewer.process.stderrText();
  EXPECT_EQ(notify.next(), "READY=1");

  const HttpResponse direct = viewer.get("/thumb?doc=1001");
  ASSERT_EQ(direct.status, 200);
  RawConnection idle(viewer.process.port());  // a keep-alive connection between requests
  ASSERT_TRUE(idle.send(formatRequest("GET", "/")));
  ASSERT_EQ(readResponse(idle).status, 200);

  // Builds the regular answer from the request just recorded, so the delayed one has the same body
  // as direct and the two can be compared later.
  subdms::Answer slow = dms.builtin(dms.requests(Route::Thumbnail).front());
  slow.delay = 1500ms;
  dms.enqueue(Route::Thumbnail, slow);
  PendingRequest held(viewer.process.port(), "/thumb?doc=1001");
  // The count is 2 with the direct request and the held one. Without this wait the signal could
  // arrive before the viewer has passed the request on, and there would be nothing to drain.
  ASSERT_TRUE(waitFor([&] { return dms.count(Route::Thumbnail) == 2; }, 5s));

  ::kill(viewer.process.pid(), SIGTERM);
  EXPECT_EQ(notify.next(), "STOPPING=1");
  // The idle connection is closed, new ones are refused.
  EXPECT_TRUE(idle.readUntilClosed(2s));
  // Each try opens a new connection and drops it at once; the wait is needed because the listener
  // closes a moment after the signal.
  EXPECT_TRUE(waitFor([&] { return !RawConnection(viewer.process.port()).connected(); }, 2s));

  // Waits for the reader thread, so the checks below see the finished answer.
  const HttpResponse& answer = held.response();
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(answer.body, direct.body);
  EXPECT_EQ(answer.header("Connection"), "close");
  EXPECT_EQ(viewer.process.waitExit(5s), 0);
  const std::string log = viewer.process.stderrText();
  // Only the held request counts: the idle connection is not in the number. No drain time is set
  // here, so the 10 s are the viewer's default.
  EXPECT_NE(log.find("Beende nach SIGTERM: keine neuen Verbindungen, warte auf 1 Anfrage "
                     "(höchstens 10 s)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Beendet: alle Anfragen beantwortet, nach "), std::string::npos) << log;
}

// Both cases hold two searches at the DMS and differ in what ends the wait: a drain time of 1 s,
// or a second signal under the default drain time.
TEST(Stop, CutsWhatIsLeftAfterTheDrainTimeOrASecondSignalAndExits1) {
  struct Case {
    std::string name;
    Env settings;
    bool secondSignal;
    std::string endLine;
  };
  const Case cases[] = {
      {"drain time",
       {{"TARVIK_DRAINSECONDS", "1"}},
       false,
       "Beendet: 2 Anfragen abgebrochen nach 1 s (drainseconds)"},
      {"second signal", {}, true, "Beendet: 2 Anfragen abgebrochen beim zweiten SIGINT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    subdms::SubstituteDms dms(dmsOptions());
    Viewer viewer(dms.hostPort(), c.settings);
    ASSERT_TRUE(viewer.ready()) << viewer.process.stderrText();
    subdms::Answer never;
    // Longer than any wait in this test, so the DMS never answers in time. One answer is queued
    // for each of the two searches.
    never.delay = 20s;
    dms.enqueue(Route::SearchDocuments, never);
    dms.enqueue(Route::SearchDocuments, never);
    PendingRequest first(viewer.process.port(), kImageQuery);
    PendingRequest second(viewer.process.port(), kImageQuery);
    // Both searches must have reached the DMS before the signal, or the number 2 in the expected
    // last line would not be certain.
    ASSERT_TRUE(waitFor([&] { return dms.count(Route::SearchDocuments) == 2; }, 5s));

    const auto signalled = std::chrono::steady_clock::now();
    ::kill(viewer.process.pid(), SIGTERM);
    if (c.secondSignal) {
      // The first signal has to be handled before the second is sent. Two different signals
      // pending together may be delivered in either order, and SIGINT could then be taken as the
      // first.
      ASSERT_TRUE(viewer.process.waitForLine("Beende nach SIGTERM"));
      ::kill(viewer.process.pid(), SIGINT);
    }
    EXPECT_EQ(viewer.process.waitExit(5s), 1);
    // Well under the default drain time of 10 s and the DMS's delay of 20 s, so the viewer was
    // ended by the cause under test.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
    EXPECT_TRUE(viewer.process.waitForLine(c.endLine)) << viewer.process.stderrText();
    for (PendingRequest* cut : {&first, &second}) {
      // Status 0 means that no answer arrived: the connection is cut without even an error page.
      EXPECT_EQ(cut->response().status, 0);
      EXPECT_EQ(cut->response().error, "connection closed without an answer");
    }
  }
}

// The check program, run to its end.
RunResult runCheck(const std::vector<std::string>& args, Env env) {
  // Names that the caller has set are kept; merge adds only the missing ones.
  env.merge(sanitizerEnv());
  return runProgram(TARVIK_CHECK_BINARY, args, env, {}, 20s);
}

// A line feed at the end adds no empty line, so the size is the number of lines printed. Empty
// text gives an empty list, which is why the callers check the size before they use back() or an
// index.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The check program prints one line for each step, in the order login, attribute list, search,
// page image.
TEST(CheckProgram, PassesEveryStepAgainstTheDemoDms) {
  subdms::SubstituteDms dms(dmsOptions());
  const Env env = {{"TARVIK_USER", kUser}, {"TARVIK_PASS", kPass}, {"TARVIK_APIKEY", kAPIKey}};
  const RunResult run = runCheck({"-host", dms.hostPort(), "-query", "Erp+BelegNr=RE001"}, env);
  EXPECT_EQ(run.exitStatus, 0) << run.stdoutText << run.stderrText;
  const std::vector<std::string> lines = linesOf(run.stdoutText);
  ASSERT_EQ(lines.size(), 4u) << run.stdoutText;
  const std::string base = "http://" + dms.hostPort() + "/api/";
  const std::vector<std::string> starts = {
      "✓ Anmeldung bei " + base + ", Archiv 1 (",
      "✓ Merkmalsliste: 6 Merkmale (",
      "✓ Suche \"Erp BelegNr=RE001\": 1 Treffer, erster docId=1001 (",
      "✓ Seitenbild docId=1001 Seite 1: ",
  };
  // Only the start and the end of a line are compared, because the milliseconds between them
  // differ from run to run.
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(starts[i])) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(" ms)")) << lines[i];
  }
  EXPECT_NE(lines[3].find("Bytes, image/png ("), std::string::npos) << lines[3];
  EXPECT_EQ(dms.count(Route::Thumbnail), 1u);
}

// The program stops at the first step that fails, so its last line names that step and the number
// of lines shows how far it came.
TEST(CheckProgram, FailsAtTheFirstBrokenStepWithoutShowingCredentials) {
  subdms::SubstituteDms dms(dmsOptions());
  struct Case {
    std::string name;
    Env env;
    std::vector<std::string> args;
    std::string lastLine;  // its start
    std::string error;     // its end
    // 1 when the settings or the login fail, 3 when login and attribute list pass and the search
    // fails.
    size_t lines;
  };
  // Differs from kPass, so the search of the output below covers both the password that is refused
  // and the one that is right.
  const std::string wrongPass = "Falsch-9z8y";
  const Case cases[] = {
      {"wrong password",
       {{"TARVIK_USER", kUser}, {"TARVIK_PASS", wrongPass}, {"TARVIK_APIKEY", kAPIKey}},
       {"-host", dms.hostPort(), "-query", "Erp+BelegNr=RE001"},
       "✗ Anmeldung bei http://" + dms.hostPort() + "/api/, Archiv 1 (",
       " ms): Tarvik connect fehlgeschlagen (Login/Credentials?): HTTP 401: Login fehlgeschlagen "
       "für Benutzer ***",
       1},
      {"wrong password as a flag",
       {{"TARVIK_USER", kUser}, {"TARVIK_APIKEY", kAPIKey}},
       {"-host", dms.hostPort(), "-pass", wrongPass},
       "✗ Anmeldung bei ",
       "für Benutzer ***",
       1},
      {"no hit",
       {{"TARVIK_USER", kUser}, {"TARVIK_PASS", kPass}, {"TARVIK_APIKEY", kAPIKey}},
       {"-host", dms.hostPort(), "-query", "Erp+BelegNr=XX"},
       "✗ Suche \"Erp BelegNr=XX\" (",
       " ms): kein Beleg gefunden",
       3},
      {"unknown attribute",
       {{"TARVIK_USER", kUser}, {"TARVIK_PASS", kPass}, {"TARVIK_APIKEY", kAPIKey}},
       {"-host", dms.hostPort(), "-query", "Farbe=rot"},
       "✗ Suche \"Farbe=rot\" (",
       " ms): unbekanntes Klassifizierungsmerkmal \"Farbe\"",
       3},
      {"no API key",
       {{"TARVIK_PASS", kPass}},
       {"-host", dms.hostPort()},
       "✗ Einstellungen: apiKey fehlt",
       "TARVIK_APIKEY oder -apikey setzen",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = runCheck(c.args, c.env);
    EXPECT_EQ(run.exitStatus, 1) << run.stdoutText << run.stderrText;
    const std::vector<std::string> lines = linesOf(run.stdoutText);
    // Has to end the test on a mismatch, since back() on an empty list is undefined.
    ASSERT_EQ(lines.size(), c.lines) << run.stdoutText;
    EXPECT_TRUE(lines.back().starts_with(c.lastLine)) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(c.error)) << lines.back();
    for (const std::string& output : {run.stdoutText, run.stderrText}) {
      EXPECT_EQ(output.find(wrongPass), std::string::npos) << output;
      EXPECT_EQ(output.find(kPass), std::string::npos) << output;
      EXPECT_EQ(output.find(kAPIKey), std::string::npos) << output;
    }
  }
}

// A proxy URL with a login that fails in each way a proxy can: neither its
// password nor its user, in any form, reaches the page, a log line, /readyz
// or the check program; the failure itself does.
TEST(ProxyLogin, AFailingProxyShowsItsLoginNowhere) {
  // The proxy's password "Px@Geheim 9", percent-encoded in the URL.
  const std::string login = "pxuser:Px%40Geheim%209@";
  // The substitute DMS plays a proxy that wants another login. Its answer
  // quotes the login every way a proxy might.
  subdms::SubstituteDms proxy(dmsOptions());
  // Requests meant for a proxy, whether with a full URL or as CONNECT, match none of the DMS
  // routes and arrive here, so one handler serves both 407 cases.
  proxy.setHandler(Route::Other, [](const subdms::Recorded&) {
    subdms::Answer refused;
    refused.status = 407;
    refused.headers = {{"Proxy-Authenticate", "Basic realm=\"proxy\""}};
    // Holds the password decoded, percent-encoded as in the URL, and with a plus for the blank.
    // The expected reason shows three stars in place of each, and of the user.
    refused.body =
        "Anmeldung pxuser / Px@Geheim 9 abgelehnt (pxuser:Px%40Geheim%209, Px%40Geheim+9)";
    return refused;
  });
  // Nothing listens on this port, so a connection to it is refused at once.
  const std::string closedPort = std::to_string(freePort());
  struct Case {
    std::string name;
    Env env;
    std::string dmsHost;
    std::string reason;  // what the page, the log, /readyz and the check say
  };
  // The cases also vary how the proxy is set: variable names in upper and lower case, and in the
  // last one a value without a scheme. There the reason holds only the status, not the text of the
  // proxy's answer.
  const Case cases[] = {
      {"an https:// proxy, which the viewer does not speak",
       {{"TARVIK_PROTO", "https"}, {"HTTPS_PROXY", "https://" + login + "proxy.example:3128"}},
       "dms.example",
       R"(Proxy "https://***@proxy.example:3128": das Schema "https" wird nicht unterstützt)"},
      {"a proxy that refuses the connection",
       {{"http_proxy", "http://" + login + "127.0.0.1:" + closedPort}},
       "dms.example:8180",
       "Verbindung zu Proxy 127.0.0.1:" + closedPort + " fehlgeschlagen"},
      {"a proxy that answers a request 407",
       {{"HTTP_PROXY", "http://" + login + proxy.hostPort()}},
       "dms.example:8180",
       "HTTP 407: Anmeldung *** / *** abgelehnt (***:***, ***)"},
      {"a proxy that answers CONNECT 407",
       {{"TARVIK_PROTO", "https"}, {"https_proxy", login + proxy.hostPort()}},
       "dms.example",
       "Proxy verweigert den Tunnel zu dms.example:443: HTTP 407"},
  };
  // Encoding changes only the at sign and the blank of the password, so the part between them
  // finds it in every spelling. The viewer's own password has that word in lower case and does not
  // match.
  const auto expectNoLogin = [](const std::string& where, const std::string& text) {
    for (const std::string secret : {"Geheim", "pxuser"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << where << ": " << text;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Viewer viewer(c.dmsHost, c.env);
    ASSERT_TRUE(viewer.ready()) << viewer.process.stderrText();

    const HttpResponse page = viewer.get(kImageQuery);
    EXPECT_EQ(page.status, 200) << page.error;
    EXPECT_NE(page.body.find("Fehler: "), std::string::npos) << page.body;
    // The page shows the reason as HTML, so its quotation marks are escaped; the log, /readyz and
    // the check program print it as it is.
    EXPECT_NE(page.body.find(base::escapeHTML(c.reason)), std::string::npos) << page.body;
    expectNoLogin("page", page.body);

    EXPECT_EQ(viewer.get("/thumb?doc=1001").status, 404);
    // The viewer is still running and writes its log on its own time, so the line is awaited
    // before the log is read as a whole.
    ASSERT_TRUE(viewer.process.waitForLine("Thumbnail docId=1001 page=1: ")) << "no /thumb line";
    const std::vector<std::string> lines = viewer.process.stderrLines();
    // Also guards the fixed indexes below, and shows that each failed request left exactly one
    // line.
    ASSERT_EQ(lines.size(), 4u) << viewer.process.stderrText();  // start, admin, search, /thumb
    EXPECT_NE(lines[2].find(c.reason), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find(c.reason), std::string::npos) << lines[3];
    expectNoLogin("log", viewer.process.stderrText());

    const HttpResponse ready = viewer.admin("/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_NE(ready.body.find(c.reason), std::string::npos) << ready.body;
    expectNoLogin("/readyz", ready.body);

    // A copy with the same proxy settings, so the check program meets the same failure as the
    // viewer.
    Env checkEnv = c.env;
    // Without these the check would stop at its settings and never get to the proxy.
    checkEnv.insert({{"TARVIK_USER", kUser}, {"TARVIK_PASS", kPass}, {"TARVIK_APIKEY", kAPIKey}});
    const RunResult check = runCheck({"-host", c.dmsHost}, checkEnv);
    EXPECT_EQ(check.exitStatus, 1) << check.stdoutText << check.stderrText;
    EXPECT_NE(check.stdoutText.find(c.reason), std::string::npos) << check.stdoutText;
    expectNoLogin("check", check.stdoutText + check.stderrText);
  }
}

TEST(CheckProgram, TellsItsVersionAndListsItsFlags) {
  const RunResult version = runCheck({"--version"}, {});
  EXPECT_EQ(version.exitStatus, 0);
  // Empty when the build knows no revision; the version line then ends after the number, without
  // parentheses.
  const std::string revision(viewer::kRevision);
  EXPECT_EQ(version.stdoutText, "tarvik-viewer-check " TARVIK_VERSION +
                                    (revision.empty() ? "" : " (" + revision + ")") + "\n");

  const RunResult help = runCheck({"-h"}, {});
  // Help that was asked for is a success, though its text goes to stderr.
  EXPECT_EQ(help.exitStatus, 0);
  for (const std::string flag :
       {"  -query string\n", "  -version\n", "  -apikey string\n", "  -config string\n"}) {
    EXPECT_NE(help.stderrText.find(flag), std::string::npos) << help.stderrText;
  }
  // A wrong flag exits with 2, so a caller can tell it from a failed check, which exits with 1.
  // Message and status are those of Go's flag package.
  const RunResult wrong = runCheck({"-queri=x"}, {});
  EXPECT_EQ(wrong.exitStatus, 2);
  EXPECT_TRUE(wrong.stderrText.starts_with("flag provided but not defined: -queri\n"));
}

}  // namespace
