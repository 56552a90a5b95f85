#include "base/text.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/query.h"

namespace base {
namespace {

TEST(Quote, WritesWhatGoStrconvQuoteWrites) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Erp BelegNr=RE001", R"("Erp BelegNr=RE001")"},
      {"say \"hi\" \\", R"("say \"hi\" \\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"Grüße €", "\"Grüße €\""},
      {"\xff"
       "a\xc3",
       R"("\xffa\xc3")"},                     // invalid bytes, one escape each
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is invalid UTF-8
      {"\xc2\xa0|\xc2\xad|\xc2\x85", R"("\u00a0|\u00ad|\u0085")"},  // Latin-1 non-printables
      {"\u2028\u200b", R"("\u2028\u200b")"},
      {"\U0001F600", "\"\U0001F600\""},      // emoji are symbols: printable
      {"\U000E0001", R"("\U000e0001")"},     // a format character
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(EscapeControls, EscapesWhatBreaksALineAndLeavesQuotedTextAlone) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"kaputt\r\n2024/01/01 00:00:00 gefälscht\n", R"(kaputt\r\n2024/01/01 00:00:00 gefälscht\n)"},
      {"\a\b\f\t\v", R"(\a\b\f\t\v)"},
      {std::string("\x00\x1b[31m\x7f", 7), R"(\x00\x1b[31m\x7f)"},
      {"\xc2\x85|\xc2\x9f|\u2028|\u2029", R"(\u0085|\u009f|\u2028|\u2029)"},  // C1, separators
      {"\xc2\xa0\u200b Grüße €", "\xc2\xa0\u200b Grüße €"},  // printable or not, no break
      {"\xff\xc2\x85", "\xff\\u0085"},                       // an invalid byte stays as it is
      {"\xc2", "\xc2"},                                      // so does a truncated rune
      // What quote made, and backslashes and quotation marks, stay as they are.
      {R"(Suche "a\nb": C:\temp)", R"(Suche "a\nb": C:\temp)"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << quote(c.in);
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  12 ", "12"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u3000x\u2003\u0085", "x"},
      {"a b", "a b"},
      {"\u200bx", "\u200bx"},  // zero width space is not white space
      {" \xff ", "\xff"},
      {"   ", ""},
      {" \xe2\x80", "\xe2\x80"},  // a truncated rune at the end stays
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(SplitList, TrimsEntriesAndDropsEmptyOnes) {
  using List = std::vector<std::string_view>;
  EXPECT_EQ(base::splitList(" a , ,b,,\tc d "), (List{"a", "b", "c d"}));
  EXPECT_EQ(base::splitList("one"), (List{"one"}));
  EXPECT_EQ(base::splitList(""), List{});
  EXPECT_EQ(base::splitList(" , ,"), List{});
}

TEST(ToLower, MapsEveryRuneAndReplacesInvalidBytes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"ERP BelegNr", "erp belegnr"},
      {"ÄRGER ÖL ÜBER", "ärger öl über"},
      {"ΣΑΣ", "σασ"},   // simple mapping: no final sigma rule
      {"\u0130", "i"},  // dotted capital I maps to plain i
      {"\u212a", "k"},  // Kelvin sign
      {"a\xffz", "a\uFFFDz"},
      {"\xe2\x82", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(toLower(c.in), c.want) << c.in;
}

TEST(QueryEscape, EscapesAsAQueryComponent) {
  EXPECT_EQ(queryEscape("Max Müller&Co"), "Max+M%C3%BCller%26Co");
  EXPECT_EQ(queryEscape("a-b_c.d~e*f/g+h=%"), "a-b_c.d~e%2Af%2Fg%2Bh%3D%25");
  EXPECT_EQ(queryEscape("***"), "%2A%2A%2A");
}

TEST(CharSet, EachNamedSetHoldsExactlyTheBytesItNames) {
  const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string visible =
      R"(!"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\]^_`abcdefghijklmnopqrstuvwxyz{|}~)";
  struct Case {
    const char* name;
    CharSet set;
    std::string bytes;
  };
  const Case cases[] = {
      {"kHexDigit", charset::kHexDigit, "0123456789ABCDEFabcdef"},
      {"kUnreserved", charset::kUnreserved, alnum + "-._~"},
      {"kPchar", charset::kPchar, alnum + "-._~!$&'()*+,;=:@"},
      {"kUrlTail", charset::kUrlTail, alnum + "-._~!$&'()*+,;=:@/?"},
      {"kControl", charset::kControl,
       std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                   "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f",
                   33)},
      {"kScheme", charset::kScheme, alnum + "+-."},
      {"kQueryComponent", charset::kQueryComponent, alnum + "-._~"},
      {"kLocationPath", charset::kLocationPath, alnum + "-._~$&+,/:;=@"},
      {"kHeaderQuery", charset::kHeaderQuery, visible},
      {"kLocationReference", charset::kLocationReference,
       R"(!#$%&'()*+,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]_abcdefghijklmnopqrstuvwxyz~)"},
  };
  for (const auto& c : cases) {
    for (unsigned b = 0; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      EXPECT_EQ(c.set.contains(byte), c.bytes.find(byte) != std::string::npos)
          << c.name << " byte 0x" << std::hex << b;
    }
  }
}

TEST(PercentEncode, EscapesEveryByteTheSetDoesNotKeepInUpperCaseHex) {
  struct Case {
    const char* name;
    CharSet keep;
    Plus plus;
    std::string in, want;
  };
  const Case cases[] = {
      {"empty", charset::kUnreserved, Plus::Literal, "", ""},
      {"query component", charset::kQueryComponent, Plus::Blank, "Max Müller&Co+%41",
       "Max+M%C3%BCller%26Co%2B%2541"},
      {"blank without plus", charset::kQueryComponent, Plus::Literal, "a b", "a%20b"},
      {"bytes at both ends", charset::kUnreserved, Plus::Literal, std::string("\x00z\xff", 3),
       "%00z%FF"},
      {"location path", charset::kLocationPath, Plus::Literal, "/a b/Ä/$&+,:;=@!*'()%?#",
       "/a%20b/%C3%84/$&+,:;=@%21%2A%27%28%29%25%3F%23"},
      {"header query keeps its escapes and bad ones", charset::kHeaderQuery, Plus::Literal,
       "q=%C3%BC&r=x y\x7f\xc3\xbc%zz\t", "q=%C3%BC&r=x%20y%7F%C3%BC%zz%09"},
      {"location reference", charset::kLocationReference, Plus::Literal,
       "/a b/\"<>\\^`{|}/ü?x=%41#f", "/a%20b/%22%3C%3E%5C%5E%60%7B%7C%7D/%C3%BC?x=%41#f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentEncode(c.in, c.keep, c.plus), c.want) << c.name;
    std::string appended = "prefix?";
    appendPercentEncoded(appended, c.in, c.keep, c.plus);
    EXPECT_EQ(appended, "prefix?" + c.want) << c.name;
  }
}

TEST(EncodeQuery, SortsNamesAndKeepsEmptyValues) {
  const FormValues values{
      {"user", {""}}, {"apiKey", {"k y"}}, {"pass", {""}}, {"multi", {"1", "2"}}};
  EXPECT_EQ(encodeQuery(values), "apiKey=k+y&multi=1&multi=2&pass=&user=");
  EXPECT_EQ(encodeQuery({}), "");
}

TEST(Error, KeepsItsCauseAndFindsTheUrlError) {
  const Error url = Error::urlError("Post", "http://h/api/connect/1?a=\"b\"", Error("refused"));
  EXPECT_EQ(url.text(), R"(Post "http://h/api/connect/1?a=\"b\"": refused)");
  const Error wrapped = Error::wrap("Tarvik connect: ", url);
  EXPECT_EQ(wrapped.text(), "Tarvik connect: " + url.text());
  ASSERT_NE(wrapped.findUrlError(), nullptr);
  EXPECT_EQ(wrapped.findUrlError()->op(), "Post");
  EXPECT_EQ(wrapped.findUrlError()->cause()->text(), "refused");
  EXPECT_EQ(Error("plain").findUrlError(), nullptr);
}

}  // namespace
}  // namespace base
