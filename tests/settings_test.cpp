// The settings layers as pure functions: parseBool, hostOnly, parseINI,
// envMap and applyMap.
#include "cmd/viewer/program/settings.h"

#include "base/ipaddr.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/viewer_process.h"

namespace viewer {
namespace {

using testsupport::TempDir;

// The accepted words are 1, ja, on, yes and true. The other rows are near misses: single letters,
// another number, a word with a blank inside or a digit behind it, a word in quotes. They read as
// false like empty text, so a misspelt value means off and is no error.
TEST(ParseBool, TrueOnlyForTheFiveWordsAfterTrimAndLowerCase) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"1", true},      {"ja", true},        {"on", true},     {"yes", true},
      {"true", true},   {" TRUE ", true},    {"\tJa\n", true}, {"\u00a0On\u2003", true},
      {"YES", true},    {"0", false},        {"t", false},     {"T", false},
      {"false", false}, {"nein", false},     {"", false},      {"   ", false},
      {"y", false},     {"2", false},        {"true1", false}, {"tr ue", false},
      {"off", false},   {"\"true\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseBool(c.in), c.want) << base::quote(c.in);
}

// The text is split only when the last colon is the sole one or directly follows a closing
// bracket; otherwise it comes back unchanged and no error is raised. So [fe80::1%eth0]:80 loses
// brackets and port, while fe80::1:8180 stays whole because nothing marks where the address ends.
TEST(HostOnly, SplitsAtTheLastColonOrKeepsTheWholeText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"localhost:8180", "localhost"},
      {"dms.example.com:443", "dms.example.com"},
      {"10.0.0.5:8180", "10.0.0.5"},
      {"[::1]:8180", "::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"dms:", "dms"},             // empty port part
      {":8180", ""},               // only a colon and a port
      {"localhost", "localhost"},  // no colon
      {"::1", "::1"},              // unbracketed IPv6: a further colon
      {"fe80::1:8180", "fe80::1:8180"},
      {"[::1]", "[::1]"},          // bracketed without port
      {"[::1]x:80", "[::1]x:80"},  // something between "]" and ":"
      {"[::1]:80]", "[::1]:80]"},  // a stray bracket
      {"a[b:80", "a[b:80"},
      {"a]b:80", "a]b:80"},
      {"[a:80", "[a:80"},  // no closing bracket
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hostOnly(c.in), c.want) << c.in;
}

TEST(SplitHostPort, NamesWhyItFails) {
  EXPECT_EQ(base::splitHostPort("127.0.0.1").error().text(),
            "address 127.0.0.1: missing port in address");
  EXPECT_EQ(base::splitHostPort("::1").error().text(), "address ::1: too many colons in address");
  auto parts = base::splitHostPort("[::]:80");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->host, "::");
  EXPECT_EQ(parts->port, "80");
}

// GoogleTest builds a new fixture object for each test, so each has its own directory. Within one
// test read() writes the same config.ini repeatedly, which needs dir.write to replace the old
// content: leftover lines would show up as extra keys.
class ParseINI : public ::testing::Test {
 protected:
  // The map read from a file with content; fails the test when reading fails.
  SettingsMap read(std::string_view content) {
    auto values = parseINI(dir.write("config.ini", content).string());
    // The ASSERT macros return without a value and cannot stand in a method with a result, so the
    // failure is recorded and the caller gets an empty map.
    EXPECT_TRUE(values) << values.error().error.text();
    return values ? *values : SettingsMap{};
  }
  TempDir dir;
};

// Each row compares the whole map, so a surplus key fails as well as a missing one. Section
// headers do not become part of a key, which is why host under [b] replaces host under [a].
TEST_F(ParseINI, LineRules) {
  struct Case {
    std::string name;
    std::string content;
    SettingsMap want;
  };
  // A carriage return is dropped only at the end of a line; inside one it is part of the value.
  // The byte-order mark sticks to the first key, so that map has no plain apikey. Its literal is
  // in two parts because a hex escape swallows all hex digits that follow, and the a of apikey is
  // one.
  const Case cases[] = {
      {"plain", "host=dms:8180\n", {{"host", "dms:8180"}}},
      {"key upper case, blanks around", "  APIKey  =  k1  \n", {{"apikey", "k1"}}},
      {"unicode blanks trimmed", "\u00a0user\u2003=\u3000anna\u00a0\n", {{"user", "anna"}}},
      {"comments and sections, indented",
       "; c\n  # c\n\t[dms]\nhost=h\n  ;host=x\n[other]\n",
       {{"host", "h"}}},
      {"first equals splits", "pass=a=b==c\n", {{"pass", "a=b==c"}}},
      {"quotes and comment signs stay", "user=\"x\" ; y # z\n", {{"user", "\"x\" ; y # z"}}},
      {"line without equals skipped", "host\nproto=https\n", {{"proto", "https"}}},
      {"later line wins across sections", "[a]\nhost=one\n[b]\nhost=two\n", {{"host", "two"}}},
      {"empty key and unknown keys are read", "=v\nfoo=bar\n", {{"", "v"}, {"foo", "bar"}}},
      {"empty value is kept as empty", "host=\n", {{"host", ""}}},
      {"CRLF", "host=h\r\nuser=u\r\n", {{"host", "h"}, {"user", "u"}}},
      {"lone CR does not end a line", "host=h\ruser=u\n", {{"host", "h\ruser=u"}}},
      {"last line without line feed", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"last line CR without line feed", "a=1\r", {{"a", "1"}}},
      {"byte-order mark stays in the first key",
       "\xEF\xBB\xBF"
       "apikey=k\nhost=h\n",
       {{"\xEF\xBB\xBF"
         "apikey",
         "k"},
        {"host", "h"}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.content), c.want) << c.name;
}

TEST_F(ParseINI, LineOf65535BytesIsReadAndOneMoreFails) {
  // The prefix user= has five bytes, so this line is exactly kMaxINILine bytes long without its
  // line feed. One more byte, a carriage return or the y added below, puts it over the limit.
  std::string longest = "user=" + std::string(kMaxINILine - 5, 'x');
  EXPECT_EQ(read("host=h\n" + longest + "\n").at("user").size(), kMaxINILine - 5);
  // The carriage return before the line feed counts.
  EXPECT_FALSE(parseINI(dir.write("cr.ini", "host=h\n" + longest + "\r\n").string()));
  // A too-long line fails the whole read, even as the last line without line
  // feed; the lines before it are reported as read so far.
  for (std::string ending : {"\n", ""}) {
    auto result = parseINI(dir.write("long.ini", "host=h\n" + longest + "y" + ending).string());
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().notExist);
    EXPECT_EQ(result.error().readSoFar, (SettingsMap{{"host", "h"}}));
    EXPECT_NE(result.error().error.text().find("long.ini"), std::string::npos);
  }
}

TEST_F(ParseINI, MissingFileAndEmptyPathCountAsNotExisting) {
  for (std::string path : {(dir.path() / "absent.ini").string(),
                           (dir.path() / "no-dir" / "config.ini").string(), std::string()}) {
    // The flag notExist separates an absent file from one that could not be read. A missing
    // directory on the way counts as absent, and so does an empty path.
    auto result = parseINI(path);
    ASSERT_FALSE(result) << path;
    EXPECT_TRUE(result.error().notExist) << path;
  }
}

TEST_F(ParseINI, DirectoryAndPathThroughAFileAreErrors) {
  // On Linux a directory can be opened for reading and only the read itself fails. A parser that
  // ignored that failure would take the directory for an empty file.
  auto asDir = parseINI(dir.path().string());
  ASSERT_FALSE(asDir);
  EXPECT_FALSE(asDir.error().notExist);

  // A path through a plain file is no missing file either.
  auto throughFile = parseINI((dir.write("plain", "x") / "config.ini").string());
  // The system answers ENOTDIR here, not the ENOENT of a missing file, and the two must stay
  // apart.
  ASSERT_FALSE(throughFile);
  EXPECT_FALSE(throughFile.error().notExist);
}

// Leaves root for an unprivileged user for good; true when that worked or
// the process was not root.
bool giveUpRoot() {
  constexpr uid_t kUnprivileged = 65534;
  if (geteuid() != 0) return true;
  // The order matters: once the user id is no longer root, the process may not change its groups,
  // so groups go first, then the group id, then the user id. Setting the real, effective and saved
  // ids together leaves no root id to return to.
  return setgroups(0, nullptr) == 0 &&
         setresgid(kUnprivileged, kUnprivileged, kUnprivileged) == 0 &&
         setresuid(kUnprivileged, kUnprivileged, kUnprivileged) == 0;
}

// Root reads a file whatever its mode, so the file is read by a child
// process that has given root up: the case holds for root and for others.
TEST_F(ParseINI, FileWithoutReadPermissionIsAnError) {
  auto locked = dir.write("locked.ini", "host=h\n");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  // Others need the search bit on the directory. Without it the open would fail with the same
  // "Permission denied", and the test would pass without reaching the mode of the file.
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);  // only the file refuses
  // The block runs in a child process, so the parent keeps its own rights. The exit status tells
  // the outcomes apart: 2 root was kept, 3 the read succeeded, 4 the error counted as a missing
  // file, 0 the expected refusal. The text on stderr is what the matcher checks.
  EXPECT_EXIT(
      {
        if (!giveUpRoot()) std::_Exit(2);
        auto denied = parseINI(locked.string());
        if (denied) std::_Exit(3);
        std::fprintf(stderr, "%s\n", denied.error().error.text().c_str());
        std::_Exit(denied.error().notExist ? 4 : 0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::HasSubstr("open " + locked.string() + ": Permission denied"));
}

// The two blanks of TARVIK_INSECURE count as a value and get into the map, while the empty
// TARVIK_LINKHOST is left out. TARVIK_OTHER and the unprefixed HOST must not appear either.
TEST(EnvMap, ReadsTheSettingsVariablesUntrimmedAndSkipsEmptyOnes) {
  const std::map<std::string, std::string> env = {
      {"TARVIK_PROTO", "https"},    {"TARVIK_HOST", " dms:1 "},
      {"TARVIK_ARCHIVE", "7"},      {"TARVIK_USER", "u"},
      {"TARVIK_PASS", "p"},         {"TARVIK_APIKEY", "k"},
      {"TARVIK_LISTEN", ":1"},      {"TARVIK_INSECURE", "  "},
      {"TARVIK_LINKHOST", ""},      {"TARVIK_LINKPORT", "17002"},
      {"TARVIK_OTHER", "x"},        {"HOST", "y"},
      {"TARVIK_DMSIDLECONNS", "8"}, {"TARVIK_ADMINLISTEN", "127.0.0.1:9"},
      {"TARVIK_DRAINSECONDS", "3"},
  };
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const SettingsMap want = {
      {"proto", "https"},
      {"host", " dms:1 "},
      {"archive", "7"},
      {"user", "u"},
      {"pass", "p"},
      {"apikey", "k"},
      {"listen", ":1"},
      {"insecure", "  "},
      {"linkport", "17002"},
      {"dmsidleconns", "8"},
      {"adminlisten", "127.0.0.1:9"},
      {"drainseconds", "3"},
  };
  EXPECT_EQ(envMap(lookup), want);
}

// An empty value means not set: archive and linkport keep the defaults 1 and 17001. Keys match in
// lower case only, the form parseINI delivers, so Host changes nothing and raises no error.
TEST(ApplyMap, NonEmptyValuesReplaceFieldsAndInsecureGoesThroughParseBool) {
  appConfig cfg = builtinDefaults();
  applyMap(cfg, {{"proto", "https"},
                 {"host", "dms:9"},
                 {"archive", ""},
                 {"user", "u"},
                 {"pass", "p"},
                 {"apikey", "k"},
                 {"listen", "127.0.0.1:1"},
                 {"linkhost", "lh"},
                 {"linkport", ""},
                 {"adminlisten", "127.0.0.1:2"},
                 {"drainseconds", "4"},
                 {"Host", "ignored"},
                 {"config", "ignored"},
                 {"insecure", " YES "}});
  EXPECT_EQ(cfg.Proto, "https");
  EXPECT_EQ(cfg.Host, "dms:9");
  EXPECT_EQ(cfg.Archive, "1");
  EXPECT_EQ(cfg.User, "u");
  EXPECT_EQ(cfg.Pass, "p");
  EXPECT_EQ(cfg.APIKey, "k");
  EXPECT_EQ(cfg.Listen, "127.0.0.1:1");
  EXPECT_EQ(cfg.LinkHost, "lh");
  EXPECT_EQ(cfg.LinkPort, "17001");
  EXPECT_EQ(cfg.AdminListen, "127.0.0.1:2");
  EXPECT_EQ(cfg.DrainSeconds, "4");
  EXPECT_TRUE(cfg.Insecure);

  // A non-empty word that is not true turns the switch off; empty leaves it.
  applyMap(cfg, {{"insecure", ""}});
  EXPECT_TRUE(cfg.Insecure);
  // Emptiness is tested before any trimming. Three blanks are therefore a value, parseBool makes
  // false of them, and the switch goes off.
  applyMap(cfg, {{"insecure", "   "}});
  EXPECT_FALSE(cfg.Insecure);
}

// applyMap takes the text without complaint, and a bad number surfaces only when idleConnsSetting
// reads the config. Empty text is skipped by applyMap, which leaves 1024 in force.
TEST(IdleConnsSetting, DefaultsTo1024AndTakesOnlyAWholeNumberInRange) {
  struct Case {
    std::string text;
    long want;  // 0: refused
  };
  // Both ends of the range are tried from inside and outside. The twenty-digit number does not fit
  // into 64 bits and must be refused, not wrapped round into the range.
  const Case cases[] = {
      {"", 1024},  {"1", 1},   {" 8 ", 8},    {"100000", 100000},
      {"0", 0},    {"-3", 0},  {"100001", 0}, {"2x", 0},
      {"zwei", 0}, {"1.5", 0}, {"+4", 0},     {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    appConfig cfg = builtinDefaults();
    applyMap(cfg, {{"dmsidleconns", c.text}});
    auto got = idleConnsSetting(cfg);
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(),
                "dmsidleconns " + base::quote(c.text) + ": keine ganze Zahl von 1 bis 100000");
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(DrainSetting, DefaultsTo10AndTakesOnlyAWholeNumberOfSecondsInRange) {
  struct Case {
    std::string text;
    long want;  // -1: refused
  };
  const Case cases[] = {
      {"", 10},   {"0", 0},    {" 3 ", 3},  {"3600", 3600}, {"3601", -1},
      {"-1", -1}, {"1.5", -1}, {"10s", -1}, {"zehn", -1},
  };
  for (const auto& c : cases) {
    appConfig cfg = builtinDefaults();
    applyMap(cfg, {{"drainseconds", c.text}});
    auto got = drainSetting(cfg);
    if (c.want < 0) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(),
                "drainseconds " + base::quote(c.text) + ": keine ganze Zahl von 0 bis 3600");
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(got->count(), c.want) << c.text;
    }
  }
}

TEST(ConnectionLimitsSetting, DefaultsTo75And60And60AndTakesWholeSecondsWithZeroForOff) {
  const httpd::ConnectionLimits defaults = *connectionLimitsSetting(builtinDefaults());
  EXPECT_EQ(defaults.idle, std::chrono::seconds(75));
  EXPECT_EQ(defaults.header, std::chrono::seconds(60));
  EXPECT_EQ(defaults.send, std::chrono::seconds(60));

  appConfig cfg = builtinDefaults();
  applyMap(cfg, {{"idleseconds", " 0 "}, {"headerseconds", "86400"}, {"sendseconds", "5"}});
  const auto set = connectionLimitsSetting(cfg);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->idle.count(), 0);
  EXPECT_EQ(set->header, std::chrono::hours(24));
  EXPECT_EQ(set->send, std::chrono::seconds(5));

  // Each key goes wrong alone while the other two keep their defaults: one bad text refuses the
  // whole set, and the message has to name its key.
  for (const std::string key : {"idleseconds", "headerseconds", "sendseconds"}) {
    for (const std::string bad : {"-1", "86401", "1.5", "60s"}) {
      appConfig wrong = builtinDefaults();
      applyMap(wrong, {{key, bad}});
      const auto refused = connectionLimitsSetting(wrong);
      ASSERT_FALSE(refused) << key << "=" << bad;
      EXPECT_EQ(refused.error().text(),
                key + " " + base::quote(bad) + ": keine ganze Zahl von 0 bis 86400");
    }
  }
}

TEST(AnswerByteSettings, DefaultAndTakeOnlyAWholeNumberOfBytesInRange) {
  struct Setting {
    std::string key;
    base::Result<uint64_t> (*read)(const appConfig&);
    uint64_t byDefault;
  };
  const Setting settings[] = {
      {"dmsmaxbytes", answerBytesSetting, 67108864},
      {"dmsmaxinflight", bytesInFlightSetting, 536870912},
  };
  struct Case {
    std::string text;
    uint64_t want;  // 0: refused
  };
  const Case cases[] = {
      {"1", 1},   {" 4096 ", 4096}, {"1099511627776", 1099511627776},
      {"0", 0},   {"-1", 0},        {"1099511627777", 0},
      {"64M", 0}, {"1e6", 0},       {"99999999999999999999", 0},
  };
  for (const Setting& s : settings) {
    // One config serves all cases of a setting. The default must be read before the first
    // applyMap, and no case may have empty text, which would leave the value of the case before in
    // place.
    appConfig cfg = builtinDefaults();
    auto byDefault = s.read(cfg);
    ASSERT_TRUE(byDefault) << s.key;
    EXPECT_EQ(*byDefault, s.byDefault) << s.key;
    for (const auto& c : cases) {
      SCOPED_TRACE(s.key + "=" + c.text);
      applyMap(cfg, {{s.key, c.text}});
      auto got = s.read(cfg);
      if (c.want == 0) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(),
                  s.key + " " + base::quote(c.text) + ": keine ganze Zahl von 1 bis 1099511627776");
      } else {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.want);
      }
    }
  }
}

TEST(BuiltinDefaults, AreTheDocumentedOnes) {
  appConfig cfg = builtinDefaults();
  EXPECT_EQ(cfg.Proto, "http");
  EXPECT_EQ(cfg.Host, "localhost:8180");
  EXPECT_EQ(cfg.Archive, "1");
  EXPECT_EQ(cfg.User + cfg.Pass + cfg.APIKey + cfg.LinkHost, "");
  EXPECT_FALSE(cfg.Insecure);
  EXPECT_EQ(cfg.Listen, ":8181");
  EXPECT_EQ(cfg.LinkPort, "17001");
}

}  // namespace
}  // namespace viewer
