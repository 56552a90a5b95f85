// The server's request handling on raw bytes, in-process: the input is what
// a browser connection delivers. It is read by the connection's own
// RequestReader (request heads, refusals, bodies read and dropped, the end
// of the bytes, pipelined requests), each request goes through the
// program's router to echo handlers, and each answer is framed as the
// server frames it. Properties:
// - the bytes read in one piece and in small pieces give the same requests
//   and refusals (the parser depends on no chunk boundary);
// - the reader always moves on: it has room while it needs more bytes, and
//   every step takes bytes, uses them or ends;
// - every framed answer parses back: a status line, fields that no handler
//   value can split, and a Content-Length that matches the body.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "httpd/answer_framing.h"
#include "httpd/request_reader.h"
#include "httpd/router.h"

using fuzzing::require;
using httpd::RequestReader;

namespace {

// What one request of the stream came to.
struct Outcome {
  int refusal = 0;  // status of the server's own answer, 0 for a request
  std::string method{}, target{}, path{}, rawQuery{};
  bool keepAlive = false;
  bool operator==(const Outcome&) const = default;
};

// Reads stream as a connection reads its socket, at most chunk bytes at a
// time; stops where the connection would close.
std::vector<Outcome> readStream(std::string_view stream, size_t chunk) {
  using Step = RequestReader::Step;
  std::vector<Outcome> outcomes;
  httpd::RequestBuffer buffer;
  size_t offered = 0;  // bytes of stream moved into the buffer so far
  // Each step either uses bytes, takes bytes or ends; far more steps than
  // bytes means the reader no longer moves on.
  size_t steps = 0;
  const size_t maxSteps = 4 * stream.size() + 16;
  for (;;) {
    RequestReader reader(buffer);
    Step step = reader.next();
    for (; step == Step::NeedMore || step == Step::SendContinue; step = reader.next()) {
      require(++steps <= maxSteps, "the reader moves on", stream);
      if (step == Step::SendContinue) continue;
      const boost::asio::mutable_buffer room = reader.room();
      require(room.size() > 0, "the reader has room while it needs more", stream);
      const size_t n = std::min({chunk, room.size(), stream.size() - offered});
      if (n == 0) {
        step = reader.ended();
        break;
      }
      std::memcpy(room.data(), stream.data() + offered, n);
      offered += n;
      reader.arrived(n);
    }
    if (step == Step::Gone) return outcomes;
    if (step == Step::Refused) {
      outcomes.push_back({.refusal = reader.refusal().status});
      return outcomes;
    }
    const httpd::Request& r = reader.request();
    outcomes.push_back(
        {0, r.method, r.target, r.path, r.rawQuery, reader.after() == httpd::After::KeepOpen});
    if (reader.after() == httpd::After::CloseLingering) return outcomes;
  }
}

// Answers "<method> <path> ?<query>" with a header taken from the request,
// so that request bytes reach the framing.
httpd::Handler echo() {
  return [](httpd::ResponseWriter& w, const httpd::Request& r) -> runtime::Task<void> {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Target", r.target);
    w.setHeader(r.path, r.rawQuery);
    w.write(r.method + " " + r.path + " ?" + r.rawQuery);
    co_return;
  };
}

const httpd::Router& router() {
  static const httpd::Router routes = [] {
    httpd::Router r;
    r.handle("/Tarvik", echo());
    r.handle("/thumb", echo());
    r.handle("/", echo());
    return r;
  }();
  return routes;
}

// Takes one framed answer apart and checks it.
void checkAnswer(std::string_view head, size_t bodySize, bool bodyAllowed) {
  require(head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 "),
          "an answer starts with a status line", head);
  require(head.ends_with("\r\n\r\n"), "the header ends with an empty line", head);
  const std::string_view fields = head.substr(0, head.size() - 2);
  size_t lengths = 0;
  for (size_t at = fields.find("\r\n"); at + 2 < fields.size(); at = fields.find("\r\n", at + 2)) {
    const std::string_view line = fields.substr(at + 2, fields.find("\r\n", at + 2) - at - 2);
    require(line.find('\n') == std::string_view::npos && line.find('\r') == std::string_view::npos,
            "no bare line break inside a field", head);
    const size_t colon = line.find(": ");
    require(colon != std::string_view::npos && colon > 0, "every field has a name", line);
    if (line.starts_with("Content-Length: ")) {
      ++lengths;
      require(std::strtoull(line.data() + 16, nullptr, 10) == bodySize,
              "Content-Length is the body's size", head);
    }
  }
  require(lengths == (bodyAllowed ? 1u : 0u), "exactly one Content-Length where a body may go",
          head);
}

void answerEach(const std::vector<Outcome>& outcomes) {
  boost::asio::io_context loop(1);
  for (const Outcome& o : outcomes) {
    if (o.refusal != 0) {
      const std::string answer = httpd::errorAnswer(o.refusal, "refused");
      const size_t headEnd = answer.find("\r\n\r\n") + 4;
      checkAnswer(std::string_view(answer).substr(0, headEnd), answer.size() - headEnd, true);
      continue;
    }
    httpd::Request request{o.method, o.target, o.path, o.rawQuery};
    httpd::ResponseWriter w;
    boost::asio::co_spawn(loop, router().serve(w, request), boost::asio::detached);
    loop.run();
    loop.restart();
    const httpd::After after = o.keepAlive ? httpd::After::KeepOpen : httpd::After::Close;
    checkAnswer(httpd::answerHead(w, 11, after), w.bodySize(), httpd::bodyAllowed(w.status()));
    checkAnswer(httpd::answerHead(w, 10, after), w.bodySize(), httpd::bodyAllowed(w.status()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the small pieces.
  const size_t chunk = 1 + data[0] % 17;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<Outcome> whole = readStream(stream, stream.size() + 1);
  const std::vector<Outcome> pieces = readStream(stream, chunk);
  require(whole == pieces, "the same requests in one piece and in small pieces", stream);
  answerEach(whole);
  return 0;
}
