// allowfrom and signed links on the real program, over HTTP on loopback in
// front of the substitute DMS: who gets 403, what the pages and /thumb
// answer under signed links, what the log and the metrics show, and the
// check program's -sign.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "cmd/viewer/access/link_signature.h"
#include "testing/substitute_dms.h"
#include "tests/support/http_client.h"
#include "tests/support/raw_socket.h"
#include "tests/support/viewer_process.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using subdms::Route;
using viewer::LinkKeys;
using Env = std::map<std::string, std::string>;

constexpr const char* kUser = "demo-user";
constexpr const char* kPass = "Pass-w0rt-geheim";
constexpr const char* kAPIKey = "key-5e1f";
const std::string kFirstKey = "erster-Schluessel-4711";
const std::string kSecondKey = "zweiter-Schluessel-0815";
const std::string kLinkKeys = " " + kFirstKey + " , " + kSecondKey;

const std::string kDenied = "Zugriff verweigert.\n";
const std::string kLinkRefused = "Link ungültig oder abgelaufen.\n";

// Fresh options for each test. The credentials are the ones viewerEnv gives the viewer, so both
// sides must be changed together.
subdms::Options dmsOptions() {
  subdms::Options options;
  options.data = subdms::Data::load(std::string(TARVIK_SOURCE_DIR) + "/testing/demo-data");
  options.credentials = {.user = kUser, .pass = kPass, .apiKey = kAPIKey};
  return options;
}

// merge and insert keep a key that is there already, so a test's own entry in extra wins over the
// sanitizer settings and the defaults.
Env viewerEnv(const subdms::SubstituteDms& dms, Env extra) {
  extra.merge(sanitizerEnv());
  extra.insert({{"TARVIK_HOST", dms.hostPort()},
                {"TARVIK_USER", kUser},
                {"TARVIK_PASS", kPass},
                {"TARVIK_APIKEY", kAPIKey}});
  return extra;
}

// The viewer in front of dms with its admin listener, listening on a free
// port of listenHost; extra settings go into its environment.
struct Viewer {
  Viewer(const subdms::SubstituteDms& dms, Env extra, std::string listenHost = "127.0.0.1")
      : process(ViewerOptions{
            .env = viewerEnv(dms, std::move(extra)),
            .listenHost = std::move(listenHost),
            .adminOnFreePort = true,
        }) {}

  bool ready() const { return process.ready(); }
  uint16_t adminPort() const { return process.adminPort(); }
  HttpResponse get(std::string_view target) const { return httpGet(process.port(), target); }

  // The refusal counters of /metrics, by reason.
  std::map<std::string, double> refusals() const {
    // Asks the admin listener, which allowfrom does not guard, so reading the counters adds no
    // refusal to them.
    const HttpResponse metrics = httpGet(adminPort(), "/metrics");
    EXPECT_EQ(metrics.status, 200) << metrics.error;
    std::map<std::string, double> counts;
    const std::regex sample(R"re(tarvik_viewer_refusals_total\{reason="(\w+)"\} (\S+))re");
    std::istringstream lines(metrics.body);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      // regex_match wants the whole line, so comment lines and other metrics drop out. A line
      // tarvik_viewer_refusals_total{reason="network"} 8 gives counts["network"] = 8.
      if (std::regex_match(line, m, sample)) counts[m[1]] = std::stod(m[2]);
    }
    return counts;
  }

  ViewerProcess process;
};

// What every /thumb answer carries, the refusals included.
constexpr const char* kThumbPolicy =
    "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox";

// The whole body is compared, so an answer that gave the client a reason would fail.
void expectRefusal(const HttpResponse& r, const std::string& body, const std::string& what) {
  EXPECT_EQ(r.status, 403) << what << ": " << r.error << r.body.substr(0, 200);
  EXPECT_EQ(r.body, body) << what;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
}

bool isImagePage(const HttpResponse& r) {
  // The view element is required besides the status, so a 200 answer without it does not count as
  // an image page.
  return r.status == 200 && r.body.find(R"(<div id="view")") != std::string::npos;
}

// One GET on a fresh connection to host (an IPv4 or IPv6 loopback address).
HttpResponse getFrom(const std::string& host, uint16_t port, std::string_view target) {
  RawConnection conn(port, host);
  if (!conn.connected()) {
    HttpResponse failed;
    failed.error = "no connection to " + host;
    return failed;
  }
  conn.send(formatRequest("GET", target, {{"Connection", "close"}}));
  return readResponse(conn);
}

// Covers a list that leaves the client out, then one that names it; both times the peer is
// 127.0.0.1.
TEST(AllowFrom, RefusesOtherPeersOnEveryPathButNotTheAdminListener) {
  subdms::SubstituteDms dms(dmsOptions());
  Viewer elsewhere(dms, {{"TARVIK_ALLOWFROM", "10.0.0.0/8, 192.168.7.12"}});
  ASSERT_TRUE(elsewhere.ready()) << elsewhere.process.stderrText();
  EXPECT_TRUE(elsewhere.process.waitForLine("Zugriff: nur von 10.0.0.0/8, 192.168.7.12"))
      << elsewhere.process.stderrText();
  // The viewer page, /thumb, a path the router would redirect, and one it would answer 404.
  const char* targets[] = {"/?Ere+AiprjRw=MM165", "/thumb?doc=1001&page=1&height=1080",
                           "/Tarvik/../?Ere+AiprjRw=MM165", "/Tarvik/x"};
  // Each target is asked for twice, without and with the header, and has to be refused before
  // routing: a redirect or a 404 would show that the router ran first.
  for (const char* target : targets) {
    expectRefusal(elsewhere.get(target), kDenied, target);
    // X-Forwarded-For names an allowed client, but only the peer counts.
    expectRefusal(httpGet(elsewhere.process.port(), target, {{"X-Forwarded-For", "10.1.2.3"}}),
                  kDenied, target);
  }
  EXPECT_EQ(dms.requests().size(), 0u) << "the DMS was asked for a refused request";
  EXPECT_EQ(httpGet(elsewhere.adminPort(), "/healthz").status, 200);
  // Four targets, two requests each; the /healthz call on the admin port is not counted.
  EXPECT_EQ(elsewhere.refusals()["network"], 8);

  Viewer here(dms, {{"TARVIK_ALLOWFROM", "10.0.0.0/8,127.0.0.1"}});
  ASSERT_TRUE(here.ready()) << here.process.stderrText();
  EXPECT_TRUE(isImagePage(here.get("/?Ere+AiprjRw=MM165")));
  EXPECT_EQ(here.get("/Tarvik/../").status, 301);
  EXPECT_EQ(here.refusals()["network"], 0);
}

TEST(AllowFrom, MatchesIPv4PeersOfAnIPv6ListenerAgainstIPv4Entries) {
  subdms::SubstituteDms dms(dmsOptions());
  struct Case {
    std::string allowFrom;
    bool fromIPv4;  // 127.0.0.1, arriving as ::ffff:127.0.0.1
    bool fromIPv6;  // ::1
  };
  const Case cases[] = {
      {"127.0.0.1", true, false},
      {"127.0.0.0/8", true, false},
      {"::1", false, true},
      {"::ffff:127.0.0.0/104, ::1/128", true, true},
  };
  for (const Case& c : cases) {
    Viewer viewer(dms, {{"TARVIK_ALLOWFROM", c.allowFrom}}, "[::]");
    ASSERT_TRUE(viewer.ready()) << viewer.process.stderrText();
    const uint16_t port = viewer.process.port();
    const HttpResponse v4 = getFrom("127.0.0.1", port, "/?Ere+AiprjRw=MM165");
    const HttpResponse v6 = getFrom("::1", port, "/?Ere+AiprjRw=MM165");
    EXPECT_EQ(v4.status, c.fromIPv4 ? 200 : 403) << c.allowFrom << " " << v4.error;
    EXPECT_EQ(v6.status, c.fromIPv6 ? 200 : 403) << c.allowFrom << " " << v6.error;
  }
}

TEST(AllowFrom, AnEntryThatIsNoAddressStopsTheStart) {
  for (const std::string entry : {"10.0.0.0/33", "proxy.example", "10.0.0.1-10.0.0.9"}) {
    // The good entry in front shows that one bad entry is enough to stop the start.
    Env env = {{"TARVIK_APIKEY", kAPIKey}, {"TARVIK_ALLOWFROM", "127.0.0.1, " + entry}};
    env.merge(sanitizerEnv());
    const RunResult run = runViewer({"-listen=127.0.0.1:" + std::to_string(freePort())}, env);
    EXPECT_EQ(run.exitStatus, 1) << entry;
    EXPECT_NE(
        run.stderrText.find("allowfrom \"" + entry + "\": keine IP-Adresse und kein Netz (CIDR)\n"),
        std::string::npos)
        << run.stderrText;
    // This is part of the line that announces the address served; its absence shows that the list
    // was rejected before that point.
    EXPECT_EQ(run.stderrText.find("hört auf"), std::string::npos) << run.stderrText;
  }
}

// frameancestors: the viewer's answers name the pages that may frame them,
// entries one blank apart; /thumb keeps its own policy; an entry that could
// end the directive or start another stops the start.
TEST(FrameAncestors, TheViewerPageNamesWhoMayFrameItAndABrokenListStopsTheStart) {
  subdms::SubstituteDms dms(dmsOptions());
  // The outer blanks and the tab in the setting test the clean-up; none of them may reach the
  // header.
  Viewer framed(dms, {{"TARVIK_FRAMEANCESTORS", " https://erp.example.intern\t 'self' "}});
  ASSERT_TRUE(framed.ready()) << framed.process.stderrText();
  const std::string policy = "frame-ancestors https://erp.example.intern 'self'";
  for (const char* target : {"/?Ere+AiprjRw=MM165", "/", "/Tarvik?Erp+BelegNr=NONE"}) {
    const HttpResponse page = framed.get(target);
    EXPECT_EQ(page.header("Content-Security-Policy"), policy) << target;
    // A second policy would be enforced beside the first, so the header may appear only once.
    EXPECT_EQ(page.count("Content-Security-Policy"), 1u) << target;
  }
  const HttpResponse image = framed.get("/thumb?doc=1001&page=1&height=1080");
  EXPECT_EQ(image.status, 200) << image.error;
  EXPECT_TRUE(image.header("Content-Security-Policy").starts_with("default-src 'none'"))
      << image.header("Content-Security-Policy");

  Viewer unframed(dms, {});
  ASSERT_TRUE(unframed.ready()) << unframed.process.stderrText();
  EXPECT_EQ(unframed.get("/?Ere+AiprjRw=MM165").count("Content-Security-Policy"), 0u);

  // A semicolon ends a directive, a comma separates whole policies in one header, and \x01 is a
  // control character. base::quote builds the expected text because the message shows the entry
  // quoted, control character included.
  for (const std::string entry :
       {"https://a.example;script-src", "https://a.example,https://b", "https://a.example\x01"}) {
    Env env = {{"TARVIK_APIKEY", kAPIKey}, {"TARVIK_FRAMEANCESTORS", "'self' " + entry}};
    env.merge(sanitizerEnv());
    const RunResult run = runViewer({"-listen=127.0.0.1:" + std::to_string(freePort())}, env);
    EXPECT_EQ(run.exitStatus, 1) << entry;
    EXPECT_NE(run.stderrText.find("frameancestors " + base::quote(entry) + ": keine Quelle"),
              std::string::npos)
        << run.stderrText;
    EXPECT_EQ(run.stderrText.find("hört auf"), std::string::npos) << run.stderrText;
  }
}

// The same clock the viewer's code uses, in whole seconds since the epoch.
int64_t now() {
  return viewer::unixNow();
}

// A signed viewer target for query, made independently of the viewer's own
// signing: the signature's text is built here.
std::string signedText(const std::string& key, const std::string& text) {
  return "/?" + text + "&sig=" + viewer::linkSignature(key, text);
}
std::string signedTarget(const std::string& key, const std::string& query, int64_t exp) {
  return signedText(key, query + "&exp=" + std::to_string(exp));
}

// The data-exp and data-creds values of an image page; "" when absent.
std::string attribute(const std::string& page, const std::string& name) {
  // The blank in front keeps the search from matching the tail of a longer attribute name.
  const std::string open = " " + name + "=\"";
  const size_t at = page.find(open);
  if (at == std::string::npos) return "";
  const size_t start = at + open.size();
  return page.substr(start, page.find('"', start) - start);
}

// doc -> credential of a page's data-creds.
std::map<std::string, std::string> credentialsOf(const std::string& page) {
  // The attribute holds entries doc:credential with blanks between, as in "1001:abc 1002:def"; >>
  // splits at the blanks and the first colon splits an entry. A page without the attribute gives
  // an empty map.
  std::map<std::string, std::string> credentials;
  std::istringstream entries(attribute(page, "data-creds"));
  for (std::string entry; entries >> entry;) {
    const size_t colon = entry.find(':');
    credentials[entry.substr(0, colon)] = entry.substr(colon + 1);
  }
  return credentials;
}

// The /thumb credential of doc under a link that expires at exp, made
// independently of the viewer's own: with the first key.
std::string thumbCredential(const std::string& doc, int64_t exp) {
  // Spells out the signed text, for example thumb, 1001 and 1893456000 on three lines. The fixed
  // first word keeps it apart from the text of a link, and a change to this format in the viewer
  // breaks the comparison in the expiry test.
  return viewer::linkSignature(kFirstKey, "thumb\n" + doc + "\n" + std::to_string(exp));
}

std::string thumbTarget(const std::string& doc, int page, const std::string& exp,
                        const std::string& credential) {
  return "/thumb?doc=" + doc + "&page=" + std::to_string(page) + "&height=1080&exp=" + exp +
         "&cred=" + credential;
}

// Sends each case once to a single viewer, so the counters and the log at the end can be checked
// against the table. A new case with a reason also changes the totals below.
TEST(SignedLinks, ServeThePageOnlyUnderAValidLinkAndLogRefusalsMasked) {
  subdms::SubstituteDms dms(dmsOptions());
  Viewer viewer(dms, {{"TARVIK_LINKKEYS", kLinkKeys}});
  ASSERT_TRUE(viewer.ready()) << viewer.process.stderrText();
  EXPECT_TRUE(viewer.process.waitForLine("Zugriff: nur signierte Links"))
      << viewer.process.stderrText();

  const int64_t exp = now() + 600;
  const std::string query = "Ere+AiprjRw=MM165";
  const std::string valid = signedTarget(kFirstKey, query, exp);
  const std::string forged = signedTarget("geratener-Schluessel", query, exp);
  struct Case {
    std::string name;
    std::string target;
    std::string reason;  // "" for a page, else the refusal's log word
  };
  // The signature covers the query only, so a link works under /Tarvik as well; substr(1) drops
  // the slash of "/?" to give "/Tarvik?". "criteria changed" keeps exp and sig of the valid link
  // and swaps the receipt number in front of them.
  const Case cases[] = {
      {"first key", valid, ""},
      {"second key", signedTarget(kSecondKey, query, exp), ""},
      {"path /Tarvik", "/Tarvik" + valid.substr(1), ""},
      // In another letter case a link parameter is neither criterion nor link parameter.
      {"EXP beside exp", signedTarget(kFirstKey, "EXP=1&" + query, exp), ""},
      {"no link", "/?" + query, "fehlt"},
      {"no signature", "/?" + query + "&exp=" + std::to_string(exp), "fehlt"},
      {"exp not decimal", signedText(kFirstKey, query + "&exp=1893456000x"), "fehlerhaft"},
      {"no exp", "/?" + query + "&sig=" + viewer::linkSignature(kFirstKey, query), "fehlerhaft"},
      {"sig not last", valid + "&Erp+BelegNr=RE002", "fehlerhaft"},
      {"expired", signedTarget(kFirstKey, query, now() - 1), "abgelaufen"},
      {"unknown key", forged, "Signatur falsch"},
      {"criteria changed", "/?Erp+BelegNr=RE002" + valid.substr(valid.find("&exp=")),
       "Signatur falsch"},
  };
  size_t pages = 0;
  for (const Case& c : cases) {
    const HttpResponse r = viewer.get(c.target);
    if (c.reason.empty()) {
      ++pages;
      EXPECT_TRUE(isImagePage(r)) << c.name << ": " << r.status << " " << r.body.substr(0, 300);
      // exp and sig are no criteria: the heading names the receipt number alone.
      EXPECT_NE(r.body.find("<h3>Tarvik&gt;Erp BelegNr=RE001</h3>"), std::string::npos) << c.name;
      EXPECT_EQ(attribute(r.body, "data-exp"), std::to_string(exp)) << c.name;
      EXPECT_EQ(credentialsOf(r.body).count("1001"), 1u) << c.name;
    } else {
      expectRefusal(r, kLinkRefused, c.name);
      // The log line carries the precise reason that the client's answer withholds. Waiting is
      // needed because the line may arrive after the answer.
      EXPECT_TRUE(viewer.process.waitForLine("Link abgewiesen (" + c.reason + "): \"/"))
          << c.name << "\n"
          << viewer.process.stderrText();
    }
  }
  // Only links that verified reached the DMS.
  EXPECT_EQ(dms.count(Route::SearchDocuments), pages);

  const std::string log = viewer.process.stderrText();
  EXPECT_EQ(log.find(kFirstKey), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecondKey), std::string::npos) << log;
  // The + 5 skips "&sig=", so the search is for the bare signature. Even a wrong signature must
  // not be logged.
  EXPECT_EQ(log.find(forged.substr(forged.find("&sig=") + 5)), std::string::npos) << log;
  EXPECT_NE(log.find("Link abgewiesen (Signatur falsch): \"/?Ere+AiprjRw=MM165&exp=" +
                     std::to_string(exp) + "&sig=***\""),
            std::string::npos)
      << log;
  const std::map<std::string, double> refusals = viewer.refusals();
  // By the table: two "fehlt", three "fehlerhaft", one "abgelaufen" and two "Signatur falsch".
  // at() throws for an absent name, so network has to be exported even while it is 0.
  EXPECT_EQ(refusals.at("missing"), 2);
  EXPECT_EQ(refusals.at("malformed"), 3);
  EXPECT_EQ(refusals.at("expired"), 1);
  EXPECT_EQ(refusals.at("bad_signature"), 2);
  EXPECT_EQ(refusals.at("network"), 0);
}

TEST(SignedLinks, ThumbServesThePagesDocumentsUntilTheLinksExpiry) {
  subdms::SubstituteDms dms(dmsOptions());
  Viewer viewer(dms, {{"TARVIK_LINKKEYS", kLinkKeys}});
  ASSERT_TRUE(viewer.ready()) << viewer.process.stderrText();

  // Three hits: 1001 (3 pages), 1002 (2 pages), 1003 (1 page).
  const int64_t exp = now() + 600;
  const std::string link = signedTarget(kFirstKey, "Lieferant=M%C3%BCller+GmbH", exp);
  const HttpResponse page = viewer.get(link);
  ASSERT_TRUE(isImagePage(page)) << page.status << page.body.substr(0, 300);
  const std::string expText = attribute(page.body, "data-exp");
  EXPECT_EQ(expText, std::to_string(exp));
  const std::map<std::string, std::string> credentials = credentialsOf(page.body);
  ASSERT_EQ(credentials.size(), 3u) << attribute(page.body, "data-creds");
  ASSERT_EQ(credentials.count("1002"), 1u);

  for (const auto& [doc, credential] : credentials) {
    // Not a one-time token: the same address answers again.
    for (int fetch = 0; fetch < 2; ++fetch) {
      // Built from what the page carries, not from the test's own exp, so the page's values are
      // proved usable.
      const HttpResponse image = viewer.get(thumbTarget(doc, 1, expText, credential));
      EXPECT_EQ(image.status, 200) << doc << ": " << image.body;
      EXPECT_TRUE(image.header("Content-Type").starts_with("image/")) << doc;
      const std::string cache = image.header("Cache-Control");
      EXPECT_TRUE(cache.starts_with("private, max-age=")) << cache;
      // The link has about 600 s left, more than the 300 s an image may be kept, so the link's end
      // does not shorten max-age. The expiry test covers the other case.
      EXPECT_EQ(cache, "private, max-age=300");
      EXPECT_EQ(image.header("Content-Security-Policy"), kThumbPolicy) << doc;
    }
  }
  // Beyond the last page the DMS's 404 comes through, as the script's probing expects.
  const HttpResponse beyond = viewer.get(thumbTarget("1003", 2, expText, credentials.at("1003")));
  // The credential is valid for document 1003 as a whole, so the request gets past the check and
  // the missing page decides the answer.
  EXPECT_EQ(beyond.status, 404);
  EXPECT_EQ(beyond.body, "Seite nicht verfügbar\n");

  // Taken after the successful fetches, so that only requests from the refused cases could raise
  // it.
  const size_t thumbnailsBefore = dms.count(Route::Thumbnail);
  const std::string other = credentials.at("1002");
  const std::pair<std::string, std::string> refused[] = {
      {"no credential", "/thumb?doc=1001&page=2&height=1080"},
      {"no exp", "/thumb?doc=1001&page=2&height=1080&cred=" + credentials.at("1001")},
      {"another document's credential", thumbTarget("1001", 2, expText, other)},
      {"a document of no page", thumbTarget("1004", 1, expText, other)},
      {"another exp", thumbTarget("1002", 1, std::to_string(exp + 3600), other)},
      {"the link's signature",
       thumbTarget("1001", 1, expText, link.substr(link.find("&sig=") + 5))},
  };
  for (const auto& [name, target] : refused) {
    const HttpResponse refusal = viewer.get(target);
    expectRefusal(refusal, kLinkRefused, name);
    // The endpoint's refusal is one of its answers: marked like the others.
    EXPECT_EQ(refusal.header("Content-Security-Policy"), kThumbPolicy) << name;
  }
  EXPECT_EQ(dms.count(Route::Thumbnail), thumbnailsBefore) << "a refused /thumb reached the DMS";
  // Missing are the cases without credential and without exp; the other four carry both, but the
  // credential does not fit the document or the expiry.
  EXPECT_EQ(viewer.refusals().at("missing"), 2);
  EXPECT_EQ(viewer.refusals().at("bad_signature"), 4);
}

// An address made for a link that has expired already is refused at once;
// one that served while its link lived is refused after the link's end.
// The link lives long enough to be used on a loaded machine, which is
// checked rather than assumed, and so is the wait for its end.
TEST(SignedLinks, ThumbRefusesTheSameAddressOnceTheLinkExpired) {
  subdms::SubstituteDms dms(dmsOptions());
  Viewer viewer(dms, {{"TARVIK_LINKKEYS", kLinkKeys}});
  ASSERT_TRUE(viewer.ready()) << viewer.process.stderrText();

  const int64_t past = now() - 1;
  // The credential itself is genuine, so the refusal can only be for its age; the counter right
  // after confirms that.
  expectRefusal(
      viewer.get(thumbTarget("1002", 2, std::to_string(past), thumbCredential("1002", past))),
      kLinkRefused, "expired already");
  EXPECT_EQ(viewer.refusals().at("expired"), 1);

  // Far below the 300 s of a long-lived link, so that the rest of the link's life decides max-age.
  constexpr int64_t kLifeSeconds = 5;
  const int64_t exp = now() + kLifeSeconds;
  const HttpResponse page = viewer.get(signedTarget(kSecondKey, "Erp+BelegNr=LS001", exp));
  const std::string second =
      thumbTarget("1002", 2, std::to_string(exp), credentialsOf(page.body)["1002"]);
  // The viewer reads its clock somewhere between asked and answered, so its max-age must lie
  // between exp - answered and exp - asked. With exp 105, asked 101 and answered 102 that is 3 to
  // 4.
  const int64_t asked = now();
  const HttpResponse image = viewer.get(second);
  const int64_t answered = now();
  // Comes before the checks on page and image, so a slow machine is reported as such and not as a
  // wrong answer.
  ASSERT_LE(answered, exp) << "the link expired before it was used: the machine took more than "
                           << kLifeSeconds << " s for the page and its image";
  ASSERT_TRUE(isImagePage(page)) << page.status << page.body.substr(0, 300);
  // The link was signed with the second key, but thumbCredential uses the first: the viewer makes
  // credentials with its first key whichever one signed the link.
  EXPECT_EQ(credentialsOf(page.body)["1002"], thumbCredential("1002", exp));
  EXPECT_EQ(image.status, 200) << image.body;
  // The browser keeps it no longer than the link lives.
  const std::string cache = image.header("Cache-Control");
  ASSERT_TRUE(cache.starts_with("private, max-age=")) << cache;
  const int64_t maxAge = std::stoll(cache.substr(cache.find('=') + 1));
  EXPECT_LE(maxAge, exp - asked) << cache;
  EXPECT_GE(maxAge, exp - answered) << cache;

  // A link is still valid in the second exp itself, so the wait has to reach exp + 1.
  std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(exp + 1));
  ASSERT_GT(now(), exp) << "the wait ended before the link did";
  expectRefusal(viewer.get(second), kLinkRefused, "expired");
  EXPECT_EQ(viewer.refusals().at("expired"), 2);
}

// Without TARVIK_LINKKEYS neither expiry nor credentials may show up in the page, and /thumb needs
// only document, page and height.
TEST(SignedLinks, WithoutKeysThePageAndThumbStayAsTheyWere) {
  subdms::SubstituteDms dms(dmsOptions());
  Viewer viewer(dms, {});
  ASSERT_TRUE(viewer.ready()) << viewer.process.stderrText();
  const HttpResponse page = viewer.get("/?Lieferant=M%C3%BCller+GmbH");
  ASSERT_TRUE(isImagePage(page)) << page.status;
  for (const char* absent : {"data-exp", "data-creds", "[signed links]", "&cred="}) {
    EXPECT_EQ(page.body.find(absent), std::string::npos) << absent;
  }
  const HttpResponse image = viewer.get("/thumb?doc=1002&page=1&height=1080");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.header("Cache-Control"), "private, max-age=300");
  EXPECT_EQ(viewer.refusals().at("missing"), 0);
}

// The check program, run to its end.
RunResult runCheck(const std::vector<std::string>& args, Env env) {
  env.merge(sanitizerEnv());
  return runProgram(TARVIK_CHECK_BINARY, args, env, {}, 20s);
}

TEST(CheckProgramSign, PrintsAQueryTheViewerServes) {
  subdms::SubstituteDms dms(dmsOptions());
  const Env env = {{"TARVIK_APIKEY", kAPIKey}, {"TARVIK_LINKKEYS", kLinkKeys}};
  // exp is computed inside the program at a time between before and after, which gives the bounds
  // before + 120 and after + 120.
  const int64_t before = now();
  const RunResult run = runCheck({"-sign", "?Ere+AiprjRw=MM165", "-ttl", "120"}, env);
  const int64_t after = now();
  ASSERT_EQ(run.exitStatus, 0) << run.stdoutText << run.stderrText;
  ASSERT_TRUE(run.stdoutText.ends_with("\n")) << run.stdoutText;
  const std::string query = run.stdoutText.substr(0, run.stdoutText.size() - 1);
  // The leading ? of the argument is dropped, and exp follows the criteria.
  EXPECT_TRUE(query.starts_with("Ere+AiprjRw=MM165&exp=")) << query;
  EXPECT_EQ(run.stdoutText.find(kFirstKey), std::string::npos);
  // Made with the first key only, valid for the given time.
  const auto exp = LinkKeys({kFirstKey}).verify(query, before);
  ASSERT_TRUE(exp) << query;
  EXPECT_GE(*exp, before + 120);
  EXPECT_LE(*exp, after + 120);

  Viewer viewer(dms, {{"TARVIK_LINKKEYS", kLinkKeys}});
  ASSERT_TRUE(viewer.ready()) << viewer.process.stderrText();
  EXPECT_TRUE(isImagePage(viewer.get("/?" + query)));

  // Without -ttl the link lives 600 s; here the argument has no leading ?, which is accepted as
  // well.
  const RunResult byDefault = runCheck({"-sign", "Ere+AiprjRw=MM165"}, env);
  ASSERT_EQ(byDefault.exitStatus, 0) << byDefault.stdoutText;
  const auto defaultExp =
      LinkKeys({kFirstKey})
          .verify(byDefault.stdoutText.substr(0, byDefault.stdoutText.size() - 1), before);
  ASSERT_TRUE(defaultExp) << byDefault.stdoutText;
  EXPECT_GE(*defaultExp, before + 600);
  EXPECT_LE(*defaultExp, now() + 600);
}

// A missing key is a failed run, exit status 1 with the message on stdout; a bad -ttl gives status
// 2 with the message on stderr and nothing on stdout.
TEST(CheckProgramSign, RefusesWithoutAKeyOrWithABadTTL) {
  const RunResult noKey = runCheck({"-sign", "Ere+AiprjRw=MM165"}, {{"TARVIK_APIKEY", kAPIKey}});
  EXPECT_EQ(noKey.exitStatus, 1);
  EXPECT_EQ(noKey.stdoutText,
            "✗ Signieren: kein Schlüssel in linkkeys (config.ini oder TARVIK_LINKKEYS)\n");
  // Zero, a negative number, a word and a number that is too large: each has to be rejected before
  // a link is printed.
  for (const char* ttl : {"0", "-5", "zehn", "31622401"}) {
    const RunResult badTTL = runCheck({"-sign", "Ere+AiprjRw=MM165", "-ttl", ttl},
                                      {{"TARVIK_APIKEY", kAPIKey}, {"TARVIK_LINKKEYS", kFirstKey}});
    EXPECT_EQ(badTTL.exitStatus, 2) << ttl;
    EXPECT_EQ(badTTL.stdoutText, "") << ttl;
    EXPECT_NE(badTTL.stderrText.find("-ttl "), std::string::npos) << badTTL.stderrText;
  }
}

}  // namespace
