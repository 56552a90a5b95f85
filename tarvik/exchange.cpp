#include "tarvik/exchange.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/text.h"
#include "runtime/allocator_policy.h"
#include "tarvik/answer_reader.h"
#include "tarvik/content_coding.h"
#include "tarvik/failures.h"
#include "tarvik/loop_state.h"
#include "tarvik/redirect.h"
#include "tarvik/request_bytes.h"

namespace tarvik {

namespace asio = boost::asio;

namespace {

using ErrorCode = boost::system::error_code;

// Whether a read ended because the connection did. Over TLS an end without
// the DMS's close_notify counts as well, except where the end would complete
// a body framed by it: there a cut made on the way is not told from the end,
// and it fails as a truncation.
bool connectionEnded(ErrorCode ec, const AnswerParser& parser) {
  if (ec == asio::error::eof) return true;
  return ec == asio::ssl::error::stream_truncated &&
         parser.framing() != AnswerParser::Framing::UntilClose;
}

// operation_aborted for an operation not begun because the exchange was
// cancelled meanwhile (an earlier one completed as the cancellation came).
ErrorCode aborted() {
  return asio::error::make_error_code(asio::error::operation_aborted);
}

// What one hop brought.
struct HopResult {
  std::optional<base::Error> error;
  bool headerArrived = false;    // the answer's header came (the error is the body's)
  bool nothingReceived = false;  // not a byte of an answer came
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  Body body;                // content-decoded unless the answer is a redirect to follow
  Reservation reservation;  // the body's bytes in the answer budget
};

// What follows a hop.
enum class Next { Retry, Redirect, Done };

// The state of one exchange. The coroutine runExchange waits; these
// methods, which never wait, do the rest.
class Exchange {
 public:
  Exchange(TransportCore& core, LoopState& loop, HttpRequest request)
      : core_(core),
        loop_(loop),
        op_(methodOp(request.method)),
        url_(std::move(request.url)),
        method_(std::move(request.method)),
        body_(std::move(request.body)),
        contentType_(std::move(request.contentType)) {
    deadline.exchangeEnds = Deadline::Clock::now() + core.settings.exchangeTimeout;
  }

  Deadline deadline;
  Hop hop;
  std::shared_ptr<Connection> connection;
  HopResult result;
  std::optional<AnswerReader> reader;  // on the connection's buffer

  // An error that names the exchange's URL as it stands.
  base::Error urlError(base::Error cause) const {
    return base::Error::urlError(op_, url_, std::move(cause));
  }

  // The next hop's request, on an idle connection of the loop when there
  // is one.
  base::Status startHop() {
    auto made = makeHop(core_.settings, loop_.lastOrigin, url_, op_, redirects_ > 0);
    if (!made) return base::fail(std::move(made.error()));
    hop = std::move(*made);
    const std::string cookies = core_.cookies.cookieHeader(hop.cookieTarget());
    hop.head = method_ == "HEAD";
    hop.request = requestBytes(hop, method_, body_, contentType_, cookies);
    connection = loop_.pool.take(hop.origin->poolKey);
    reused_ = connection != nullptr;
    retried_ = false;
    return {};
  }

  // A new connection for the hop (the cold path).
  runtime::Task<base::Status> dialNew() {
    DialSettings settings = core_.dial;
    std::shared_ptr<asio::ssl::context> tls;
    if (hop.target().https) {
      auto made = co_await core_.tls.get();
      if (!made) co_return base::fail(std::move(made.error()));
      tls = std::move(*made);
      settings.tls = tls.get();
    }
    if (deadline.cancelled()) {
      co_return base::fail(explain(core_.settings, deadline, base::Error(aborted().message())));
    }
    auto dialed = co_await dial(loop_.context, hop.target(), settings, deadline);
    // The slot may hold a handler of the dial's resolver or socket.
    deadline.slot().clear();
    if (!dialed) co_return base::fail(explain(core_.settings, deadline, dialed.error()));
    connection = std::move(*dialed);
    co_return base::Status{};
  }

  // A fresh result for the hop, and a reader for its answer on the
  // connection's buffer. The body's memory is counted in the reservation
  // before it is made: an announced body's was all reserved with its
  // header (headerComplete); one of unknown size grows its reservation
  // with its memory, failing rather than waiting once it holds bytes.
  void startAnswer() {
    result = HopResult{};
    reader.emplace(connection->buffer(), hop.head, core_.settings.maxAnswerBytes);
    reader->parser().gateBodyMemory([this](size_t bytes) {
      base::Status room = result.reservation.growTo(bytes);
      if (room) runtime::makeRoomForLargeBlock(bytes);
      return room;
    });
  }

  // The write failed: the hop ends with nothing received.
  void sendFailed(ErrorCode ec) {
    result.nothingReceived = true;
    fail(failures::sendFailed(ec));
  }

  // Takes what a read of the header brought; false once the hop failed.
  bool headerRead(ErrorCode ec) {
    base::Status taken = ec ? base::Status{} : reader->takeBuffered();
    if (!ec && taken) return true;
    result.nothingReceived = reader->nothingReceived();
    if (connectionEnded(ec, parser())) {
      fail(reader->ended().error());
    } else if (ec) {
      fail(failures::readFailed(ec));
    } else {
      // A Content-Length past the limit fails with the header complete.
      result.headerArrived = parser().tooLarge();
      result.status = parser().status();
      fail(std::move(taken.error()));
    }
    return false;
  }

  // The header is complete: its cookies stored, room for the body taken
  // when there is room at once. True when the body has to wait for room.
  bool headerComplete() {
    result.headerArrived = true;
    result.status = parser().status();
    storeCookies();
    if (parser().done()) return false;
    // Mostly there is room at once; only a wait (or a refusal) takes the
    // budget's coroutine.
    std::optional<Reservation> room = core_.answers->tryReserve(reader->firstBodyMemory());
    if (!room) return true;
    result.reservation = std::move(*room);
    return false;
  }
  runtime::Task<base::Result<Reservation>> waitForRoom() {
    return core_.answers->reserve(reader->firstBodyMemory(), deadline.slot());
  }

  // The body is read (or failed): decoded, the connection pooled or closed.
  void bodyEnded(std::optional<base::Error> bodyError) {
    result.headers = parser().takeHeaders();
    if (bodyError) return fail(std::move(*bodyError));
    const size_t answerBytes = reader->bytesTaken();
    result.body = parser().takeBody();
    if (!followsRedirect(result.status, result.headers)) {
      if (auto decoded = decodeBody(); !decoded) return fail(std::move(decoded.error()));
    }
    // Bytes behind the answer would be taken for the next one's.
    const bool reusable = parser().keepAlive() && connection->buffered().empty() &&
                          !deadline.cancelled() && connection->isOpen();
    if (reusable) {
      deadline.slot().clear();
      loop_.pool.put(std::move(connection), answerBytes);
    } else {
      release();
    }
  }

  // What follows the hop. A reused connection that yields nothing at all
  // of an answer (the DMS closed it just as the request went out) is
  // replaced by a new connection once.
  Next afterHop() {
    if (result.error && reused_ && !retried_ && result.nothingReceived && !deadline.cancelled()) {
      retried_ = true;
      return Next::Retry;
    }
    if (result.error) result.error = explain(core_.settings, deadline, std::move(*result.error));
    // A redirect is followed even when its body could not be read.
    const bool follow = result.headerArrived && followsRedirect(result.status, result.headers);
    if (!follow) return Next::Done;
    if (redirects_ >= core_.settings.maxRedirects) {
      result.error = urlError(failures::tooManyRedirects(core_.settings.maxRedirects));
      return Next::Done;
    }
    auto next = resolveLocation(url_, *headerValue(result.headers, "location"));
    if (!next) {
      result.error = urlError(std::move(next.error()));
      return Next::Done;
    }
    const RedirectedRequest changed = redirectedRequest(result.status, method_);
    method_ = changed.method;
    if (!changed.keepsBody) {
      body_.reset();
      contentType_.clear();
    }
    url_ = std::move(*next);
    ++redirects_;
    result = HopResult{};  // the redirect's body is not held while the next hop runs
    return Next::Redirect;
  }

  // The exchange's outcome after its last hop.
  base::Result<HttpAnswer> outcome() {
    if (result.error) {
      const bool named = result.error->isUrlError() || result.headerArrived;
      return base::fail(named ? std::move(*result.error) : urlError(std::move(*result.error)));
    }
    return HttpAnswer{result.status, std::move(result.headers), std::move(result.body),
                      std::move(result.reservation)};
  }

 private:
  AnswerParser& parser() { return reader->parser(); }

  void fail(base::Error error) {
    result.error = std::move(error);
    release();
  }

  // Closes the hop's connection; the slot no longer refers to it.
  void release() {
    deadline.slot().clear();
    if (connection) connection->close();
    connection.reset();
  }

  void storeCookies() {
    std::vector<std::string_view> setCookies;
    for (const auto& [name, value] : parser().headers()) {
      if (base::equalFoldASCII(name, "set-cookie")) setCookies.push_back(value);
    }
    if (!setCookies.empty()) core_.cookies.store(hop.cookieTarget(), setCookies);
  }

  // Removes the content coding of a finished body, counting the decoded
  // bytes in its reservation; the wire bytes are given back after.
  base::Status decodeBody() {
    Reservation& reservation = result.reservation;
    DecodeBounds bounds;
    bounds.maxBytes = core_.settings.maxAnswerBytes;
    bounds.grow = [&reservation](uint64_t more) {
      return reservation.growTo(reservation.bytes() + more);
    };
    auto decoded = decodeContent(std::move(result.body), result.headers, bounds);
    if (!decoded) return base::fail(std::move(decoded.error()));
    result.body = std::move(*decoded);
    reservation.shrinkTo(result.body.capacity());
    return {};
  }

  TransportCore& core_;
  LoopState& loop_;
  const std::string op_;
  std::string url_;
  std::string method_;
  std::optional<std::string> body_;
  std::string contentType_;
  int redirects_ = 0;
  bool reused_ = false;
  bool retried_ = false;
};

}  // namespace

runtime::Task<base::Result<HttpAnswer>> runExchange(std::shared_ptr<TransportCore> core,
                                                    HttpRequest request) {
  const auto executor = co_await asio::this_coro::executor;
  LoopState* loop = core->loopOf(executor);
  if (loop == nullptr) {
    co_return base::fail(
        base::Error::urlError(methodOp(request.method), request.url, failures::offTheLoops()));
  }
  Exchange x(*core, *loop, std::move(request));
  if (loop->closed) co_return base::fail(x.urlError(failures::shutDown()));
  Registration registration(core, *loop, x.deadline);
  const auto slot = x.deadline.slot();
  for (Next next = Next::Redirect; next != Next::Done;) {
    if (next == Next::Redirect) {
      if (auto started = x.startHop(); !started) co_return base::fail(std::move(started.error()));
    }
    if (!x.connection) {
      if (auto dialed = co_await x.dialNew(); !dialed) {
        co_return base::fail(x.urlError(std::move(dialed.error())));
      }
    }
    x.startAnswer();
    ErrorCode sent = aborted();
    if (!x.deadline.cancelled()) sent = co_await x.connection->write(x.hop.request, slot);
    if (sent) {
      x.sendFailed(sent);
      next = x.afterHop();
      continue;
    }

    // The answer: its header, then its body. The buffer may hold an
    // answer's first bytes already (the idle watch's read).
    Connection& connection = *x.connection;
    AnswerReader& reader = *x.reader;
    bool headerOk = true;
    while (!reader.headerDone() && headerOk) {
      ErrorCode ec = aborted();
      if (!x.deadline.cancelled()) ec = co_await connection.readMore(slot);
      headerOk = x.headerRead(ec);
    }
    if (!headerOk) {
      next = x.afterHop();
      continue;
    }
    std::optional<base::Error> bodyError;
    if (x.headerComplete()) {
      if (x.deadline.cancelled()) {
        bodyError = base::Error(aborted().message());
      } else if (base::Result<Reservation> room = co_await x.waitForRoom()) {
        x.result.reservation = std::move(*room);
      } else {
        bodyError = std::move(room.error());
      }
    }
    // The bytes that came with the header first, then straight into the
    // body's memory where it has its own, else through the buffer.
    if (!bodyError) {
      if (auto taken = reader.takeBuffered(); !taken) bodyError = std::move(taken.error());
    }
    while (!reader.done() && !bodyError) {
      auto directSpace = reader.directSpace();
      if (!directSpace) {
        bodyError = std::move(directSpace.error());
        break;
      }
      const std::span<char> direct = *directSpace;
      ErrorCode ec;
      if (x.deadline.cancelled()) {
        ec = aborted();
      } else if (!direct.empty()) {
        size_t n = 0;
        std::tie(ec, n) = co_await connection.readInto(direct, slot);
        reader.tookDirect(n);
        if (reader.done()) break;
      } else {
        ec = co_await connection.readMore(slot);
        if (!ec) {
          if (auto taken = reader.takeBuffered(); !taken) bodyError = std::move(taken.error());
        }
      }
      if (connectionEnded(ec, reader.parser())) {
        if (auto ended = reader.ended(); !ended) bodyError = std::move(ended.error());
      } else if (ec) {
        bodyError = failures::readFailed(ec);
      }
    }
    x.bodyEnded(std::move(bodyError));
    next = x.afterHop();
  }
  co_return x.outcome();
}

}  // namespace tarvik
