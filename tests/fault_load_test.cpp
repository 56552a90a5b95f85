// The real viewer program under concurrent load while the substitute DMS
// misbehaves: sessions revoked (401), 500s, connections dropped without an
// answer, slow answers, truncated and gzip-corrupt bodies, huge bodies, and
// error texts that quote the credentials. Every answer must still be what
// the viewer promises (a page with status 200, or the /thumb statuses), the
// process must neither crash nor hang, logins must stay within the one
// re-login per 401, memory must come back after the load, and no page or
// log line may show a credential in any form.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/html.h"
#include "base/query.h"
#include "base/text.h"
#include "testing/substitute_dms.h"
#include "tests/support/http_client.h"
#include "tests/support/raw_socket.h"
#include "tests/support/viewer_process.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using subdms::Route;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// RSS says nothing under a sanitizer's allocator, and everything runs
// several times slower: shorter phases, smaller huge answers, and a hang
// is what takes longer than a minute.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr std::chrono::seconds kPhase = kSanitized ? 4s : 8s;
constexpr std::chrono::seconds kHang = kSanitized ? 60s : 10s;

constexpr char kUser[] = "anna.fault";
constexpr char kPass[] = "Geh3im!&x y";
constexpr char kAPIKey[] = "key-F4ULT-9";

const std::string kPage1 = std::string("\x89PNG\r\n\x1a\n", 8) + "doc 1001 page 1";
const std::string kPage2 = std::string("\x89PNG\r\n\x1a\n", 8) + "doc 1001 page 2";
const std::string kPageOther = std::string("\x89PNG\r\n\x1a\n", 8) + "another page";
constexpr size_t kHugeImage = (kSanitized ? 2u : 8u) << 20;

subdms::Options dmsOptions() {
  subdms::Options options;
  options.data.attributes = {{"ERP_BELEGNR", "Erp BelegNr"}, {"LIEFERANT", "Lieferant"}};
  options.data.documents = {
      {1001, {{"ERP_BELEGNR", "RE001"}, {"LIEFERANT", "Acme"}}, {{kPage1}, {kPage2}}},
      {1002, {{"ERP_BELEGNR", "RE002"}, {"LIEFERANT", "Acme"}}, {{kPageOther}}},
      {1003, {{"ERP_BELEGNR", "RE003"}, {"LIEFERANT", "Beta"}}, {{kPageOther}}},
  };
  options.credentials.user = kUser;
  options.credentials.pass = kPass;
  options.credentials.apiKey = kAPIKey;
  return options;
}

// Every form in which a credential could be shown: as configured, escaped
// for a query, escaped for HTML, both, and inside a quoted text.
std::vector<std::string> formsOf(const std::string& secret) {
  const std::string escaped = base::queryEscape(secret);
  const std::string quoted = base::quote(secret);
  return {secret, escaped, base::escapeHTML(secret), base::escapeHTML(escaped),
          quoted.substr(1, quoted.size() - 2)};
}

// The credential forms found in text, or "".
std::string secretIn(std::string_view text, bool userAllowed = false) {
  for (const char* secret : {kUser, kPass, kAPIKey}) {
    if (userAllowed && secret == kUser) continue;
    for (const auto& form : formsOf(secret)) {
      if (text.find(form) != std::string_view::npos) return form;
    }
  }
  return "";
}

// What the substitute DMS does wrong, as shares of the calls of a route.
struct FaultPlan {
  double revoke = 0;       // every session revoked: this call and all in flight get 401
  double status500 = 0;    // 500 with a short text
  double echoSecrets = 0;  // 500 whose text quotes the credentials, plain and escaped
  double drop = 0;         // connection closed without an answer
  double slow = 0;         // the right answer, 300 ms late
  double truncated = 0;    // the right answer, cut off after half its body
  double corruptGzip = 0;  // the right answer, gzip-encoded and damaged
  double huge = 0;         // page images only: 8 MB instead of the page
};

enum class Fault { None, Revoke, Status500, Echo, Drop, Slow, Truncated, CorruptGzip, Huge };

// Answers the DMS's calls with faults drawn from a seeded generator, and
// records every answer's route and status in order of arrival.
class FaultInjector {
 public:
  explicit FaultInjector(subdms::SubstituteDms& dms) : dms_(dms) {
    for (Route route :
         {Route::Login, Route::ClassifyAttributes, Route::SearchDocuments, Route::Thumbnail}) {
      dms_.setHandler(route, [this](const subdms::Recorded& r) { return answer(r); });
    }
  }

  // Faults for every route but the login, and for the login.
  void setPlan(FaultPlan calls, FaultPlan login = {}) {
    std::lock_guard lock(mu_);
    calls_ = calls;
    login_ = login;
  }

  struct Seen {
    Route route;
    int status;  // 0: dropped
  };
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  // Answers with status 401 to calls other than the login (each allows
  // one re-login).
  size_t unauthorizedCalls() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& s : seen_) n += s.route != Route::Login && s.status == 401 ? 1 : 0;
    return n;
  }
  size_t count(Route route) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& s : seen_) n += s.route == route ? 1 : 0;
    return n;
  }

 private:
  Fault draw(Route route) {
    const FaultPlan& plan = route == Route::Login ? login_ : calls_;
    double x = std::uniform_real_distribution<double>(0, 1)(rng_);
    const std::pair<double, Fault> shares[] = {
        {plan.revoke, Fault::Revoke},
        {plan.status500, Fault::Status500},
        {plan.echoSecrets, Fault::Echo},
        {plan.drop, Fault::Drop},
        {plan.slow, Fault::Slow},
        {plan.truncated, Fault::Truncated},
        {plan.corruptGzip, Fault::CorruptGzip},
        {route == Route::Thumbnail ? plan.huge : 0, Fault::Huge},
    };
    for (const auto& [share, fault] : shares) {
      if (x < share) return fault;
      x -= share;
    }
    return Fault::None;
  }

  subdms::Answer answer(const subdms::Recorded& r) {
    Fault fault;
    {
      std::lock_guard lock(mu_);
      fault = draw(r.route);
    }
    if (fault == Fault::Revoke) dms_.revokeSessions();
    subdms::Answer a = dms_.builtin(r);
    switch (fault) {
      case Fault::Status500:
        a = {.status = 500, .body = "interner Fehler"};
        break;
      case Fault::Echo:
        a = {.status = 500,
             .body =
                 std::string("Fehler für user=") + kUser + " pass=" + kPass + " apiKey=" + kAPIKey +
                 " in connect/1?" +
                 base::encodeQuery({{"apiKey", {kAPIKey}}, {"pass", {kPass}}, {"user", {kUser}}})};
        break;
      case Fault::Drop:
        a.drop = true;
        break;
      case Fault::Slow:
        a.delay = 300ms;
        break;
      case Fault::Truncated:
        if (a.body.size() > 1) a.truncateAfter = a.body.size() / 2;
        break;
      case Fault::CorruptGzip:
        a.gzip = true;
        a.corruptGzip = true;
        break;
      case Fault::Huge:
        if (a.status == 200) a.body = kPage1 + std::string(kHugeImage, 'h');
        break;
      case Fault::Revoke:
      case Fault::None:
        break;
    }
    std::lock_guard lock(mu_);
    seen_.push_back({r.route, a.drop ? 0 : a.status});
    return a;
  }

  subdms::SubstituteDms& dms_;
  mutable std::mutex mu_;  // guards everything below
  std::mt19937 rng_{20240611};
  FaultPlan calls_, login_;
  std::vector<Seen> seen_;
};

// One kind of request the load sends, and what its answer may be.
struct Target {
  std::string path;
  std::function<std::string(const HttpResponse&)> check;  // "" when the answer is right
};

std::string pageProblem(const HttpResponse& r, int64_t firstHit) {
  if (r.status != 200) return "status " + std::to_string(r.status) + " " + r.error;
  if (r.header("Content-Type") != "text/html; charset=utf-8") return "not a page";
  if (!r.body.ends_with("</body></html>")) return "page cut short";
  if (r.body.find("<div id=\"view\"") != std::string::npos) {
    if (r.body.find("data-doc=\"" + std::to_string(firstHit) + "\"") == std::string::npos)
      return "image page of the wrong document";
    if (r.body.find("src=\"data:image/png;base64, ") == std::string::npos)
      return "image page without the page image";
    return "";
  }
  if (r.body.find("<p>Fehler: ") != std::string::npos ||
      r.body.find("<p>Fehler beim Laden des Thumbnails: ") != std::string::npos) {
    return "";
  }
  return "neither image nor error message";
}

std::string thumbProblem(const HttpResponse& r, const std::string& page) {
  if (r.status == 404) return r.body == "Seite nicht verfügbar\n" ? "" : "404 without its text";
  if (r.status != 200) return "status " + std::to_string(r.status) + " " + r.error;
  if (r.header("Content-Type") != "image/png") return "not an image";
  if (r.header("Cache-Control") != "private, max-age=300") return "no cache header";
  if (r.body != page && r.body.size() != kPage1.size() + kHugeImage) return "wrong image";
  return "";
}

std::vector<Target> targets() {
  return {
      {"/?Erp+BelegNr=RE001", [](const HttpResponse& r) { return pageProblem(r, 1001); }},
      {"/Tarvik?lieferant=Acme&height=600",
       [](const HttpResponse& r) { return pageProblem(r, 1001); }},
      {"/?LIEFERANT=Beta", [](const HttpResponse& r) { return pageProblem(r, 1003); }},
      {"/thumb?doc=1001&page=2", [](const HttpResponse& r) { return thumbProblem(r, kPage2); }},
      {"/thumb?doc=1002", [](const HttpResponse& r) { return thumbProblem(r, kPageOther); }},
      {"/thumb?doc=1001&page=9",
       [](const HttpResponse& r) {
         return r.status == 404 && r.body == "Seite nicht verfügbar\n" ? "" : "a missing page";
       }},
      {"/thumb?doc=0",
       [](const HttpResponse& r) {
         return r.status == 400 && r.body == "Parameter doc fehlt\n" ? "" : "a bad document id";
       }},
      {"/?page=2",
       [](const HttpResponse& r) {
         return r.status == 200 &&
                        r.body.find("Keine Suchkriterien angegeben.") != std::string::npos
                    ? ""
                    : "the page without criteria";
       }},
  };
}

struct LoadResult {
  size_t requests = 0;
  std::vector<std::string> problems;  // the first few
  size_t problemCount = 0;
  std::chrono::milliseconds slowest{0};
};

// threads clients send random requests of targets() for duration, each on
// a keep-alive connection of its own (a new one only after an answer that
// closes); every answer is checked, also for credentials.
LoadResult runLoad(uint16_t port, int threads, std::chrono::milliseconds duration) {
  const std::vector<Target> all = targets();
  std::mutex mu;
  LoadResult result;
  const auto end = Clock::now() + duration;
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t + 1));
      std::unique_ptr<RawConnection> conn;
      while (Clock::now() < end) {
        const Target& target = all[rng() % all.size()];
        if (!conn) conn = std::make_unique<RawConnection>(port);
        const auto start = Clock::now();
        HttpResponse r;
        if (conn->send(formatRequest("GET", target.path)))
          r = readResponse(*conn, false, kHang + 30s);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (r.status == 0 || r.header("Connection") == "close") conn.reset();
        std::string problem = target.check(r);
        if (const std::string secret = secretIn(r.body); !secret.empty()) {
          problem = "credential " + base::quote(secret) + " in the answer";
        }
        std::lock_guard lock(mu);
        ++result.requests;
        result.slowest = std::max(result.slowest, took);
        if (!problem.empty()) {
          ++result.problemCount;
          if (result.problems.size() < 5) result.problems.push_back(target.path + ": " + problem);
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  return result;
}

// Resident memory of pid in KiB, from /proc.
size_t residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

class FaultLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    viewer = std::make_unique<ViewerProcess>(
        ViewerOptions{.args = {"-host=" + dms.hostPort(), std::string("-user=") + kUser,
                               std::string("-pass=") + kPass, std::string("-apikey=") + kAPIKey},
                      .env = sanitizerEnv()});
    ASSERT_TRUE(viewer->ready()) << viewer->stderrText();
  }

  // The process still runs, and its log shows neither a credential (the
  // start line names the user, as it must) nor a sanitizer report.
  void checkProcessAndLog() {
    EXPECT_FALSE(viewer->waitExit(0ms).has_value()) << "the viewer ended";
    const auto lines = viewer->stderrLines();
    ASSERT_FALSE(lines.empty());
    for (size_t i = 0; i < lines.size(); ++i) {
      const bool startLine =
          i == 0 && lines[i].find("Tarvik Beleg-Viewer hört auf") != std::string::npos;
      EXPECT_EQ(secretIn(lines[i], startLine), "") << lines[i];
      for (const char* report : {"Sanitizer", "runtime error:", "http: panic"}) {
        EXPECT_EQ(lines[i].find(report), std::string::npos) << lines[i];
      }
    }
  }

  subdms::SubstituteDms dms{dmsOptions()};
  FaultInjector faults{dms};
  std::unique_ptr<ViewerProcess> viewer;
};

TEST_F(FaultLoad, EveryAnswerStaysRightWhileTheDmsMisbehaves) {
  constexpr int kThreads = 8;
  // Warm-up without faults: logged in, attribute lookup loaded, and one huge
  // image through, so that the baseline holds what the first requests leave.
  for (const auto& target : targets()) {
    const HttpResponse r = httpGet(viewer->port(), target.path);
    ASSERT_EQ(target.check(r), "") << target.path;
  }
  faults.setPlan({.huge = 1});
  ASSERT_EQ(httpGet(viewer->port(), "/thumb?doc=1002").body.size(), kPage1.size() + kHugeImage);
  faults.setPlan({});
  const size_t baselineKiB = residentKiB(viewer->pid());

  // Faults that must never cost a login: everything but 401.
  faults.clear();
  const FaultPlan noRevocation{.status500 = 0.06,
                               .echoSecrets = 0.04,
                               .drop = 0.06,
                               .slow = 0.05,
                               .truncated = 0.05,
                               .corruptGzip = 0.05,
                               .huge = 0.02};
  faults.setPlan(noRevocation);
  LoadResult quiet = runLoad(viewer->port(), kThreads, kPhase);
  EXPECT_EQ(quiet.problemCount, 0u) << testing::PrintToString(quiet.problems);
  EXPECT_EQ(faults.count(Route::Login), 0u) << "faults other than 401 never cost a login";
  EXPECT_LT(quiet.slowest, kHang);

  // With sessions revoked as well: one re-login per 401. A login that a call
  // makes because it finds the client logged out can only happen while a
  // re-login is under way (or before the first); in each such window each of
  // the other clients can make at most one, since its own success ends it.
  faults.clear();
  FaultPlan withRevocation = noRevocation;
  withRevocation.revoke = 0.08;
  faults.setPlan(withRevocation);
  LoadResult revoked = runLoad(viewer->port(), kThreads, kPhase);
  EXPECT_EQ(revoked.problemCount, 0u) << testing::PrintToString(revoked.problems);
  EXPECT_LT(revoked.slowest, kHang);
  const size_t unauthorized = faults.unauthorizedCalls();
  const size_t logins = faults.count(Route::Login);
  EXPECT_GT(unauthorized, 0u);
  EXPECT_GE(logins, 1u);
  EXPECT_LE(logins, unauthorized + (unauthorized + 1) * (kThreads - 1))
      << unauthorized << " answers 401";

  // Logins that fail as well, dropped or refused with the credentials quoted.
  faults.clear();
  faults.setPlan(withRevocation, {.echoSecrets = 0.2, .drop = 0.2, .slow = 0.1});
  LoadResult failingLogins = runLoad(viewer->port(), kThreads, kPhase / 2);
  EXPECT_EQ(failingLogins.problemCount, 0u) << testing::PrintToString(failingLogins.problems);
  EXPECT_LT(failingLogins.slowest, kHang);

  // After the load: the process serves as before, and its memory is back.
  faults.setPlan({});
  std::this_thread::sleep_for(500ms);
  for (const auto& target : targets()) {
    const HttpResponse r = httpGet(viewer->port(), target.path);
    EXPECT_EQ(target.check(r), "") << target.path;
  }
  // Freed memory goes back to the system once the DMS traffic has paused
  // for a second.
  size_t afterKiB = residentKiB(viewer->pid());
  for (int wait = 0; wait < 40 && afterKiB > baselineKiB + 4 * 1024; ++wait) {
    std::this_thread::sleep_for(100ms);
    afterKiB = residentKiB(viewer->pid());
  }
  std::printf(
      "load: %zu + %zu + %zu requests; %zu logins for %zu answers 401; RSS %zu KiB "
      "after warm-up, %zu KiB after the load\n",
      quiet.requests, revoked.requests, failingLogins.requests, logins, unauthorized, baselineKiB,
      afterKiB);
  if (!kSanitized) {
    // Margin: what the allocator may keep after giving back its free
    // memory (fragments between live blocks); a leak of each huge answer
    // (dozens of them went through) would be far above it.
    constexpr size_t kMarginKiB = 16 * 1024;
    EXPECT_LE(afterKiB, baselineKiB + kMarginKiB);
  }
  checkProcessAndLog();
}

// One client at a time: the DMS record shows exactly one login after every
// first 401 of a call, then the call once more, and none after a second 401.
TEST_F(FaultLoad, EachFirst401CostsExactlyOneRelogin) {
  ASSERT_EQ(httpGet(viewer->port(), "/thumb?doc=1002").status, 200);
  dms.clearRecord();
  // Every call drawn refused gets 401 without its session being revoked, so
  // that the repeat after the re-login is judged by its own draw.
  constexpr unsigned kSeed = 7;
  std::mutex drawsMu;  // the handler runs on the DMS's connection threads
  std::mt19937 draws(kSeed);
  dms.setHandler(Route::Thumbnail, [&](const subdms::Recorded& r) {
    std::unique_lock lock(drawsMu);
    const bool refuse = draws() % 3 == 0;
    lock.unlock();
    if (refuse) return subdms::Answer{.status = 401, .body = "abgelaufen"};
    return dms.builtin(r);
  });
  std::vector<int> statuses;
  for (int i = 0; i < 60; ++i) {
    statuses.push_back(httpGet(viewer->port(), "/thumb?doc=1002").status);
  }

  // Replay the draws over the record; a call right after a login is the
  // repeat of the call before that login.
  const std::vector<subdms::Recorded> record = dms.requests();
  std::mt19937 replay(kSeed);
  std::vector<int> wantStatuses;
  size_t logins = 0, wantLogins = 0;
  for (size_t i = 0; i < record.size(); ++i) {
    if (record[i].route == Route::Login) {
      ++logins;
      continue;
    }
    ASSERT_EQ(record[i].route, Route::Thumbnail) << i;
    const bool refused = replay() % 3 == 0;
    const bool isRepeat = i > 0 && record[i - 1].route == Route::Login;
    const bool followedByLogin = i + 1 < record.size() && record[i + 1].route == Route::Login;
    EXPECT_EQ(followedByLogin, refused && !isRepeat) << "call " << i;
    wantLogins += refused && !isRepeat ? 1 : 0;
    if (!refused) wantStatuses.push_back(200);
    if (refused && isRepeat) wantStatuses.push_back(404);
  }
  EXPECT_GT(wantLogins, 0u);
  EXPECT_EQ(logins, wantLogins);
  EXPECT_EQ(statuses, wantStatuses);
  dms.clearScripts();  // the handler refers to this test's draws
  checkProcessAndLog();
}

// Page images of a few hundred kilobytes stay in the heaps while requests
// keep coming (so that they are not faulted in afresh each time), and go
// back to the system once the DMS traffic has paused.
TEST(BusySpell, HeapMemoryGoesBackAfterAPause) {
  if (kSanitized) GTEST_SKIP() << "resident memory says nothing under a sanitizer's allocator";
  ::signal(SIGPIPE, SIG_IGN);
  constexpr size_t kImage = 400 << 10;
  subdms::Options options = dmsOptions();
  options.data.documents = {{7, {}, {{kPage1 + std::string(kImage, 'm')}}}};
  subdms::SubstituteDms dms(options);
  ViewerProcess viewer(
      {.args = {"-host=" + dms.hostPort(), std::string("-user=") + kUser,
                std::string("-pass=") + kPass, std::string("-apikey=") + kAPIKey}});
  ASSERT_TRUE(viewer.ready()) << viewer.stderrText();
  ASSERT_EQ(httpGet(viewer.port(), "/thumb?doc=7").body.size(), kPage1.size() + kImage);
  std::this_thread::sleep_for(2500ms);
  const size_t baselineKiB = residentKiB(viewer.pid());

  std::atomic<size_t> wrong = 0;
  std::atomic<size_t> peakKiB = 0;
  std::vector<std::thread> clients;
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        if (httpGet(viewer.port(), "/thumb?doc=7").body.size() != kPage1.size() + kImage) ++wrong;
        peakKiB = std::max<size_t>(peakKiB, residentKiB(viewer.pid()));
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong, 0u);

  size_t afterKiB = residentKiB(viewer.pid());
  for (int wait = 0; wait < 50 && afterKiB > baselineKiB + 4 * 1024; ++wait) {
    std::this_thread::sleep_for(100ms);
    afterKiB = residentKiB(viewer.pid());
  }
  std::printf("busy spell: RSS %zu KiB before, %zu KiB at the peak, %zu KiB after\n", baselineKiB,
              peakKiB.load(), afterKiB);
  EXPECT_LE(afterKiB, baselineKiB + 4 * 1024);
}

}  // namespace
