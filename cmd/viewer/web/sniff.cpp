/*
 * Matches the head of the input against a constant table of byte signatures and returns the media
 * type of the first row that fits, so row order settles any overlap. detectContentType cuts the
 * input and derives a second view that starts after leading white space; matches then hands each
 * row's matcher the view its kind calls for. If no row fits, a scan for control bytes chooses
 * between plain text and binary. No state is kept between calls, and the returned views point at
 * string literals.
 */
#include "cmd/viewer/web/sniff.h"

#include <cstdint>

namespace viewer {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// One row of the signature table.
struct Signature {
  enum Kind {
    kHTMLTag,  // pattern compared ASCII case-insensitively after leading white
               // space, then a tag-terminating byte
    kExact,    // data starts with pattern
    kMasked,   // data[i] & mask[i] == pattern[i] for every i of pattern
    kMP4,      // an ISO base media "ftyp" box that names the brand "mp4"
  } kind;
  // Empty for kMP4. Patterns holding zero bytes are built with sv or an explicit length, because
  // conversion from a plain char pointer would stop at the first zero.
  std::string_view pattern;
  std::string_view type;
  // Must be at least as long as pattern, since matchesMasked indexes both by the same position.
  // Where a mask bit is 0 the pattern bit must be 0 too, else the row can never match.
  std::string_view mask = {};
  bool skipWS = false;  // kMasked: compare from the first byte after white space
};

// Letters of tag must be upper case: only those are compared without regard to case.
constexpr Signature htmlTag(std::string_view tag) {
  return {Signature::kHTMLTag, tag, kHTML};
}
constexpr Signature exact(std::string_view prefix, std::string_view type) {
  return {Signature::kExact, prefix, type};
}
// Takes the mask before the pattern, the reverse of the field order; both have the same type, so a
// swap would still compile.
constexpr Signature masked(std::string_view mask, std::string_view pattern, std::string_view type,
                           bool skipWS = false) {
  return {Signature::kMasked, pattern, type, mask, skipWS};
}

// The standard's order: markup, documents, byte order marks, images, audio
// and video, fonts, archives. Escapes are split from following letters
// that are hex digits ("\x00" "AIFF").
constexpr Signature kSignatures[] = {
    htmlTag("<!DOCTYPE HTML"),
    htmlTag("<HTML"),
    htmlTag("<HEAD"),
    htmlTag("<SCRIPT"),
    htmlTag("<IFRAME"),
    htmlTag("<H1"),
    htmlTag("<DIV"),
    htmlTag("<FONT"),
    htmlTag("<TABLE"),
    htmlTag("<A"),
    htmlTag("<STYLE"),
    htmlTag("<TITLE"),
    htmlTag("<B"),
    htmlTag("<BODY"),
    htmlTag("<BR"),
    htmlTag("<P"),
    htmlTag("<!--"),
    masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
    exact("%PDF-"sv, "application/pdf"),
    exact("%!PS-Adobe-"sv, "application/postscript"),

    masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),

    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM"sv, "image/bmp"),
    exact("GIF87a"sv, "image/gif"),
    exact("GIF89a"sv, "image/gif"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00"
           "WEBPVP"sv,
           "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"),

    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "audio/aiff"),
    masked("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
    masked("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
    masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "video/avi"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00"
           "WAVE"sv,
           "audio/wave"),
    {Signature::kMP4, {}, "video/mp4"},
    exact("\x1A\x45\xDF\xA3"sv, "video/webm"),

    // 34 bytes of anything, then "LP".
    masked(std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                            "\xFF\xFF",
                            36),
           std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                            "LP",
                            36),
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO"sv, "font/otf"),
    exact("ttcf"sv, "font/collection"),
    exact("wOFF"sv, "font/woff"),
    exact("wOF2"sv, "font/woff2"),

    exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    exact("PK\x03\x04"sv, "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),      // RAR 1.5 to 4
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),  // RAR 5
    exact("\x00"
          "asm"sv,
          "application/wasm"),
};

// White space bytes (0xWS) of the standard.
bool isWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Tag-terminating bytes (0xTT) of the standard.
bool isTT(unsigned char b) {
  return b == ' ' || b == '>';
}

bool matchesHTMLTag(std::string_view data, std::string_view tag) {
  // The extra byte is the terminator, so data that ends right after the tag does not match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is limited to letters because '!'
    // (0x21) would become 0x01 and never match.
    if (tag[i] >= 'A' && tag[i] <= 'Z') b &= 0xDF;
    if (b != static_cast<unsigned char>(tag[i])) return false;
  }
  // Keeps "<B" from claiming "<body>": the byte after the two matched ones is 'o', so the search
  // goes on to the "<BODY" row.
  return isTT(static_cast<unsigned char>(data[tag.size()]));
}

bool matchesMasked(std::string_view data, std::string_view mask, std::string_view pattern) {
  // Positions with mask 0 count towards the length too: the FE FF row compares two bytes but needs
  // four.
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const auto b = static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i]);
    if (b != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

// The box size comes first, big-endian; the brands follow "ftyp" in steps
// of four bytes, the major brand's version number at offset 12 excepted.
bool matchesMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto byte = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data[i]));
  };
  const size_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // Keeps every offset of the loop inside data. As data is already cut to kSniffLen, a box
  // announcing more than 512 bytes does not match; a size of 0 passes here but leaves the loop
  // nothing to visit.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;
    // Three bytes are compared, so "mp41" and "mp42" both count. A box of 24 bytes is checked at
    // offsets 8, 16 and 20.
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

bool matches(const Signature& sig, std::string_view data, std::string_view afterWS) {
  switch (sig.kind) {
    case Signature::kHTMLTag:
      return matchesHTMLTag(afterWS, sig.pattern);
    case Signature::kExact:
      return data.starts_with(sig.pattern);
    case Signature::kMasked:
      return matchesMasked(sig.skipWS ? afterWS : data, sig.mask, sig.pattern);
    case Signature::kMP4:
      return matchesMP4(data);
  }
  return false;
}

bool hasBinaryByte(std::string_view data) {
  for (const char c : data) {
    const auto b = static_cast<unsigned char>(c);
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, as do all bytes
    // from 0x7F up, so UTF-8 text is not taken for binary.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view detectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) {
    ++firstNonWS;
  }
  // With nothing but white space, firstNonWS equals the size and this view is empty; no row
  // matches then, and the answer is plain text, as for empty input.
  const std::string_view afterWS = data.substr(firstNonWS);
  for (const auto& sig : kSignatures) {
    if (matches(sig, data, afterWS)) return sig.type;
  }
  return hasBinaryByte(afterWS) ? kBinary : kPlainText;
}

}  // namespace viewer
