// The reader of a browser request fed from memory, in pieces of several
// sizes: the steps a connection takes (100-continue, ready, refused, gone),
// how the connection goes on, and the bytes left for a pipelined request.
#include "httpd/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace httpd {
namespace {

using Step = RequestReader::Step;

// What reading one request from a byte source came to.
struct Read {
  Step last = Step::NeedMore;
  int continues = 0;  // SendContinue steps
  int refusal = 0;    // status after Refused
  After after = After::Close;
  std::string method;  // after Ready
  std::string left;    // bytes left in the buffer
};

// Reads one request from source, at most piece bytes at a time, as a
// connection reads its socket; the source ends where its bytes do.
Read readOne(std::string_view source, size_t piece) {
  RequestBuffer buffer;
  RequestReader reader(buffer);
  Read read;
  size_t offered = 0;
  for (Step step = reader.next();; step = reader.next()) {
    if (step == Step::SendContinue) {
      ++read.continues;
      continue;
    }
    if (step == Step::NeedMore) {
      const boost::asio::mutable_buffer room = reader.room();
      const size_t n = std::min({piece, room.size(), source.size() - offered});
      if (n > 0) {
        std::memcpy(room.data(), source.data() + offered, n);
        offered += n;
        reader.arrived(n);
        continue;
      }
      step = reader.ended();
    }
    read.last = step;
    if (step == Step::Refused) read.refusal = reader.refusal().status;
    if (step == Step::Ready) {
      read.after = reader.after();
      read.method = reader.request().method;
    }
    read.left = std::string(buffer.bytes()) + std::string(source.substr(offered));
    return read;
  }
}

struct Case {
  const char* name;
  std::string source;
  Step last;
  int continues = 0;
  int refusal = 0;
  After after = After::Close;
  std::string left = "";
};

const std::string kNext = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kBigBody(kMaxDiscardedBody + 4096, 'x');

std::vector<Case> cases() {
  return {
      {"kept open, the pipelined next request stays", "GET / HTTP/1.1\r\nHost: a\r\n\r\n" + kNext,
       Step::Ready, 0, 0, After::KeepOpen, kNext},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", Step::Ready},
      {"a body is read and dropped",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello" + kNext, Step::Ready, 0, 0,
       After::KeepOpen, kNext},
      {"a chunked body, its chunk headers cut anywhere",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" +
           kNext,
       Step::Ready, 0, 0, After::KeepOpen, kNext},
      {"the client waits for 100 Continue before the body",
       "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       Step::Ready, 1, 0, After::KeepOpen},
      {"no 100 Continue without a body",
       "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", Step::Ready, 0, 0,
       After::KeepOpen},
      {"a body past the discard limit is not waited for",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kBigBody.size() + 10) +
           "\r\n\r\n" + kBigBody,
       Step::Ready, 0, 0, After::CloseLingering},
      {"nothing at all", "", Step::Gone},
      {"a head cut short", "GET / HTTP/1.1\r\nHost: a\r\n", Step::Refused, 0, 400},
      // Read whole, the request line is used before the head is complete.
      {"a head cut short after its request line", "GET / HTTP/1.1\r\n", Step::Refused, 0, 400},
      {"a body cut short", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nabc",
       Step::Refused, 0, 400},
      {"a head that never ends fills the buffer",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(kMaxHeaderBytes + (64u << 10), 'v'),
       Step::Refused, 0, 431},
      {"the parser's refusal", "GET / HTTP/1.1\r\n\r\n", Step::Refused, 0, 400},
      {"an unknown expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: tea\r\n\r\n", Step::Refused,
       0, 417},
  };
}

TEST(RequestReader, StepsDoNotDependOnThePieces) {
  for (const Case& c : cases()) {
    for (const size_t piece : {size_t{1}, size_t{7}, c.source.size() + 1}) {
      if (piece == 1 && c.source.size() > 100000) {
        continue;  // the same path, only slower
      }
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Read read = readOne(c.source, piece);
      EXPECT_EQ(read.last, c.last);
      EXPECT_EQ(read.continues, c.continues);
      EXPECT_EQ(read.refusal, c.refusal);
      if (c.last == Step::Ready) {
        EXPECT_EQ(read.after, c.after);
        EXPECT_EQ(read.method, c.source.substr(0, c.source.find(' ')));
        if (c.after != After::CloseLingering) {
          EXPECT_EQ(read.left, c.left);
        }
      }
    }
  }
}

// The next request of a connection is read from the bytes the one before
// left in the same buffer, without another byte from the source.
TEST(RequestReader, PipelinedRequestsShareTheBuffer) {
  RequestBuffer buffer;
  const std::string both = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n" + kNext;
  const boost::asio::mutable_buffer room = buffer.room();
  ASSERT_GE(room.size(), both.size());
  std::memcpy(room.data(), both.data(), both.size());
  buffer.arrived(both.size());
  for (const std::string_view path : {"/a", "/next"}) {
    RequestReader reader(buffer);
    ASSERT_EQ(reader.next(), Step::Ready);
    EXPECT_EQ(reader.request().path, path);
  }
  EXPECT_EQ(buffer.size(), 0u);
  RequestReader idle(buffer);
  EXPECT_EQ(idle.next(), Step::NeedMore);
  EXPECT_EQ(idle.ended(), Step::Gone);
}

}  // namespace
}  // namespace httpd
