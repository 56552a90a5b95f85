// The viewer program as started from the command line: flags, usage listing,
// exit statuses, settings layers, start line and fatal lines. Every case runs
// the real binary with a clean environment in a scratch directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "testing/substitute_dms.h"
#include "tests/support/http_client.h"
#include "tests/support/viewer_process.h"

namespace {

using namespace testsupport;
using Env = std::map<std::string, std::string>;

// argv[0] as the listing must name it.
const std::string kProgram = "/opt/tarvik/tarvik-viewer";

const std::string kUsage =
    "Usage of /opt/tarvik/tarvik-viewer:\n"
    "  -apikey string\n"
    "    \tTarvik API-Key\n"
    "  -archive string\n"
    "    \tArchiv-ID (Default 1)\n"
    "  -config string\n"
    "    \tPfad zur INI-Konfiguration (default \"config.ini\")\n"
    "  -host string\n"
    "    \tTarvik Host:Port (Default localhost:8180)\n"
    "  -insecure\n"
    "    \tTLS-Zertifikatspr\xC3\xBC"
    "fung abschalten (self-signed Certs)\n"
    "  -linkhost string\n"
    "    \tHost f\xC3\xBCr den dms-link-Moniker (Default: Host-Teil von -host)\n"
    "  -linkport string\n"
    "    \tPort f\xC3\xBCr den dms-link-Moniker (Default 17001)\n"
    "  -listen string\n"
    "    \tListen-Adresse des Viewers (Default :8181)\n"
    "  -pass string\n"
    "    \tTarvik Passwort\n"
    "  -proto string\n"
    "    \thttp|https (Default http)\n"
    "  -user string\n"
    "    \tTarvik Benutzer\n";

const std::string kNoAPIKey =
    "apiKey fehlt \xE2\x80\x93 per config.ini (apiKey=...), Umgebungsvariable TARVIK_APIKEY "
    "oder -apikey setzen";

// The text of a log line after its "YYYY/MM/DD HH:MM:SS " prefix; fails the
// test when the prefix is missing.
std::string logText(const std::string& line) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(line, prefix)) << line;
  return line.size() >= 20 ? line.substr(20) : line;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

TEST(CommandLine, HelpPrintsTheUsageListingAndExitsZero) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"--h"},
      {"-help"},
      {"--help"},
      {"-h=x"},
      {"-help="},
      {"--help=false"},
      {"-apikey=k", "-h", "-bogus"},
      {"-user", "u", "-help"},
  };
  for (const auto& args : cases) {
    RunResult run = runViewer(args, {}, {}, 10s, kProgram);
    EXPECT_EQ(run.exitStatus, 0) << args[0];
    EXPECT_EQ(run.stderrText, kUsage) << args[0];
    EXPECT_EQ(run.stdoutText, "");
  }
}

TEST(CommandLine, SyntaxErrorsPrintTheirLineAndTheListingAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-Apikey=k"}, "flag provided but not defined: -Apikey"},
      {{"-H"}, "flag provided but not defined: -H"},
      {{"-apikey=k", "--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-bogus", "-h"}, "flag provided but not defined: -bogus"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-apikey"}, "flag needs an argument: -apikey"},
      {{"-apikey=k", "--config"}, "flag needs an argument: -config"},
      {{"-insecure=maybe"}, "invalid boolean value \"maybe\" for -insecure: parse error"},
      {{"-insecure="}, "invalid boolean value \"\" for -insecure: parse error"},
      {{"-insecure=yes"}, "invalid boolean value \"yes\" for -insecure: parse error"},
      {{"--insecure=\x01\xC3\xBC"},
       "invalid boolean value \"\\x01\xC3\xBC\" for -insecure: parse error"},
  };
  for (const auto& c : cases) {
    RunResult run = runViewer(c.args, {}, {}, 10s, kProgram);
    EXPECT_EQ(run.exitStatus, 2) << c.message;
    EXPECT_EQ(run.stderrText, c.message + "\n" + kUsage);
  }
}

TEST(CommandLine, ParsingStopsAtTheFirstNonFlagLoneDashAndDoubleDash) {
  // Each case would start the viewer if the API key after the stop were read.
  const std::vector<std::vector<std::string>> cases = {
      {"serve", "-apikey=k"},       {"-", "-apikey=k"},
      {"--", "-apikey=k"},          {"-insecure", "false", "-apikey=k"},
      {"-user=u", "", "-apikey=k"}, {"-user", "u", "x", "-apikey=k", "-bogus"},
  };
  for (const auto& args : cases) {
    RunResult run = runViewer(args);
    EXPECT_EQ(run.exitStatus, 1) << args[0];
    auto lines = splitLines(run.stderrText);
    ASSERT_EQ(lines.size(), 1u) << run.stderrText;
    EXPECT_EQ(logText(lines[0]), kNoAPIKey);
  }
}

// ---- start-up that reaches serving ---------------------------------------

// The start line without its date prefix; "" when the viewer did not start.
std::string startLine(const ViewerProcess& viewer) {
  auto line = viewer.waitForLine("Tarvik Beleg-Viewer h\xC3\xB6rt auf");
  return line ? logText(*line) : "";
}

// The part of the start line after the listen address.
std::string startLineTail(const ViewerProcess& viewer) {
  std::string line = startLine(viewer);
  size_t open = line.find("  (");
  return open == std::string::npos ? line : line.substr(open + 2);
}

struct StartCase {
  std::string name;
  std::vector<std::string> args;
  Env env;
  std::string configFile;  // content of config.ini in the working directory, if not empty
  std::string wantTail;    // start line from the "(" on
};

void runStartCases(const std::vector<StartCase>& cases) {
  for (const auto& c : cases) {
    TempDir dir;
    if (!c.configFile.empty()) dir.write("config.ini", c.configFile);
    ViewerProcess viewer({.args = c.args, .env = c.env, .workDir = dir.path()});
    ASSERT_TRUE(viewer.ready()) << c.name << "\n" << viewer.stderrText();
    EXPECT_EQ(startLineTail(viewer), c.wantTail) << c.name;
    EXPECT_EQ(viewer.stderrLines().size(), 1u) << c.name << "\n" << viewer.stderrText();
  }
}

TEST(StartUp, StartLineWithDefaultsAndListenAddress) {
  ViewerProcess viewer({.args = {"-apikey=k"}});
  ASSERT_TRUE(viewer.ready()) << viewer.stderrText();
  EXPECT_EQ(startLine(viewer),
            "Tarvik Beleg-Viewer h\xC3\xB6rt auf 127.0.0.1:" + std::to_string(viewer.port()) +
                "  (Tarvik http://localhost:8180, Archiv 1, User \"\")");
}

TEST(StartUp, LayersFromDefaultsOverFileAndEnvironmentToCommandLine) {
  const std::string file = "host=file:1\nproto=fileproto\narchive=11\nuser=fileuser\napikey=k\n";
  const Env env = {{"TARVIK_HOST", "env:2"}, {"TARVIK_ARCHIVE", "22"}};
  runStartCases({
      {"file only", {}, {}, file, "(Tarvik fileproto://file:1, Archiv 11, User \"fileuser\")"},
      {"environment over file",
       {},
       env,
       file,
       "(Tarvik fileproto://env:2, Archiv 22, User \"fileuser\")"},
      {"command line over both",
       {"-host", "flag:3", "--user=flaguser"},
       env,
       file,
       "(Tarvik fileproto://flag:3, Archiv 22, User \"flaguser\")"},
      {"last of a repeated flag",
       {"-archive=1", "-archive=2", "--archive", "3"},
       env,
       file,
       "(Tarvik fileproto://env:2, Archiv 3, User \"fileuser\")"},
      // An empty file line for proto wins over the earlier one in the file, and
      // then leaves the built-in default.
      {"empty values never clear a lower layer",
       {"-host=", "-user=", "-archive="},
       {{"TARVIK_HOST", ""}, {"TARVIK_USER", ""}, {"TARVIK_APIKEY", ""}},
       file + "proto=\n",
       "(Tarvik http://file:1, Archiv 11, User \"fileuser\")"},
      {"environment values are not trimmed",
       {},
       {{"TARVIK_USER", " a b "}},
       file,
       "(Tarvik fileproto://file:1, Archiv 11, User \" a b \")"},
      {"user quoted with escapes",
       {"-user=a\"b\\c\t\xC3\xBC"},
       {},
       "apikey=k\n",
       "(Tarvik http://localhost:8180, Archiv 1, User \"a\\\"b\\\\c\\t\xC3\xBC\")"},
      {"text flag takes a next argument that begins with a dash",
       {"-user", "-h"},
       {},
       "apikey=k\n",
       "(Tarvik http://localhost:8180, Archiv 1, User \"-h\")"},
  });
}

TEST(StartUp, APIKeyFromAnyLayer) {
  runStartCases({
      {"file, key in mixed case",
       {},
       {},
       "[Tarvik]\n  apiKey = k\n",
       "(Tarvik http://localhost:8180, Archiv 1, User \"\")"},
      {"environment",
       {},
       {{"TARVIK_APIKEY", "k"}},
       "",
       "(Tarvik http://localhost:8180, Archiv 1, User \"\")"},
      {"flag taking the next argument",
       {"-apikey", "-k"},
       {},
       "",
       "(Tarvik http://localhost:8180, Archiv 1, User \"\")"},
  });
}

TEST(StartUp, TLSNoteFollowsProtoAndTheInsecureSwitchOfAllLayers) {
  const std::string remote = "-host=dms.example:8443";
  const std::string on =
      "(Tarvik https://dms.example:8443, Archiv 1, User \"\", TLS-Pr\xC3\xBC"
      "fung an)";
  const std::string off =
      "(Tarvik https://dms.example:8443, Archiv 1, User \"\", TLS-Pr\xC3\xBC"
      "fung AUS)";
  const Env https = {{"TARVIK_PROTO", "https"}, {"TARVIK_APIKEY", "k"}};
  Env httpsBlank = https;
  httpsBlank["TARVIK_INSECURE"] = "   ";
  Env httpsTrue = https;
  httpsTrue["TARVIK_INSECURE"] = "ja";
  runStartCases({
      {"checks on by default", {remote}, https, "", on},
      {"bare switch", {remote, "-insecure"}, https, "", off},
      {"switch with a true word", {remote, "--insecure=T"}, https, "", off},
      {"true word in upper case with blanks in the file",
       {remote},
       https,
       "insecure =  TRUE  \n",
       off},
      {"switch off on the command line beats the file",
       {remote, "-insecure=false"},
       https,
       "insecure=true\n",
       on},
      {"switch not given: the file stands", {remote}, https, "insecure=1\n", off},
      {"switch not given: the environment stands", {remote}, httpsTrue, "", off},
      {"blank environment value turns it off", {remote}, httpsBlank, "insecure=yes\n", on},
      {"last of a repeated switch", {remote, "-insecure", "-insecure=0"}, https, "", on},
      {"local DMS host skips the checks",
       {"-host=localhost:8443"},
       https,
       "",
       "(Tarvik https://localhost:8443, Archiv 1, User \"\", TLS-Pr\xC3\xBC"
       "fung AUS)"},
      {"no note for upper-case HTTPS",
       {remote, "-proto=HTTPS", "-insecure"},
       https,
       "",
       "(Tarvik HTTPS://dms.example:8443, Archiv 1, User \"\")"},
      {"no note for http",
       {remote, "-proto=http", "-insecure"},
       https,
       "",
       "(Tarvik http://dms.example:8443, Archiv 1, User \"\")"},
  });
}

// ---- settings file --------------------------------------------------------

TEST(SettingsFile, MissingOrEmptyPathIsSkippedSilently) {
  TempDir dir;
  dir.write("config.ini", "user=fromfile\n");
  runStartCases({
      {"missing file",
       {"-apikey=k", "-config=absent.ini"},
       {},
       "",
       "(Tarvik http://localhost:8180, Archiv 1, User \"\")"},
      {"missing directory on the path",
       {"-apikey=k", "-config", "no/such/dir.ini"},
       {},
       "",
       "(Tarvik http://localhost:8180, Archiv 1, User \"\")"},
      // The empty path reads no file, not even config.ini in the working directory.
      {"empty path",
       {"-apikey=k", "-config="},
       {},
       "user=fromfile\n",
       "(Tarvik http://localhost:8180, Archiv 1, User \"\")"},
      {"another file by its path",
       {"-config", (dir.path() / "config.ini").string()},
       {{"TARVIK_APIKEY", "k"}},
       "",
       "(Tarvik http://localhost:8180, Archiv 1, User \"fromfile\")"},
  });
}

TEST(SettingsFile, UnreadableFileIsFatalAndNothingOfItIsApplied) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string content;     // of config.ini, written when not empty
    std::string wantPrefix;  // the fatal line starts so
  };
  const std::string longLine = "user=" + std::string(65531, 'x') + "\n";  // 65536 bytes
  const Case cases[] = {
      {"a directory", {"-config=."}, "", "Konfiguration .: "},
      {"a line of 65536 bytes after valid lines",
       {},
       "apikey=k\nhost=h:1\n" + longLine,
       "Konfiguration config.ini: "},
      {"a line of 65536 bytes named by the flag",
       {"-config", "./config.ini"},
       "apikey=k\n" + longLine + "user=u\n",
       "Konfiguration ./config.ini: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (!c.content.empty()) dir.write("config.ini", c.content);
    RunResult run = runViewer(c.args, {{"TARVIK_APIKEY", "k"}}, dir.path());
    EXPECT_EQ(run.exitStatus, 1) << c.name;
    auto lines = splitLines(run.stderrText);
    ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << run.stderrText;
    EXPECT_TRUE(logText(lines[0]).starts_with(c.wantPrefix)) << lines[0];
    EXPECT_GT(logText(lines[0]).size(), c.wantPrefix.size()) << "the error text is missing";
  }
}

TEST(SettingsFile, ByteOrderMarkHidesTheFirstKey) {
  TempDir dir;
  dir.write("config.ini",
            "\xEF\xBB\xBF"
            "apikey=k\n");
  RunResult run = runViewer({}, {}, dir.path());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(logText(splitLines(run.stderrText).at(0)), kNoAPIKey);

  runStartCases({{"key on the second line",
                  {},
                  {},
                  "\xEF\xBB\xBF; comment\napikey=k\n",
                  "(Tarvik http://localhost:8180, Archiv 1, User \"\")"}});
}

// ---- fatal lines ----------------------------------------------------------

TEST(StartUp, WithoutAPIKeyOnlyTheFatalLineAndExitOne) {
  TempDir dir;
  dir.write("config.ini", "apikey=\nuser=u\npass=geheim\n");
  RunResult run = runViewer({"-apikey=", "-pass=geheim"}, {{"TARVIK_APIKEY", ""}}, dir.path());
  EXPECT_EQ(run.exitStatus, 1);
  auto lines = splitLines(run.stderrText);
  ASSERT_EQ(lines.size(), 1u) << run.stderrText;
  EXPECT_EQ(logText(lines[0]), kNoAPIKey);
}

TEST(StartUp, UnusableNumericSettingsAreFatalFromFileAndEnvironment) {
  struct Case {
    std::string file;  // the settings file besides apikey=k
    std::map<std::string, std::string> env;
    std::string line;  // the one fatal line
  };
  const Case cases[] = {
      {"dmsidleconns=zwei\n", {}, "dmsidleconns \"zwei\": keine ganze Zahl von 1 bis 100000"},
      // The environment lies over a usable value in the file.
      {"dmsidleconns=8\n",
       {{"TARVIK_DMSIDLECONNS", "0"}},
       "dmsidleconns \"0\": keine ganze Zahl von 1 bis 100000"},
      {"dmsmaxbytes=64M\n", {}, "dmsmaxbytes \"64M\": keine ganze Zahl von 1 bis 1099511627776"},
      {"",
       {{"TARVIK_DMSMAXINFLIGHT", "0"}},
       "dmsmaxinflight \"0\": keine ganze Zahl von 1 bis 1099511627776"},
      {"sendseconds=60s\n", {}, "sendseconds \"60s\": keine ganze Zahl von 0 bis 86400"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("config.ini", "apikey=k\n" + c.file);
    RunResult run = runViewer({"-listen=127.0.0.1:0"}, c.env, dir.path());
    EXPECT_EQ(run.exitStatus, 1) << c.line;
    auto lines = splitLines(run.stderrText);
    ASSERT_EQ(lines.size(), 1u) << run.stderrText;
    EXPECT_EQ(logText(lines[0]), c.line);
  }
}

// A listening socket on 127.0.0.1 that holds its port for the test.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST(StartUp, UnusableListenAddressLogsStartLineThenFatalLine) {
  PortHolder taken;
  const std::string inUse = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    std::string listen;
    std::string wantFatalPrefix;
  };
  const Case cases[] = {
      {inUse, "listen tcp " + inUse + ": "},
      {"127.0.0.1", "listen tcp 127.0.0.1: "},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: "},
  };
  for (const auto& c : cases) {
    RunResult run = runViewer({"-apikey=k", "-listen=" + c.listen});
    EXPECT_EQ(run.exitStatus, 1) << c.listen;
    auto lines = splitLines(run.stderrText);
    ASSERT_EQ(lines.size(), 2u) << run.stderrText;
    EXPECT_EQ(logText(lines[0]), "Tarvik Beleg-Viewer h\xC3\xB6rt auf " + c.listen +
                                     "  (Tarvik http://localhost:8180, Archiv 1, User \"\")");
    EXPECT_TRUE(logText(lines[1]).starts_with(c.wantFatalPrefix)) << lines[1];
  }
}

// ---- secrets and the settings that reach the DMS ---------------------------

TEST(Secrets, PasswordAndAPIKeyNeverReachStandardError) {
  const std::string pass = "Pa55-geheim";
  const std::string key = "Key-7f3a9";
  // Start line, a fatal settings line and a failing DMS login.
  ViewerProcess viewer({.args = {"-host=127.0.0.1:1", "-user=anna"},
                        .env = {{"TARVIK_PASS", pass}, {"TARVIK_APIKEY", key}}});
  ASSERT_TRUE(viewer.ready()) << viewer.stderrText();
  EXPECT_EQ(httpGet(viewer.port(), "/thumb?doc=5").status, 404);
  EXPECT_EQ(httpGet(viewer.port(), "/?Erp+BelegNr=RE001").status, 200);
  ASSERT_TRUE(viewer.waitForLine("Suche"));
  viewer.stop();

  TempDir dir;
  dir.write("config.ini", "pass=" + pass + "\napikey=" + key + "\n" + std::string(70000, 'x'));
  RunResult fatal = runViewer({}, {}, dir.path());
  EXPECT_EQ(fatal.exitStatus, 1);

  for (const std::string& text : {viewer.stderrText(), fatal.stderrText}) {
    EXPECT_EQ(text.find(pass), std::string::npos) << text;
    EXPECT_EQ(text.find(key), std::string::npos) << text;
  }
}

// The process list, which every local user can read, shows neither the
// password nor the API key once the flags are read; other values stay.
TEST(Secrets, PasswordAndAPIKeyFlagsVanishFromTheProcessList) {
  ViewerProcess viewer(
      {.args = {"-user=anna", "-pass=geheim-123", "--apikey", "key-456", "-linkport", "17001"}});
  ASSERT_TRUE(viewer.ready()) << viewer.stderrText();
  std::ifstream in("/proc/" + std::to_string(viewer.pid()) + "/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(cmdline.find("-user=anna"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("geheim-123"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("key-456"), std::string::npos) << cmdline;
  // Each value keeps its length; the arguments around it are untouched.
  const std::string hidden = std::string("-pass=xxxxxxxxxx") + '\0' + "--apikey" + '\0' +
                             "xxxxxxx" + '\0' + "-linkport" + '\0' + "17001";
  EXPECT_NE(cmdline.find(hidden), std::string::npos) << cmdline;
}

TEST(Settings, CredentialsArchiveAndLinkHostReachTheDMSAndThePage) {
  subdms::Data data;
  data.attributes = {{"belegnr", "BelegNr"}};
  data.documents = {{.id = 42, .attributes = {{"belegnr", "RE001"}}, .pages = {{"GIF89a"}}}};
  subdms::SubstituteDms dms(
      {.data = data,
       .credentials = {
           .user = "fileuser", .pass = "envpass", .apiKey = "flagkey", .archive = "7"}});
  TempDir dir;
  dir.write("config.ini", "user=fileuser\npass=filepass\napikey=filekey\narchive=7\n");
  const Env env = {{"TARVIK_PASS", "envpass"}, {"TARVIK_APIKEY", "envkey"}};

  struct Case {
    std::vector<std::string> args;
    std::string wantLinkHost;
  };
  const Case cases[] = {
      {{"-host", dms.hostPort(), "-apikey=flagkey"}, "127.0.0.1"},
      {{"-host", dms.hostPort(), "-apikey=flagkey", "-linkhost=dms-client.example"},
       "dms-client.example"},
  };
  for (const auto& c : cases) {
    ViewerProcess viewer({.args = c.args, .env = env, .workDir = dir.path()});
    ASSERT_TRUE(viewer.ready()) << viewer.stderrText();
    HttpResponse page = httpGet(viewer.port(), "/?BelegNr=RE001");
    ASSERT_EQ(page.status, 200) << page.error;
    EXPECT_NE(page.body.find("data-linkhost=\"" + c.wantLinkHost + "\""), std::string::npos)
        << page.body.substr(0, 3000) << "\n"
        << viewer.stderrText();
    EXPECT_NE(page.body.find("data-archive=\"7\""), std::string::npos);
    EXPECT_NE(page.body.find("data-linkport=\"17001\""), std::string::npos);
  }
  auto logins = dms.requests(subdms::Route::Login);
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(logins.front().path, "/api/connect/7");
  EXPECT_EQ(logins.front().query, "apiKey=flagkey&pass=envpass&user=fileuser");
}

}  // namespace
