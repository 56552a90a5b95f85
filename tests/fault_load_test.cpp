// The real viewer program under concurrent load while the substitute DMS
// misbehaves: sessions revoked (401), 500s, connections dropped without an
// answer, slow answers, truncated and gzip-corrupt bodies, huge bodies, and
// error texts that quote the credentials. Every answer must still be what
// the viewer promises: the right page, or the error page whose text names
// the failed call and the injected fault (or the /thumb statuses); as many
// error answers as the injected faults make, and no more. The process must
// neither crash nor hang, the sessions revoked must cost no more logins than
// there were revocations, memory must come back after the load, and no page
// or log line may show a credential in any form.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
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
    std::string path;
    Fault fault;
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
  size_t count(Route route) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& s : seen_) n += s.route == route ? 1 : 0;
    return n;
  }
  size_t revocations() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& s : seen_) n += s.fault == Fault::Revoke ? 1 : 0;
    return n;
  }

  // How many calls (not logins) the faults made fail, among the calls to
  // paths that countsIn accepts. A 500 or a body cut or corrupt fails its
  // call for certain; a dropped connection only when the transport's one
  // repetition fails too, a 401 only when it answers the repetition after
  // the re-login.
  struct Failures {
    size_t certain = 0;
    size_t possible = 0;  // certain ones included
  };
  Failures failures(const std::function<bool(const std::string& path)>& countsIn) const {
    std::lock_guard lock(mu_);
    Failures f;
    for (const auto& s : seen_) {
      if (s.route == Route::Login || !countsIn(s.path)) continue;
      const bool certain = s.fault == Fault::Status500 || s.fault == Fault::Echo ||
                           s.fault == Fault::Truncated || s.fault == Fault::CorruptGzip;
      const bool possible = certain || s.fault == Fault::Drop || s.status == 401;
      f.certain += certain ? 1 : 0;
      f.possible += possible ? 1 : 0;
    }
    return f;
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
        if (a.body.size() > 1) {
          a.truncateAfter = a.body.size() / 2;
        } else {
          fault = Fault::None;  // nothing to cut
        }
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
    seen_.push_back({r.route, r.path, fault, a.drop ? 0 : a.status});
    return a;
  }

  subdms::SubstituteDms& dms_;
  mutable std::mutex mu_;  // guards everything below
  std::mt19937 rng_{20240611};
  FaultPlan calls_, login_;
  std::vector<Seen> seen_;
};

// What the DMS does wrong in one phase of the load.
struct Phase {
  FaultPlan calls;
  FaultPlan login{};
};

// A DMS call as the client names it in its errors.
struct DmsCall {
  std::string method;  // "POST"
  std::string path;    // below /api/, with the query
};

// The method as the transport's errors name it: "Post".
std::string opOf(const std::string& method) {
  return method.substr(0, 1) + base::toLower(method.substr(1));
}

// The text of the injected 500 that quotes the credentials, as the client
// passes it on: every credential masked.
constexpr char kEchoMasked[] =
    "Fehler für user=*** pass=*** apiKey=*** in connect/1?apiKey=***&pass=***&user=***";

// A body cut after half of it by the Truncated fault.
bool isHalfABody(const std::string& text) {
  static const std::regex cut("Verbindung beendet nach (\\d+) von (\\d+) Bytes des Inhalts");
  std::smatch m;
  return std::regex_match(text, m, cut) && std::stoul(m[1]) == std::stoul(m[2]) / 2;
}

// The error texts of a call that the faults of phase can make, as a page
// shows them (HTML-escaped): each names the call (or its login) and what
// went wrong. dmsURL: "http://host:port".
class FaultTexts {
 public:
  FaultTexts(const DmsCall& call, const Phase& phase, const std::string& dmsURL) {
    const std::string named = "Tarvik " + call.method + " " + call.path + ": ";
    add(phase.calls, named + "HTTP 500: ", "",
        opOf(call.method) + " " + base::quote(dmsURL + "/api/" + call.path));
    if (phase.calls.revoke > 0) {
      texts_.push_back(base::escapeHTML(
          named + "HTTP 401: Keine gültige Sitzung (nicht angemeldet oder abgelaufen)"));
    }
    cutBodies_ = phase.calls.truncated > 0;
    const std::string loginURL =
        dmsURL + "/api/connect/1?apiKey=%2A%2A%2A&pass=%2A%2A%2A&user=%2A%2A%2A";
    add(phase.login, "Tarvik connect fehlgeschlagen (Login/Credentials?): HTTP 500: ",
        "Tarvik connect: ", "Tarvik connect: Post " + base::quote(loginURL));
    cutLogins_ = phase.login.truncated > 0;
  }

  bool contains(const std::string& shown) const {
    if (std::ranges::find(texts_, shown) != texts_.end()) return true;
    const std::string_view login = "Tarvik connect: ";
    if (cutBodies_ && isHalfABody(shown)) return true;
    return cutLogins_ && shown.starts_with(login) && isHalfABody(shown.substr(login.size()));
  }

 private:
  // refused: how an answer of status 500 is reported; failed: how a body
  // that cannot be read is; sent: the op and URL that a lost answer names.
  void add(const FaultPlan& plan, const std::string& refused, const std::string& failed,
           const std::string& sent) {
    auto shown = [this](const std::string& text) { texts_.push_back(base::escapeHTML(text)); };
    if (plan.status500 > 0) shown(refused + "interner Fehler");
    if (plan.echoSecrets > 0) shown(refused + kEchoMasked);
    if (plan.drop > 0) shown(sent + ": Verbindung ohne Antwort geschlossen");
    if (plan.corruptGzip > 0) shown(failed + "fehlerhafte komprimierte Daten: invalid block type");
  }

  std::vector<std::string> texts_;
  bool cutBodies_ = false;
  bool cutLogins_ = false;
};

// How an answer was judged.
struct Verdict {
  std::string problem;       // "" when the answer is one the viewer may give
  bool faultReport = false;  // it reports a DMS call that failed
};

// A viewer page for a search whose first hit is firstHit, its page image
// asked with height: the image page, or the error page of a fault of the
// search or of the page image.
Verdict pageVerdict(const HttpResponse& r, int64_t firstHit, int height, const Phase& phase,
                    const std::string& dmsURL) {
  if (r.status != 200) return {"status " + std::to_string(r.status) + " " + r.error};
  if (r.header("Content-Type") != "text/html; charset=utf-8") return {"not a page"};
  if (!r.body.ends_with("</body></html>")) return {"page cut short"};
  if (r.body.find("<div id=\"view\"") != std::string::npos) {
    if (r.body.find("data-doc=\"" + std::to_string(firstHit) + "\"") == std::string::npos)
      return {"image page of the wrong document"};
    if (r.body.find("src=\"data:image/png;base64, ") == std::string::npos)
      return {"image page without the page image"};
    return {};
  }
  const size_t open = r.body.find("<p>");
  if (open == std::string::npos) return {"neither image nor error message"};
  const std::string message = r.body.substr(open + 3, r.body.find("</p>", open) - open - 3);
  const DmsCall search{"POST", "searchDocuments"};
  const DmsCall image{
      "GET", "thumbnail/" + std::to_string(firstHit) + "/page/1/height/" + std::to_string(height)};
  const std::pair<std::string, DmsCall> failures[] = {
      {"Fehler: ", search}, {"Fehler beim Laden des Thumbnails: ", image}};
  for (const auto& [lead, call] : failures) {
    if (!message.starts_with(lead)) continue;
    if (FaultTexts(call, phase, dmsURL).contains(message.substr(lead.size()))) return {"", true};
    return {"an error no injected fault makes: " + message};
  }
  return {"an unknown message: " + message};
}

// A page image from /thumb: the page, or, when its call failed, 404 with
// its text.
Verdict thumbVerdict(const HttpResponse& r, const std::string& page) {
  if (r.status == 404) {
    if (r.body != "Seite nicht verfügbar\n") return {"404 without its text"};
    return {"", true};
  }
  if (r.status != 200) return {"status " + std::to_string(r.status) + " " + r.error};
  if (r.header("Content-Type") != "image/png") return {"not an image"};
  if (r.header("Cache-Control") != "private, max-age=300") return {"no cache header"};
  if (r.body != page && r.body.size() != kPage1.size() + kHugeImage) return {"wrong image"};
  return {};
}

// One kind of request the load sends, and how its answer is judged.
struct Target {
  std::string path;
  std::function<Verdict(const HttpResponse&)> judge;
};

// A page of the document that does not have it: 404 from the DMS, which the
// faults of its call cannot be told from.
constexpr int kMissingPage = 9;

std::vector<Target> targets(const Phase& phase, const std::string& dmsURL) {
  auto page = [&phase, &dmsURL](int64_t firstHit, int height) {
    return [phase, dmsURL, firstHit, height](const HttpResponse& r) {
      return pageVerdict(r, firstHit, height, phase, dmsURL);
    };
  };
  return {
      {"/?Erp+BelegNr=RE001", page(1001, 1080)},
      {"/Tarvik?lieferant=Acme&height=600", page(1001, 600)},
      {"/?LIEFERANT=Beta", page(1003, 1080)},
      {"/thumb?doc=1001&page=2", [](const HttpResponse& r) { return thumbVerdict(r, kPage2); }},
      {"/thumb?doc=1002", [](const HttpResponse& r) { return thumbVerdict(r, kPageOther); }},
      {"/thumb?doc=1001&page=" + std::to_string(kMissingPage),
       [](const HttpResponse& r) {
         return Verdict{r.status == 404 && r.body == "Seite nicht verfügbar\n" ? ""
                                                                               : "a missing page"};
       }},
      {"/thumb?doc=0",
       [](const HttpResponse& r) {
         return Verdict{r.status == 400 && r.body == "Parameter doc fehlt\n" ? ""
                                                                             : "a bad document id"};
       }},
      {"/?page=2",
       [](const HttpResponse& r) {
         return Verdict{r.status == 200 &&
                                r.body.find("Keine Suchkriterien angegeben.") != std::string::npos
                            ? ""
                            : "the page without criteria"};
       }},
  };
}

// Whether the failure of a call to path shows in the answers: not for the
// missing page, whose answer is the same either way.
bool failureShows(const std::string& path) {
  return path.find("/page/" + std::to_string(kMissingPage) + "/") == std::string::npos;
}

struct LoadResult {
  size_t requests = 0;
  size_t faultReports = 0;            // answers that report a failed DMS call
  std::vector<std::string> problems;  // the first few
  size_t problemCount = 0;
  std::chrono::milliseconds slowest{0};
};

// threads clients send random requests of all for duration, each on a
// keep-alive connection of its own (a new one only after an answer that
// closes); every answer is judged, and checked for credentials.
LoadResult runLoad(uint16_t port, const std::vector<Target>& all, int threads,
                   std::chrono::milliseconds duration) {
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
        Verdict verdict = target.judge(r);
        if (const std::string secret = secretIn(r.body); !secret.empty()) {
          verdict.problem = "credential " + base::quote(secret) + " in the answer";
        }
        std::lock_guard lock(mu);
        ++result.requests;
        result.faultReports += verdict.faultReport ? 1 : 0;
        result.slowest = std::max(result.slowest, took);
        if (!verdict.problem.empty()) {
          ++result.problemCount;
          if (result.problems.size() < 5) {
            result.problems.push_back(target.path + ": " + verdict.problem);
          }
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
  // Every target answered as without faults: the right page, no error.
  auto expectAllRight = [this] {
    for (const auto& target : targets(Phase{}, dms.url())) {
      const Verdict verdict = target.judge(httpGet(viewer->port(), target.path));
      EXPECT_EQ(verdict.problem, "") << target.path;
      EXPECT_FALSE(verdict.faultReport) << target.path;
    }
  };
  // A phase of load under the faults of phase: every answer right, and as
  // many reports of failed calls as its faults made fail, no fewer; no more
  // either, unless failed logins, which fail every call that waits for
  // them, are among the faults.
  auto runPhase = [this](const Phase& phase, std::chrono::milliseconds duration) {
    faults.clear();
    faults.setPlan(phase.calls, phase.login);
    LoadResult load = runLoad(viewer->port(), targets(phase, dms.url()), kThreads, duration);
    EXPECT_EQ(load.problemCount, 0u) << testing::PrintToString(load.problems);
    EXPECT_LT(load.slowest, kHang);
    const FaultInjector::Failures made = faults.failures(failureShows);
    EXPECT_GT(made.certain, 0u) << "no fault that fails a call was drawn";
    EXPECT_GE(load.faultReports, made.certain);
    const bool loginsFail = phase.login.status500 + phase.login.echoSecrets + phase.login.drop +
                                phase.login.truncated + phase.login.corruptGzip >
                            0;
    if (!loginsFail) {
      EXPECT_LE(load.faultReports, made.possible);
    }
    std::printf(
        "phase: %zu requests, %zu reporting a failed call; faults failed %zu calls for "
        "certain, %zu at most\n",
        load.requests, load.faultReports, made.certain, made.possible);
    return load;
  };

  // Warm-up without faults: logged in, attribute lookup loaded, and one huge
  // image through, so that the baseline holds what the first requests leave.
  expectAllRight();
  if (HasFailure()) return;
  faults.setPlan({.huge = 1});
  ASSERT_EQ(httpGet(viewer->port(), "/thumb?doc=1002").body.size(), kPage1.size() + kHugeImage);
  faults.setPlan({});
  const size_t baselineKiB = residentKiB(viewer->pid());

  // Faults that must never cost a login: everything but 401.
  const FaultPlan noRevocation{.status500 = 0.06,
                               .echoSecrets = 0.04,
                               .drop = 0.06,
                               .slow = 0.05,
                               .truncated = 0.05,
                               .corruptGzip = 0.05,
                               .huge = 0.02};
  LoadResult quiet = runPhase({noRevocation, {}}, kPhase);
  EXPECT_EQ(faults.count(Route::Login), 0u) << "faults other than 401 never cost a login";

  // With sessions revoked as well. A login is made for a call answered 401
  // when no login has succeeded since the call went out, or for a call that
  // finds the client logged out by such a 401; the calls that need one
  // meanwhile join it. So each login follows a 401 of the session before
  // it, which only a revocation after that session began can cause: no
  // more logins than revocations.
  FaultPlan withRevocation = noRevocation;
  withRevocation.revoke = 0.08;
  LoadResult revoked = runPhase({withRevocation, {}}, kPhase);
  const size_t revocations = faults.revocations();
  const size_t logins = faults.count(Route::Login);
  ASSERT_GT(revocations, 0u);
  EXPECT_GE(logins, 1u);
  EXPECT_LE(logins, revocations);

  // Logins that fail as well, dropped or refused with the credentials quoted.
  LoadResult failingLogins =
      runPhase({withRevocation, {.echoSecrets = 0.2, .drop = 0.2, .slow = 0.1}}, kPhase / 2);

  // After the load: the process serves as before, and its memory is back.
  faults.setPlan({});
  expectAllRight();
  // Freed memory goes back to the system once the DMS traffic has paused
  // for a second.
  size_t afterKiB = residentKiB(viewer->pid());
  for (int wait = 0; wait < 40 && afterKiB > baselineKiB + 4 * 1024; ++wait) {
    std::this_thread::sleep_for(100ms);
    afterKiB = residentKiB(viewer->pid());
  }
  std::printf(
      "load: %zu + %zu + %zu requests; %zu logins for %zu revocations; RSS %zu KiB after "
      "warm-up, %zu KiB after the load\n",
      quiet.requests, revoked.requests, failingLogins.requests, logins, revocations, baselineKiB,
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
