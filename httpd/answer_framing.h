// The bytes of an answer: the status line and header fields the server frames
// a handler's answer with (Content-Length, Connection, Date), and the
// server's own plain-text error answers.
#pragma once

#include <string>
#include <string_view>

#include "httpd/message.h"

namespace httpd {

// How an answer leaves its connection.
enum class After { KeepOpen, Close, CloseLingering };

// The Date header's value for now, e.g. "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate();

// The status line and header fields of a handler's answer, ending in the
// empty line. A handler's own Content-Length, Transfer-Encoding and
// Connection fields are dropped, names that are no token too, and line
// breaks in values become blanks, so that no value can start a field or an
// answer of its own. HTTP/1.0 peers kept open are told "keep-alive".
std::string answerHead(const ResponseWriter& w, int version, After after);

// Whether an answer with this status carries a body (not 1xx, 204, 304).
bool bodyAllowed(int status);

// The server's own plain-text answer, always with "Connection: close".
std::string errorAnswer(int status, std::string_view body);

}  // namespace httpd
