/*
 * Builds the bytes that go out ahead of an answer's body, and whole error answers. The helpers
 * append to a string the caller owns and keep no state between calls, so the order in which text
 * is appended is the order on the wire. answerHead writes the status line, then the handler's
 * fields that survive filtering, then the server's own framing fields and the empty line;
 * errorAnswer lays out a complete answer including its body.
 */
#include "httpd/answer_framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdint>
#include <ctime>

namespace httpd {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Every answer builds its head from these; they append in place, without
// temporaries or formatted output.
void appendNumber(std::string& out, uint64_t n) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void appendStatusLine(std::string& out, int version, int status) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  appendNumber(out, static_cast<uint64_t>(status));
  out += ' ';
  // Beast returns this text for codes it does not know. Status 299 then gives "HTTP/1.1 299 status
  // code 299".
  if (reason == "<unknown-status>") {
    out += "status code ";
    appendNumber(out, static_cast<uint64_t>(status));
  } else {
    out += reason;
  }
  out += "\r\n";
}

std::string statusLine(int version, int status) {
  std::string line;
  appendStatusLine(line, version, status);
  return line;
}

bool isToken(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  for (unsigned char c : name) {
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative.
    // Controls, space, DEL and non-ASCII bytes are refused along with the separators.
    if (c <= 0x20 || c >= 0x7F || kSeparators.find(static_cast<char>(c)) != kSeparators.npos) {
      return false;
    }
  }
  return true;
}

// The value with every CR and LF turned into a space.
void appendFieldValue(std::string& out, std::string_view value) {
  // Each CR and each LF yields its own blank, so "a\r\nb" becomes "a", two blanks and "b".
  for (size_t lineEnd; (lineEnd = value.find_first_of("\r\n")) != value.npos;) {
    out += value.substr(0, lineEnd);
    out += ' ';
    value.remove_prefix(lineEnd + 1);
  }
  out += value;
}

// Two digits of a date or time field, 00 to 99.
void appendTwoDigits(std::string& out, int n) {
  out += static_cast<char>('0' + n / 10 % 10);
  out += static_cast<char>('0' + n % 10);
}

// The current time as an HTTP date (IMF-fixdate).
void appendHttpDate(std::string& out) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // The reentrant call fills a local struct, so threads building answers at once do not share a
  // result buffer.
  gmtime_r(&now, &utc);
  const int year = utc.tm_year + 1900;
  out += kDays[utc.tm_wday];
  out += ", ";
  appendTwoDigits(out, utc.tm_mday);
  out += ' ';
  out += kMonths[utc.tm_mon];
  out += ' ';
  // The year goes out in two halves: 2006 gives 20 and 06.
  appendTwoDigits(out, year / 100);
  appendTwoDigits(out, year % 100);
  out += ' ';
  appendTwoDigits(out, utc.tm_hour);
  out += ':';
  appendTwoDigits(out, utc.tm_min);
  out += ':';
  appendTwoDigits(out, utc.tm_sec);
  out += " GMT";
}

// The fields the server frames the answer with; a handler's own are dropped.
bool framingField(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
         beast::iequals(name, "Connection");
}

}  // namespace

std::string httpDate() {
  std::string date;
  appendHttpDate(date);
  return date;
}

bool bodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

std::string answerHead(const ResponseWriter& w, int version, After after) {
  const int status = w.status();
  std::string head;
  head.reserve(256);
  appendStatusLine(head, version, status);
  bool haveDate = false;
  for (const auto& [name, value] : w.headers()) {
    // Skipped fields never reach the Date test below, and a handler's own Date suppresses the
    // server's.
    if (!isToken(name) || framingField(name)) continue;
    haveDate = haveDate || beast::iequals(name, "Date");
    head += name;
    head += ": ";
    appendFieldValue(head, value);
    head += "\r\n";
  }
  // The length is written for a HEAD request too; writeAnswer leaves out only the body pieces,
  // using this same status test.
  if (bodyAllowed(status)) {
    head += "Content-Length: ";
    appendNumber(head, w.bodySize());
    head += "\r\n";
  }
  if (after != After::KeepOpen) {
    head += "Connection: close\r\n";
  } else if (version < 11) {
    head += "Connection: keep-alive\r\n";
  }
  if (!haveDate) {
    head += "Date: ";
    appendHttpDate(head);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

std::string errorAnswer(int status, std::string_view body) {
  std::string answer = statusLine(11, status);
  answer += "Content-Type: text/plain; charset=utf-8\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  answer += "Connection: close\r\nDate: " + httpDate() + "\r\n\r\n";
  answer += body;
  return answer;
}

}  // namespace httpd
