/*
 * Builds the head of an HTTP/1.x answer from a ResponseWriter, and whole plain-text error answers
 * that need none. A head is the status line, then the handler's fields that pass the filters, then
 * the fields added here for length, connection and date, then a blank line. It never contains the
 * body.
 */
#include "cmd/viewer/answer_framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace viewer {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

std::string statusLine(int version, int status) {
  // Beast's text for a code it does not know is replaced, so 299 gives "HTTP/1.1 299 status code
  // 299".
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string text =
      reason == "<unknown-status>" ? "status code " + std::to_string(status) : std::string(reason);
  return (version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(status) + " " + text + "\r\n";
}

bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

void appendFieldValue(std::string& out, std::string_view value) {
  // A line break inside a value would end the field early and start another, so each CR or LF
  // becomes a blank.
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
}

// The fields the server frames the answer with; a handler's own are dropped.
bool framingField(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
         beast::iequals(name, "Connection");
}

}  // namespace

// The names come from fixed tables, since strftime would follow the process locale. "Thu, 01 Jan
// 1970 00:00:00 GMT" is 29 characters, which fits buf with its terminator.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return buf;
}

bool bodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

std::string answerHead(const ResponseWriter& w, int version, After after) {
  const int status = w.status();
  std::string head = statusLine(version, status);
  head.reserve(256);
  bool haveDate = false;
  for (const auto& [name, value] : w.headers()) {
    if (!isToken(name) || framingField(name)) continue;
    haveDate = haveDate || beast::iequals(name, "Date");
    head += name;
    head += ": ";
    appendFieldValue(head, value);
    head += "\r\n";
  }
  if (bodyAllowed(status)) head += "Content-Length: " + std::to_string(w.bodySize()) + "\r\n";
  // HTTP/1.1 connections stay open unless told otherwise, so only closing is announced; an older
  // client expects a close and must be told of keep-alive.
  if (after != After::KeepOpen) {
    head += "Connection: close\r\n";
  } else if (version < 11) {
    head += "Connection: keep-alive\r\n";
  }
  if (!haveDate) head += "Date: " + httpDate() + "\r\n";
  head += "\r\n";
  return head;
}

std::string errorAnswer(int status, std::string_view body) {
  std::string answer = statusLine(11, status);
  answer += "Content-Type: text/plain; charset=utf-8\r\n";
  // The length counts bytes, not letters: "ü" in UTF-8 counts as two.
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  answer += "Connection: close\r\nDate: " + httpDate() + "\r\n\r\n";
  answer += body;
  return answer;
}

}  // namespace viewer
