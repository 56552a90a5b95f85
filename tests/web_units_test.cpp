// The pure units of the web front: query decoding, the numeric parameters,
// content sniffing, base64 and the HTML escaper.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "base/base64.h"
#include "base/html.h"
#include "base/query.h"
#include "cmd/viewer/web/params.h"
#include "cmd/viewer/web/sniff.h"

namespace viewer {
namespace {

using namespace std::string_literals;

// The two ends of the int64_t range. The tables below spell them out in decimal, since
// 9223372036854775808, one past kMax, is where atoiDefault falls back to its default while
// parseDocID clamps.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Holds two readers of the same query string to one table: parseQuery, which builds the full set
// of values, and firstQueryValue, which looks up one name in the raw text.
TEST(ParseQuery, DecodesPairsLikeAFormDecoder) {
  struct Case {
    std::string raw;
    base::FormValues want;
  };
  // Decoding comes after splitting: in "%41%62=%2B12%20" the escaped plus stays a "+", whereas the
  // bare one in "Erp+BelegNr" becomes a space. Values under a repeated name keep their order, so
  // "a=&a=5" gives an empty value first and "5" second.
  const Case cases[] = {
      {"", {}},
      {"Erp+BelegNr=RE001", {{"Erp BelegNr", {"RE001"}}}},
      {"b=2&a=1", {{"a", {"1"}}, {"b", {"2"}}}},
      {"doc=5&doc=6", {{"doc", {"5", "6"}}}},
      {"a=&a=5", {{"a", {"", "5"}}}},
      {"flag", {{"flag", {""}}}},  // no "=": empty value
      {"=x", {{"", {"x"}}}},
      {"a=1=2", {{"a", {"1=2"}}}},  // only the first "=" splits
      {"&&a=1&", {{"a", {"1"}}}},   // empty segments are skipped
      {"%41%62=%2B12%20", {{"Ab", {"+12 "}}}},
      {"name=Gr%C3%BC%c3%9Fe", {{"name", {"Grüße"}}}},
      {"a=%00", {{"a", {"\0"s}}}},
      // A ";" or a malformed escape drops that pair only.
      {"a=1;b=2&c=3", {{"c", {"3"}}}},
      {"x;=1&c=3", {{"c", {"3"}}}},
      {"a=%zz&b=%4&c=%&d=%4g&e=5", {{"e", {"5"}}}},
      {"%=1&e=5", {{"e", {"5"}}}},
      {"a=b%2&e=5", {{"e", {"5"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::parseQuery(c.raw), c.want) << c.raw;
    // The single-name lookup reads the same pairs.
    for (const auto& [name, values] : c.want) {
      // The front value counts even when it is empty: for "a=&a=5" the lookup must return "", not
      // skip ahead to "5".
      EXPECT_EQ(base::firstQueryValue(c.raw, name), values.front()) << c.raw << " " << name;
    }
  }
}

TEST(ParseQuery, FirstValueCountsAndAbsentIsEmpty) {
  const auto values = base::parseQuery("doc=5&doc=6&page=");
  EXPECT_EQ(base::firstValue(values, "doc"), "5");
  // The "page" pair is present with an empty value and "height" is absent, yet both read as "", so
  // a caller cannot tell the two apart from this result.
  EXPECT_EQ(base::firstValue(values, "page"), "");
  EXPECT_EQ(base::firstValue(values, "height"), "");
  EXPECT_EQ(base::firstValue(values, "DOC"), "");  // names are case-sensitive
  // Absent names, for the single-name lookup (the table above has the present ones).
  EXPECT_EQ(base::firstQueryValue("doc=5&doc=6&page=", "height"), "");
  EXPECT_EQ(base::firstQueryValue("doc=5&doc=6&page=", "DOC"), "");
}

TEST(AtoiDefault, ReadsPositiveIntegersElseDefault) {
  struct Case {
    std::string in;
    int64_t want;
  };
  // The default of 99 is not the wanted number of any valid input here, so a 99 can only mean the
  // fallback was taken. Zero and negative numbers take it as well, and so does a number too large
  // for int64_t, which is not clamped.
  const Case cases[] = {
      {"3", 3},
      {" 3 ", 3},
      {"\t\n3\u00a0\u3000", 3},  // Unicode white space at both ends
      {"+7", 7},
      {"0012", 12},
      {"9223372036854775807", kMax},
      {"", 99},
      {"   ", 99},
      {"0", 99},
      {"-0", 99},
      {"-2", 99},
      {"abc", 99},
      {"1.5", 99},
      {"0x1F", 99},
      {"1_000", 99},
      {"1 000", 99},
      {"+", 99},
      {"++1", 99},
      {"3a", 99},
      {"９", 99},                   // only ASCII digits
      {"9223372036854775808", 99},  // beyond the range
      {"99999999999999999999", 99},
  };
  for (const auto& c : cases) EXPECT_EQ(atoiDefault(c.in, 99), c.want) << c.in;
}

// Unlike atoiDefault, this parser keeps zero and negative numbers and saturates at kMin or kMax
// when the digits run out of range.
TEST(ParseDocID, ClampsOutOfRangeAndReadsAnythingElseAsZero) {
  struct Case {
    std::string in;
    int64_t want;
  };
  // The form is judged before the range: twenty nines clamp to kMax, but the same digits followed
  // by "x" give 0. Length alone says nothing about overflow, since the zero-padded 42 has more
  // digits than kMax and must still come out as 42.
  const Case cases[] = {
      {"12", 12},
      {" 12 ", 12},
      {"+12", 12},
      {"0012", 12},
      {"-5", -5},  // negative ids are the caller's to reject
      {"0", 0},
      {"", 0},
      {"abc", 0},
      {"1.5", 0},
      {"0x1F", 0},
      {"1_000", 0},
      {"1 2", 0},
      {"-", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999", kMin},
      {"000000000000000000000000000042", 42},
      {"99999999999999999999x", 0},  // not of the form: the range plays no part
  };
  for (const auto& c : cases) EXPECT_EQ(parseDocID(c.in), c.want) << c.in;
}

TEST(DetectContentType, FollowsTheSignatureTable) {
  struct Case {
    std::string data;
    std::string want;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string binary = "application/octet-stream";
  // The s suffix keeps bytes after an embedded NUL, where a plain literal would end. Some literals
  // are split in two because a hex escape takes in every hex digit that follows: "\x00" directly
  // before "AIFF" would swallow the "A". Signatures win over the scan for binary bytes, as the
  // UTF-8 mark followed by \x01 shows.
  const Case cases[] = {
      {"", text},
      {"Hallo Welt\n", text},
      {"<!DOCTYPE html><html>", html},
      {" \t\r\n\x0c<HtMl>", html},  // leading white space, any letter case
      {"<p>Beleg</p>", html},
      {"<a href=x>", html},
      {"<!-- x -->", html},
      {"<html", text},  // needs a tag-terminating byte
      {"<htmlx>", text},
      {"<br/>", text},
      {" <?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", text},  // binary signatures do not skip white space
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\x01", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"BM\x36\x00", "image/bmp"},
      {"GIF87a\x01\x00", "image/gif"},
      {"GIF89a\x01\x00", "image/gif"},
      {"RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"FORM\x00\x00\x00\x10"
       "AIFF"s,
       "audio/aiff"},
      {"ID3\x04", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x1A\x45\xDF\xA3\x01", "video/webm"},
      {std::string(34, '\x07') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
      {"OTTO\x00\x0A"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00\x33"s, "application/x-rar-compressed"},
      {"\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"text\x1Bwith escape", text},  // ESC is not a binary byte
      {"\x00\x01\x02\x03"s, binary},
      {"abc\x0B", binary},
      {"\x89PNG\r\n\x1A", binary},  // a cut-off PNG signature is just bytes
      {"\xC3\xBC\x89", text},       // bytes above 0x7F are no control bytes
  };
  // The data holds NULs and control bytes, so a failure prints it in escaped form.
  for (const auto& c : cases)
    EXPECT_EQ(detectContentType(c.data), c.want) << testing::PrintToString(c.data);
}

TEST(DetectContentType, RecognisesMP4ByItsFtypBrands) {
  // Box size, "ftyp", major brand, its version, compatible brands.
  const std::string majorBrand =
      "\x00\x00\x00\x18"
      "ftypmp42\x00\x00\x00\x00isommp41"s;
  // The major brand "isom" does not match, so the answer has to come from the compatible brands
  // that start at offset 16; here "mp41" at offset 20 decides.
  const std::string compatibleBrand =
      "\x00\x00\x00\x18"
      "ftypisom\x00\x00\x00\x00"
      "avc1mp41"s;
  const std::string onlyInVersion =
      "\x00\x00\x00\x10"
      "ftypisommp41"s;  // offset 12 is skipped
  // The size field claims 0x100 = 256 bytes but only 16 are there, so the box is not accepted
  // despite its matching major brand.
  const std::string boxBeyondData =
      "\x00\x00\x01\x00"
      "ftypmp42\x00\x00\x00\x00"s;
  // The size 0x11 = 17 agrees with the 17 bytes present, so what rules this box out is that 17 is
  // not a multiple of four.
  const std::string oddBoxSize =
      "\x00\x00\x00\x11"
      "ftypmp42\x00\x00\x00\x00\x00"s;
  EXPECT_EQ(detectContentType(majorBrand), "video/mp4");
  EXPECT_EQ(detectContentType(compatibleBrand), "video/mp4");
  // The three rejected boxes are only required not to be MP4; which type they fall back to is left
  // open.
  EXPECT_NE(detectContentType(onlyInVersion), "video/mp4");
  EXPECT_NE(detectContentType(boxBeyondData), "video/mp4");
  EXPECT_NE(detectContentType(oddBoxSize), "video/mp4");
}

TEST(DetectContentType, ExaminesAtMost512Bytes) {
  const std::string text(512, 'a');
  // The NUL sits at index 512, just outside the window, and goes unseen. One byte earlier, at
  // index 511, it turns the result binary.
  EXPECT_EQ(detectContentType(text + '\0'), "text/plain; charset=utf-8");
  EXPECT_EQ(detectContentType(std::string(511, 'a') + '\0'), "application/octet-stream");
  // White space that fills the window leaves nothing to judge: text.
  EXPECT_EQ(detectContentType(std::string(600, ' ') + "<html>"), "text/plain; charset=utf-8");
  // 506 spaces and the six bytes of "<html>" fill the window exactly. With 507 the ">" falls
  // outside, and "<html" without its terminating byte is text.
  EXPECT_EQ(detectContentType(std::string(506, ' ') + "<html>"), "text/html; charset=utf-8");
  EXPECT_EQ(detectContentType(std::string(507, ' ') + "<html>"), "text/plain; charset=utf-8");
}

// A plain bit-by-bit encoder to hold the table-driven one against.
std::string referenceBase64(const std::string& in) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t group = 0;
    const size_t n = std::min<size_t>(3, in.size() - i);
    for (size_t k = 0; k < 3; ++k) {
      // Missing bytes count as zero, so the group is always 24 bits wide. Without the unsigned
      // cast, a byte above 0x7F could be sign-extended and overwrite the bytes already shifted in.
      group = group << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0);
    }
    for (size_t k = 0; k < 4; ++k) {
      // A group of n input bytes yields n + 1 digits, and "=" fills up to four. For "f" the group
      // is 0x660000, whose first two six-bit values are 25 and 32: "Zg==".
      out += k <= n ? alphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

TEST(Base64, EncodesTheStandardTestVectors) {
  struct Case {
    std::string in, want;
  };
  // The last two rows bring in "+" and "/", the digits for 62 and 63, which the plain letters
  // before them do not reach.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\x00\xff\xfe"s, "AP/+"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::base64(c.in), c.want) << c.in;
    EXPECT_EQ(base::base64Size(c.in.size()), c.want.size());
  }
}

TEST(Base64, MatchesAReferenceEncoderForEveryLengthAndByte) {
  // A fixed seed makes each run draw the same bytes, so a failure can be repeated.
  std::mt19937 random(7);
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(base::base64(all), referenceBase64(all));
  // Lengths 0 to 199 cover each remainder modulo three many times, and with it both kinds of
  // padding and none.
  for (size_t length = 0; length < 200; ++length) {
    std::string in(length, '\0');
    for (auto& c : in) c = static_cast<char>(random());
    // One spare byte holds "#", which is neither a base64 digit nor padding, so an encoder that
    // writes one byte too many is noticed. It is removed again before the comparison.
    std::string out(base::base64Size(length) + 1, '#');
    const char* end = base::encodeBase64(in, out.data());
    EXPECT_EQ(end - out.data(), static_cast<ptrdiff_t>(base::base64Size(length)));
    EXPECT_EQ(out.back(), '#') << "wrote past the computed size at length " << length;
    out.pop_back();
    EXPECT_EQ(out, referenceBase64(in)) << "length " << length;
    EXPECT_EQ(base::base64(in), out) << "length " << length;
  }
  // 307201 bytes leave a remainder of one after division by three, so this large input ends in a
  // padded group too.
  std::string image(300 * 1024 + 1, '\0');
  for (auto& c : image) c = static_cast<char>(random());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 409604 characters
  // each.
  EXPECT_TRUE(base::base64(image) == referenceBase64(image));
}

TEST(EscapeHTML, ReplacesExactlyFiveCharacters) {
  struct Case {
    std::string in, want;
  };
  // Text that is already escaped is escaped again: "&amp;" becomes "&amp;amp;", so escaping twice
  // changes the result. The "&" that a replacement brings in must not be replaced itself, as the
  // row with all five characters shows.
  const Case cases[] = {
      {"", ""},
      {"Erp BelegNr=RE001", "Erp BelegNr=RE001"},
      {"&'<>\"", "&amp;&#39;&lt;&gt;&#34;"},
      {"a&amp;b", "a&amp;amp;b"},
      {"Grüße, Müller & Söhne", "Grüße, Müller &amp; Söhne"},
      {"\t\n/=`\\\xff", "\t\n/=`\\\xff"},  // everything else stays, invalid bytes too
  };
  for (const auto& c : cases) EXPECT_EQ(base::escapeHTML(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace viewer
