// The viewer program under the bounds on DMS answers: many parallel page
// images larger than a tenth of dmsmaxinflight all arrive while the
// process's memory stays within the budget, and images past dmsmaxbytes or
// past the whole budget fail at once, visibly to the browser and in the
// metrics.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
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
using Env = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "budget-user";
constexpr const char* kPass = "budget-pass";
constexpr const char* kAPIKey = "budget-key";

constexpr size_t kMiB = 1 << 20;
constexpr size_t kMaxBytes = 12 * kMiB;  // dmsmaxbytes
constexpr size_t kInFlight = 8 * kMiB;   // dmsmaxinflight

// A PNG signature followed by bytes that differ along the image, size bytes
// in all.
std::string pngOf(size_t size, char seed) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  bytes.resize(size);
  for (size_t i = 8; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 13 + i / 4093) % 97);
  return bytes;
}

// Document 1's page fits the budget twice; document 2's is within
// dmsmaxbytes but larger than the whole budget; document 3's is past
// dmsmaxbytes.
subdms::Data imageData() {
  subdms::Data data;
  data.attributes = {{"ERP_BELEGNR", "Erp BelegNr"}};
  data.documents = {
      {1, {{"ERP_BELEGNR", "RE001"}}, {{pngOf(4 * kMiB, 'a')}}},
      {2, {{"ERP_BELEGNR", "RE002"}}, {{pngOf(10 * kMiB, 'b')}}},
      {3, {{"ERP_BELEGNR", "RE003"}}, {{pngOf(13 * kMiB, 'c')}}},
  };
  return data;
}

// What a fixture's DMS and viewer are set up with.
struct BudgetSetup {
  subdms::Data data = imageData();
  size_t inFlight = kInFlight;  // dmsmaxinflight
  size_t maxBytes = kMaxBytes;  // dmsmaxbytes
  bool https = false;           // the DMS on https
  bool headerApart = false;     // the DMS writes a page image's header, then its body
};

struct Fixture {
  explicit Fixture(BudgetSetup setup = {}) : dms(options(setup)), viewer(viewerOptions(setup)) {
    if (setup.headerApart) {
      dms.setHandler(subdms::Route::Thumbnail, [this](const subdms::Recorded& request) {
        subdms::Answer answer = dms.builtin(request);
        // Past the end of the body: the header goes out on its own, the
        // whole body in the next write.
        answer.stallAfter = answer.body.size();
        return answer;
      });
    }
  }

  static subdms::Options options(const BudgetSetup& setup) {
    subdms::Options o;
    o.data = setup.data;
    o.credentials = {.user = kUser, .pass = kPass, .apiKey = kAPIKey};
    o.https = setup.https;
    return o;
  }
  ViewerOptions viewerOptions(const BudgetSetup& setup) const {
    Env env = sanitizerEnv();
    env.insert({{"TARVIK_HOST", dms.hostPort()},
                {"TARVIK_USER", kUser},
                {"TARVIK_PASS", kPass},
                {"TARVIK_APIKEY", kAPIKey},
                {"TARVIK_DMSMAXBYTES", std::to_string(setup.maxBytes)},
                {"TARVIK_DMSMAXINFLIGHT", " " + std::to_string(setup.inFlight) + " "}});
    if (setup.https) {
      env.insert({{"TARVIK_PROTO", "https"}, {"TARVIK_INSECURE", "true"}});
    }
    return ViewerOptions{.env = std::move(env), .adminOnFreePort = true};
  }

  // One sample of the metrics text, "name{labels}" as sent; -1 when absent.
  double metric(const std::string& sample) const {
    const HttpResponse r = httpRequest(viewer.adminPort(), "GET", "/metrics");
    std::istringstream lines(r.body);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with(sample + " ")) return std::stod(line.substr(sample.size() + 1));
    }
    return -1;
  }

  subdms::SubstituteDms dms;
  ViewerProcess viewer;
};

// A figure of /proc/<pid>/status in bytes ("VmRSS", "VmHWM").
size_t memoryFigure(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(name + ":")) continue;
    return std::stoul(line.substr(name.size() + 1)) * 1024;
  }
  ADD_FAILURE() << name << " not in the status of " << pid;
  return 0;
}

TEST(ViewerBudget, ParallelLargeImagesAllArriveWithinTheBudget) {
  Fixture f;
  ASSERT_TRUE(f.viewer.ready()) << f.viewer.stderrText();
  const std::string image = imageData().documents[0].pages[0].bytes;
  // The login and the first image, so that what is measured is the load.
  ASSERT_EQ(httpGet(f.viewer.port(), "/thumb?doc=1").status, 200);
  const size_t before = memoryFigure(f.viewer.pid(), "VmRSS");
  {
    // Resets the peak resident size to the present one.
    std::ofstream clear("/proc/" + std::to_string(f.viewer.pid()) + "/clear_refs");
    clear << "5";
  }

  constexpr int kRequests = 24;  // 96 MiB of images, twelve times the budget
  std::vector<HttpResponse> answers(kRequests);
  std::vector<std::thread> browsers;
  for (int i = 0; i < kRequests; ++i) {
    browsers.emplace_back([&f, &answers, i] {
      answers[i] = httpGet(f.viewer.port(), "/thumb?doc=1&page=1&height=" + std::to_string(i + 1));
    });
  }
  for (auto& browser : browsers) browser.join();
  const size_t peak = memoryFigure(f.viewer.pid(), "VmHWM");

  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, 200) << answers[i].error << answers[i].body.substr(0, 100);
    EXPECT_TRUE(answers[i].body == image) << answers[i].body.size();
  }
  EXPECT_GT(f.metric("tarvik_viewer_dms_budget_waits_total"), 0);
  EXPECT_EQ(f.metric("tarvik_viewer_dms_budget_refusals_total"), 0);
  EXPECT_EQ(f.metric("tarvik_viewer_dms_bytes_in_flight"), 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own memory (shadow, quarantine) hides the program's.
  (void)before;
  (void)peak;
#else
  // Within the budget, plus a margin for what is not an answer body: the
  // connections' buffers, coroutine frames, and the heap's free memory
  // between answers that the allocator keeps for a moment. Measured: 1 to
  // 5 MiB beyond the budget with it, about 70 MiB above the start without
  // it (every image held at once).
  constexpr size_t kMargin = 16 * kMiB;
  EXPECT_LE(peak, before + kInFlight + kMargin)
      << "peak " << peak / kMiB << " MiB, before " << before / kMiB << " MiB";
#endif
}

// Many parallel page images of tens of MB, several times the budget: every
// one waits for its turn and arrives whole, however the DMS writes them and
// whatever the body's memory rounds to; none is refused for lack of room.
TEST(ViewerBudget, AnnouncedBodiesWaitForRoomAndAllArrive) {
  struct Case {
    std::string name;
    int requests;
    size_t imageBytes, inFlight;
    bool https, headerApart;
  };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The same shape at a quarter of the sizes: instrumented copies of
  // gigabytes would pass the exchanges' time limit of those in line last.
  constexpr size_t kScale = 4;
#else
  constexpr size_t kScale = 1;
#endif
  // Three to eight times the budget: every request waits, and the last in
  // line still finishes within its exchange's 30 s on a machine busy with
  // other work (twice these counts did not, with two compilers running).
  const Case cases[] = {
      {"40 MB, header apart", 16, 40'000'000 / kScale, 200 * kMiB / kScale, false, true},
      {"40 MB, one write", 16, 40'000'000 / kScale, 200 * kMiB / kScale, false, false},
      {"8 MB, header apart", 32, 8'000'000 / kScale, 32 * kMiB / kScale, false, true},
      // Over TLS the substitute DMS encrypts in this process: 8 MB answers
      // keep the last in line well within its exchange's 30 s.
      {"8 MB, https, header apart", 32, 8'000'000 / kScale, 32 * kMiB / kScale, true, true},
      {"8 MB, https, one write", 32, 8'000'000 / kScale, 32 * kMiB / kScale, true, false},
  };
  constexpr int kDocuments = 4;  // distinct images, so that a mix-up shows
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BudgetSetup setup{.inFlight = c.inFlight,
                      .maxBytes = 64 * kMiB,
                      .https = c.https,
                      .headerApart = c.headerApart};
    setup.data.documents.clear();
    for (int d = 1; d <= kDocuments; ++d) {
      setup.data.documents.push_back({d,
                                      {{"ERP_BELEGNR", "RE00" + std::to_string(d)}},
                                      {{pngOf(c.imageBytes, static_cast<char>('a' + d))}}});
    }
    Fixture f(setup);
    ASSERT_TRUE(f.viewer.ready()) << f.viewer.stderrText();
    ASSERT_EQ(httpGet(f.viewer.port(), "/thumb?doc=1").status, 200);

    std::vector<HttpResponse> answers(c.requests);
    std::vector<std::thread> browsers;
    for (int i = 0; i < c.requests; ++i) {
      browsers.emplace_back([&f, &answers, i] {
        RawConnection browser(f.viewer.port());
        browser.send(formatRequest("GET", "/thumb?doc=" + std::to_string(i % kDocuments + 1) +
                                              "&height=" + std::to_string(i + 1)));
        // Within the exchanges' own 30 s limit, which the last in line
        // must keep too.
        answers[i] = readResponse(browser, false, 40s);
      });
    }
    for (auto& browser : browsers) browser.join();
    const size_t peak = memoryFigure(f.viewer.pid(), "VmHWM");

    int whole = 0;
    for (int i = 0; i < c.requests; ++i) {
      const std::string& want = setup.data.documents[i % kDocuments].pages[0].bytes;
      if (answers[i].status == 200 && answers[i].body == want) {
        ++whole;
      } else {
        ADD_FAILURE() << "request " << i << ": " << answers[i].status << " " << answers[i].error
                      << answers[i].body.size() << " bytes";
      }
    }
    EXPECT_EQ(whole, c.requests) << f.viewer.stderrText().substr(0, 2000);
    std::printf("%s: %d of %d whole, %.0f waits, %.0f refusals, peak resident %zu MiB\n",
                c.name.c_str(), whole, c.requests, f.metric("tarvik_viewer_dms_budget_waits_total"),
                f.metric("tarvik_viewer_dms_budget_refusals_total"), peak / kMiB);
    EXPECT_GT(f.metric("tarvik_viewer_dms_budget_waits_total"), 0);
    EXPECT_EQ(f.metric("tarvik_viewer_dms_budget_refusals_total"), 0);
    EXPECT_EQ(f.metric("tarvik_viewer_dms_bytes_in_flight"), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(peak, c.inFlight + 64 * kMiB) << "peak " << peak / kMiB << " MiB";
#else
    (void)peak;
#endif
  }
}

TEST(ViewerBudget, ImagesPastALimitFailAtOnceAndAreCounted) {
  Fixture f;
  ASSERT_TRUE(f.viewer.ready()) << f.viewer.stderrText();
  struct Case {
    std::string name, target;
    int status;
    std::string wantInBody;
  };
  const std::string tooLarge = "Antwort größer als dmsmaxbytes (12582912 Bytes)";
  const Case cases[] = {
      {"past the budget", "/thumb?doc=2", 404, "Seite nicht verfügbar\n"},
      {"past dmsmaxbytes", "/thumb?doc=3", 404, "Seite nicht verfügbar\n"},
      {"page past dmsmaxbytes", "/?Erp+BelegNr=RE003", 200,
       "Fehler beim Laden des Thumbnails: " + tooLarge},
      {"page past the budget", "/?Erp+BelegNr=RE002", 200,
       "Fehler beim Laden des Thumbnails: Antwort größer als dmsmaxinflight (8388608 Bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = Clock::now();
    const HttpResponse r = httpGet(f.viewer.port(), c.target);
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_NE(r.body.find(c.wantInBody), std::string::npos) << r.body.substr(0, 2000);
  }
  EXPECT_TRUE(f.viewer.waitForLine("Thumbnail docId=3 page=1: " + tooLarge));
  EXPECT_EQ(f.metric("tarvik_viewer_dms_exchanges_total{call=\"page_image\",result=\"too_large\"}"),
            2);
  EXPECT_EQ(f.metric("tarvik_viewer_dms_budget_refusals_total"), 2);
  EXPECT_EQ(f.metric("tarvik_viewer_dms_bytes_in_flight"), 0);
  EXPECT_EQ(f.metric("tarvik_viewer_thumb_answers_total{status=\"404\"}"), 2);
}

}  // namespace
