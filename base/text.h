// Text helpers shared by the DMS client and the program: Go-style quoting
// for messages, Unicode white space, lower-casing and case folding. UTF-8 is
// decoded one rune at a time; a byte that does not start a valid sequence
// counts as one invalid rune of width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The text in double quotes with backslash escapes, as Go's strconv.Quote
// writes it (the %q of messages): printable runes stay, \a \b \f \n \r \t \v
// and \" \\ are short escapes, other control runes \xHH, non-printable runes
// \uHHHH or \UHHHHHHHH, and invalid bytes \xHH.
std::string quote(std::string_view s);

// s with every control character (C0, DEL, C1) and the Unicode line and
// paragraph separators written as quote writes them (\n, \r, \x07, \u0085,
// \u2028), and every other byte as it stands: no quotation marks are added
// and no backslash is doubled, so a part that quote made keeps its form. A
// text from outside put through it cannot break the line it stands in.
std::string escapeControls(std::string_view s);

// True for runes with the Unicode White_Space property.
bool isSpaceRune(char32_t r);

// s without Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);

// Every rune mapped by its Unicode simple lower-case mapping; every invalid
// byte becomes U+FFFD.
std::string toLower(std::string_view s);

// Decodes the rune at s[i]: the code point and its width in bytes. An invalid
// or truncated sequence gives U+FFFD with width 1.
struct Rune {
  char32_t value;
  int width;
};
Rune decodeRune(std::string_view s, size_t i);
void appendRune(std::string& out, char32_t r);

// True when a and b are equal under Unicode simple case folding, rune by
// rune ("Docid" equals "docId"; the Kelvin sign equals "k").
bool equalFold(std::string_view a, std::string_view b);

// True when a and b are equal with ASCII letters compared without regard
// to case; other bytes must match exactly. For protocol tokens (header
// names, codings, cookie attributes), which are ASCII.
bool equalFoldASCII(std::string_view a, std::string_view b);

// Every occurrence of from in s, left to right and without overlap, replaced
// by to. from must not be empty.
void replaceAll(std::string& s, std::string_view from, std::string_view to);

// The entries of a comma-separated list in order, each without white space
// at both ends; empty entries are dropped. The entries view s.
std::vector<std::string_view> splitList(std::string_view s);

}  // namespace base
