// The units behind allowfrom and signed links, without a network: the
// allow list, link signatures and /thumb credentials against fixed vectors
// and clocks, the masking of log lines, and the signing snippets of
// docs/operating.md run against the documented test vector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/ipaddr.h"
#include "cmd/viewer/access/access.h"
#include "cmd/viewer/access/link_signature.h"
#include "tests/support/viewer_process.h"

namespace {

using viewer::AllowList;
using viewer::LinkFault;
using viewer::LinkKeys;
using viewer::linkSignature;

// The test vector of docs/operating.md, computed independently (Python's
// hmac module) when it was written down.
constexpr const char* kVectorKey = "beleg-schluessel-2026";
// The signature covers these characters as written, + included, so a caller that re-encodes the
// query gets another signature.
constexpr const char* kVectorQuery = "Erp+BelegNr=RE001";
constexpr int64_t kVectorExp = 1893456000;
constexpr const char* kVectorSig = "uPoG5-nbQDK1OJlUC6yJXntXFV1PYd6--n9wyn7HnMg";
const std::string kVectorSigned = std::string(kVectorQuery) + "&exp=1893456000";
const std::string kSecondKey = "zweiter-schluessel";

// Checks the bare signature first and then the whole link, which also shows that sign uses the
// first key of the list and appends exp before sig.
TEST(LinkSignature, MatchesTheDocumentedVector) {
  EXPECT_EQ(linkSignature(kVectorKey, kVectorSigned), kVectorSig);
  const LinkKeys keys({kVectorKey, kSecondKey});
  EXPECT_EQ(keys.sign(kVectorQuery, kVectorExp), kVectorSigned + "&sig=" + kVectorSig);
  // An empty query signs exp alone.
  const std::string bare = keys.sign("", kVectorExp);
  EXPECT_EQ(bare, "exp=1893456000&sig=" + linkSignature(kVectorKey, "exp=1893456000"));
  EXPECT_EQ(keys.verify(bare, kVectorExp), kVectorExp);
}

// Each case pairs a query and a clock with the expiry time verify returns, or with the fault it
// reports. The clock is an argument, so no case depends on the real time.
TEST(LinkSignature, VerifiesOnlyGenuineUnexpiredLinksLastParameterSigned) {
  const LinkKeys keys({kVectorKey, kSecondKey});
  const std::string vector = kVectorSigned + "&sig=" + kVectorSig;
  // Gives text a genuine signature, so that the cases for a bad exp fail for their form alone and
  // not for the signature.
  const auto signedBy = [](const std::string& key, const std::string& text) {
    return text + "&sig=" + linkSignature(key, text);
  };
  struct Case {
    std::string name;
    std::string query;
    int64_t now;
    std::expected<int64_t, LinkFault> want;
  };
  const int64_t before = kVectorExp - 600;
  const auto fault = [](LinkFault f) { return std::unexpected(f); };
  // The table fixes the borders: exp itself still counts as valid and one second later does not.
  // Missing means no sig at all, whatever else is there. A sig beside an absent, repeated or
  // non-decimal exp, or one that is not last, is Malformed. A well-formed link whose signature
  // fits no key is BadSignature. The escaped %31893456000 would decode to the right number and is
  // still Malformed, as exp must be plain digits.
  const Case cases[] = {
      {"the vector", vector, before, kVectorExp},
      {"the second key", signedBy(kSecondKey, kVectorSigned), before, kVectorExp},
      {"at exp itself", vector, kVectorExp, kVectorExp},
      {"a second after exp", vector, kVectorExp + 1, fault(LinkFault::Expired)},
      {"no signature", kVectorSigned, before, fault(LinkFault::Missing)},
      {"no parameters", "", before, fault(LinkFault::Missing)},
      {"criteria only", kVectorQuery, before, fault(LinkFault::Missing)},
      {"no exp", signedBy(kVectorKey, kVectorQuery), before, fault(LinkFault::Malformed)},
      {"exp not decimal", signedBy(kVectorKey, "Erp+BelegNr=RE001&exp=1893456000x"), before,
       fault(LinkFault::Malformed)},
      {"exp negative", signedBy(kVectorKey, "Erp+BelegNr=RE001&exp=-1"), before,
       fault(LinkFault::Malformed)},
      {"exp empty", signedBy(kVectorKey, "Erp+BelegNr=RE001&exp="), before,
       fault(LinkFault::Malformed)},
      {"exp escaped", signedBy(kVectorKey, "Erp+BelegNr=RE001&exp=%31893456000"), before,
       fault(LinkFault::Malformed)},
      {"exp twice", signedBy(kVectorKey, kVectorSigned + "&exp=1893456000"), before,
       fault(LinkFault::Malformed)},
      {"sig not last", vector + "&Erp+BelegNr=RE002", before, fault(LinkFault::Malformed)},
      {"sig twice", signedBy(kVectorKey, vector), before, fault(LinkFault::Malformed)},
      {"sig alone", std::string("sig=") + kVectorSig, before, fault(LinkFault::Malformed)},
      {"a trailing &", vector + "&", before, fault(LinkFault::Malformed)},
      {"an unknown key", signedBy("anderer-schluessel", kVectorSigned), before,
       fault(LinkFault::BadSignature)},
      {"criteria changed", "Erp+BelegNr=RE002&exp=1893456000&sig=" + std::string(kVectorSig),
       before, fault(LinkFault::BadSignature)},
      {"exp changed", "Erp+BelegNr=RE001&exp=1893456001&sig=" + std::string(kVectorSig), before,
       fault(LinkFault::BadSignature)},
      {"a parameter added", "a=1&" + vector, before, fault(LinkFault::BadSignature)},
      {"padding added", vector + "=", before, fault(LinkFault::BadSignature)},
      {"signature cut", vector.substr(0, vector.size() - 1), before,
       fault(LinkFault::BadSignature)},
      {"empty signature", kVectorSigned + "&sig=", before, fault(LinkFault::BadSignature)},
      // Forged and expired reads as forged: expiry is told only of genuine links.
      {"forged and expired", signedBy("anderer-schluessel", kVectorSigned), kVectorExp + 1,
       fault(LinkFault::BadSignature)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys.verify(c.query, c.now), c.want) << c.name << ": " << c.query;
  }
}

// A credential covers the document number and the expiry, but not page or height, so one serves
// all pages of its document.
TEST(LinkSignature, ThumbCredentialsAreBoundToDocumentAndExpiry) {
  const LinkKeys keys({kVectorKey, kSecondKey});
  // The same keys in the other order, so this one signs with kSecondKey while keys must still
  // accept the result.
  const LinkKeys rotated({kSecondKey, kVectorKey});
  const std::string exp = std::to_string(kVectorExp);
  const std::string credential = keys.thumbCredential(1001, kVectorExp);
  const auto thumb = [&](const std::string& doc, const std::string& cred) {
    return "doc=" + doc + "&page=2&height=1080&exp=" + exp + "&cred=" + cred;
  };
  struct Case {
    std::string name;
    std::string query;
    int64_t doc;
    int64_t now;
    std::expected<int64_t, LinkFault> want;
  };
  const int64_t before = kVectorExp - 600;
  const auto fault = [](LinkFault f) { return std::unexpected(f); };
  // verifyThumb gets the document number as an argument of its own. In "another document" both
  // that argument and the query say 1002, while the credential was made for 1001. Unlike in a
  // link, an absent exp counts here as Missing rather than Malformed. The link's own signature is
  // no substitute for a credential, though it comes from the same key.
  const Case cases[] = {
      {"its document", thumb("1001", credential), 1001, before, kVectorExp},
      {"made with the other key", thumb("1001", rotated.thumbCredential(1001, kVectorExp)), 1001,
       before, kVectorExp},
      {"at exp itself", thumb("1001", credential), 1001, kVectorExp, kVectorExp},
      {"after exp", thumb("1001", credential), 1001, kVectorExp + 1, fault(LinkFault::Expired)},
      {"another document", thumb("1002", credential), 1002, before, fault(LinkFault::BadSignature)},
      {"another exp", "doc=1001&exp=1893456001&cred=" + credential, 1001, before,
       fault(LinkFault::BadSignature)},
      {"the link's signature", thumb("1001", kVectorSig), 1001, before,
       fault(LinkFault::BadSignature)},
      {"no credential", "doc=1001&exp=" + exp, 1001, before, fault(LinkFault::Missing)},
      {"no exp", "doc=1001&cred=" + credential, 1001, before, fault(LinkFault::Missing)},
      {"exp not decimal", "doc=1001&exp=1e9&cred=" + credential, 1001, before,
       fault(LinkFault::Malformed)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys.verifyThumb(c.query, c.doc, c.now), c.want) << c.name << ": " << c.query;
  }
  // A credential is never a link signature, whatever the query.
  EXPECT_EQ(keys.verify(kVectorSigned + "&sig=" + credential, before),
            std::unexpected(LinkFault::BadSignature));
}

TEST(LinkKeys, AreTheCommaSeparatedEntriesTrimmed) {
  // Splitting yields " alt ", " ", "neu", "" and " "; the three blank ones drop out and the order
  // stays, which matters because the first key signs.
  EXPECT_EQ(LinkKeys::parse(" alt , ,neu,, ").keys(), (std::vector<std::string>{"alt", "neu"}));
  EXPECT_EQ(LinkKeys::parse("nur-einer").keys(), (std::vector<std::string>{"nur-einer"}));
  EXPECT_TRUE(LinkKeys::parse("").empty());
  EXPECT_TRUE(LinkKeys::parse(" , ,").empty());
}

TEST(MaskLinkTarget, HidesSignaturesAndCredentialsOnly) {
  // A sig without a value is masked too, and so is each repeat, while other parameters and targets
  // without a query stay untouched.
  const std::pair<std::string, std::string> cases[] = {
      {"/?Erp+BelegNr=RE001&exp=1893456000&sig=uPoG5",
       "/?Erp+BelegNr=RE001&exp=1893456000&sig=***"},
      {"/thumb?doc=1001&exp=5&cred=abc&page=2", "/thumb?doc=1001&exp=5&cred=***&page=2"},
      {"/?sig&a=&b", "/?sig=***&a=&b"},
      {"/?sig=1&sig=2", "/?sig=***&sig=***"},
      {"/Tarvik", "/Tarvik"},
  };
  for (const auto& [target, masked] : cases) EXPECT_EQ(viewer::maskLinkTarget(target), masked);
}

std::optional<base::IPAddress> ip(const char* text) {
  return base::parseIP(text);
}

TEST(AllowList, ServesOnlyItsNetworksAndTheirIPv4MappedForms) {
  struct Case {
    std::string setting;
    std::optional<base::IPAddress> peer;
    bool allowed;
  };
  const std::string mixed = " 10.0.0.0/8 , 192.168.1.5,,2001:db8::/32, ::1 ";
  const Case cases[] = {
      {"", ip("203.0.113.9"), true},     {"", std::nullopt, true},
      {mixed, ip("10.200.3.4"), true},   {mixed, ip("::ffff:10.200.3.4"), true},
      {mixed, ip("192.168.1.5"), true},  {mixed, ip("::ffff:192.168.1.5"), true},
      {mixed, ip("192.168.1.6"), false}, {mixed, ip("11.0.0.1"), false},
      {mixed, ip("127.0.0.1"), false},   {mixed, ip("2001:db8:ffff::1"), true},
      {mixed, ip("2001:db9::1"), false}, {mixed, ip("::1"), true},
      {mixed, std::nullopt, false},      {"127.0.0.1", ip("::ffff:127.0.0.1"), true},
      {"127.0.0.1", ip("::1"), false},   {"::1", ip("127.0.0.1"), false},
  };
  for (const Case& c : cases) {
    const base::Result<AllowList> list = AllowList::parse(c.setting);
    ASSERT_TRUE(list) << c.setting << ": " << list.error().text();
    EXPECT_EQ(list->allows(c.peer), c.allowed) << c.setting;
  }
}

TEST(AllowList, NamesTheFirstEntryThatIsNoAddressOrNetwork) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.0/33", "10.0.0.0/33"},   {"10.0.0.1, proxy.example", "proxy.example"},
      {"10.0.0.256", "10.0.0.256"},     {"fe80::1%eth0", "fe80::1%eth0"},
      {"10.0.0.0/8/8", "10.0.0.0/8/8"}, {"::1/129", "::1/129"},
      {"10.0.0.0/", "10.0.0.0/"},
  };
  for (const auto& [setting, entry] : cases) {
    const base::Result<AllowList> list = AllowList::parse(setting);
    ASSERT_FALSE(list) << setting;
    EXPECT_EQ(list.error().text(),
              "allowfrom \"" + entry + "\": keine IP-Adresse und kein Netz (CIDR)");
  }
}

// The "Signed links" section of docs/operating.md; "" when there is none.
std::string signedLinksSection() {
  // A file that cannot be opened leaves the text empty, so the search below finds no section and
  // the result is "".
  std::ifstream file(std::string(TARVIK_SOURCE_DIR) + "/docs/operating.md");
  std::stringstream text;
  text << file.rdbuf();
  const std::string doc = text.str();
  const size_t section = doc.find("\n### Signed links\n");
  if (section == std::string::npos) return "";
  // The section ends at the next heading of either level. npos is the largest size_t, so std::min
  // takes the heading that exists; starting at section + 1 skips the section's own heading.
  const size_t end = std::min(doc.find("\n## ", section + 1), doc.find("\n### ", section + 1));
  // The + 1 keeps the newline before the next heading, which the closing fence needs when it is
  // the section's last line.
  return doc.substr(section, end == std::string::npos ? std::string::npos : end - section + 1);
}

// The fenced block of language lang in the "Signed links" section; "" when
// there is none.
std::string signingSnippet(const std::string& lang) {
  const std::string section = signedLinksSection();
  // The newlines on both sides make the language match in full: "sh" does not find a block marked
  // "shell".
  const std::string fence = "\n```" + lang + "\n";
  const size_t open = section.find(fence);
  if (open == std::string::npos) return "";
  const size_t body = open + fence.size();
  // The search starts at the newline that ends the opening fence, so an empty block closes at
  // once: with the fence at offset 0, an empty sh block has body 7, close 6 and length 6 + 1 - 7 =
  // 0. Otherwise the + 1 keeps the last line's newline.
  const size_t close = section.find("\n```\n", body - 1);
  if (close == std::string::npos) return "";
  return section.substr(body, close + 1 - body);
}

// The path of program in the test's PATH, or "".
std::string findProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path == nullptr ? "/usr/bin:/bin" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

TEST(SigningSnippets, SignTheDocumentedVector) {
  // The line break after "exp" is part of the expected text, so rewrapping that sentence in the
  // document makes this check fail.
  const std::string vectorLine = "Test vector: key `" + std::string(kVectorKey) + "`, query `" +
                                 kVectorQuery + "`, exp\n`1893456000` give the signature `" +
                                 kVectorSig + "`.";
  EXPECT_NE(signedLinksSection().find(vectorLine), std::string::npos)
      << "docs/operating.md does not state the vector as:\n"
      << vectorLine;

  const std::string want = kVectorSigned + "&sig=" + kVectorSig + "\n";
  const char* path = std::getenv("PATH");
  // The shell snippet gets its input through these variables, the Python one through the call
  // appended to it.
  const std::map<std::string, std::string> env = {
      {"PATH", path == nullptr ? "/usr/bin:/bin" : path},
      {"KEY", kVectorKey},
      {"QUERY", kVectorQuery},
      {"EXP", std::to_string(kVectorExp)}};

  const std::string python = signingSnippet("python");
  ASSERT_FALSE(python.empty()) << "no python block in docs/operating.md, Signed links";
  const std::string python3 = findProgram("python3");
  ASSERT_FALSE(python3.empty()) << "python3 is needed to run the documented Python snippet";
  // The snippet has to define sign_link(key, query, exp); the appended line calls it and prints
  // the result.
  const std::string call = "print(sign_link(\"" + std::string(kVectorKey) + "\", \"" +
                           kVectorQuery + "\", " + std::to_string(kVectorExp) + "))\n";
  const testsupport::RunResult fromPython =
      testsupport::runProgram(python3, {"-c", python + call}, env);
  EXPECT_EQ(fromPython.exitStatus, 0) << fromPython.stderrText;
  EXPECT_EQ(fromPython.stdoutText, want);

  const std::string shell = signingSnippet("sh");
  ASSERT_FALSE(shell.empty()) << "no sh block in docs/operating.md, Signed links";
  ASSERT_FALSE(findProgram("openssl").empty())
      << "openssl is needed to run the documented shell snippet";
  const testsupport::RunResult fromShell = testsupport::runProgram("/bin/sh", {"-c", shell}, env);
  EXPECT_EQ(fromShell.exitStatus, 0) << fromShell.stderrText;
  EXPECT_EQ(fromShell.stdoutText, want);
}

}  // namespace
