// What a request handler sees of one HTTP exchange: the request, and a
// response writer in the manner of a plain HTTP server API: set header fields,
// optionally a status, then write the body in pieces. The first write implies
// status 200. The server sends the whole answer once the handler has finished,
// so that a large piece handed over with write(std::string&&) is never copied.
// Handlers are coroutines on the connection's event loop; the request and the
// writer outlive them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ipaddr.h"
#include "runtime/event_loops.h"

namespace httpd {

struct Request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // decoded path
  std::string rawQuery;  // the query without "?", undecoded
  // The address of the connection's direct peer; nullopt when unknown.
  std::optional<base::IPAddress> peer = std::nullopt;
};

class ResponseWriter {
 public:
  // One piece of the body: text of its own (from offset on: bytes received
  // from elsewhere may keep a header in front of the body), or a text of the
  // program's that outlives every answer.
  struct Piece {
    std::string owned;
    std::string_view fixed;
    bool isFixed = false;
    size_t offset = 0;
    std::string_view text() const {
      return isFixed ? fixed : std::string_view(owned).substr(offset);
    }
  };

  // Sets a header field, replacing every field of that name (case-insensitive).
  void setHeader(std::string_view name, std::string_view value);
  // The value of a header field, or "".
  std::string header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // Sets the status; only the first call (or the first write) counts.
  void writeHeader(int status);
  // Appends a piece of the body; copies it.
  void write(std::string_view piece);
  // Appends a piece of the body without copying it.
  void write(std::string&& piece);
  // Appends bytes from offset on (at most bytes.size()) without copying
  // them.
  void write(std::string&& bytes, size_t offset);
  // Appends a text that lives as long as the program (the embedded page
  // texts): sent from where it is, never copied.
  void writeFixed(std::string_view text);
  // Keeps resource (any movable value: a share of a memory budget, say)
  // until the answer has been written or the connection dropped (the
  // writer's end), then destroys it.
  template <typename T>
  void hold(T resource) {
    keep([held = std::move(resource)] {});
  }

  int status() const { return status_ == 0 ? 200 : status_; }
  const std::vector<Piece>& pieces() const { return pieces_; }
  size_t bodySize() const { return bodySize_; }
  // The body as one text (for tests and small answers).
  std::string body() const;

 private:
  void removeHeader(std::string_view name);
  // Keeps what keeper holds until the writer's end; never calls it. A
  // keeper of a small value holds it in place, with no allocation.
  void keep(std::move_only_function<void()> keeper);

  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<Piece> pieces_;
  size_t bodySize_ = 0;
  bool lastTakesSmall_ = false;  // the last piece is the running buffer of small writes
  std::move_only_function<void()> held_;
};

// The plain-text error answer: message and one line feed, marked so that no
// browser takes it for anything but text. Error answers are not cached.
void writePlainError(ResponseWriter& w, int status, std::string_view message);

using Handler = std::function<runtime::Task<void>(ResponseWriter&, const Request&)>;

}  // namespace httpd
