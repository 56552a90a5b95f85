#include "tarvik/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <future>

#include "base/text.h"
#include "runtime/allocator_policy.h"
#include "tarvik/answer_reader.h"
#include "tarvik/connection_pool.h"
#include "tarvik/content_coding.h"
#include "tarvik/cookie_store.h"
#include "tarvik/deadline.h"
#include "tarvik/dial.h"
#include "tarvik/redirect.h"
#include "tarvik/tls.h"
#include "tarvik/url_tail.h"

namespace tarvik {

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// The heap's free memory goes back to the system after this long without
// DMS exchanges.
constexpr auto kReleaseMemoryAfter = std::chrono::seconds(1);

std::string methodOp(std::string_view method) {
  std::string op = base::toLower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// Why a URL cannot be parsed, naming the first character that no URL may
// hold when there is one.
base::Error unusableURL(std::string_view url, const boost::system::error_code& ec) {
  constexpr std::string_view kNeverInURL = " \"<>\\^`{|}";
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || kNeverInURL.find(c) != std::string_view::npos) {
      return base::Error("invalid character " + base::quote(std::string_view(&c, 1)) + " in URL");
    }
  }
  return base::Error("invalid URL (" + ec.message() + ")");
}

}  // namespace

// What the requests to one origin (scheme and authority) share. Made
// when a URL of the origin is parsed; the loop keeps the latest, so that
// the URLs after it, which name the same DMS, are not parsed whole again.
struct Origin {
  std::string text;  // the URL up to its path, as it stood
  std::string scheme;
  std::string encodedHostAndPort;
  std::string encodedHost;
  std::string port;                                          // as in the URL, "" when it names none
  std::optional<std::pair<std::string, std::string>> login;  // user and password, decoded
  HopTarget target;
  std::string poolKey;
};

// One event loop's part of the transport. Touched only by that loop's
// thread, except the construction and the shutdown's hand-over. It refers
// to nothing of the TransportCore, and holds no I/O object once closed:
// the last coroutine that holds it may be destroyed after the core and
// after the loop's io_context.
struct LoopState {
  LoopState(asio::io_context& loop, size_t loopIndex, std::shared_ptr<IdleBudget> budget,
            std::optional<std::chrono::steady_clock::duration> idleLimit)
      : context(loop), index(loopIndex), pool(std::move(budget), idleLimit) {
    tick.emplace(loop);
  }

  asio::io_context& context;
  const size_t index;
  ConnectionPool pool;
  std::vector<Deadline*> active;  // the exchanges under way on this loop
  // The sweep's timer, while there is anything to sweep. Gone once the loop
  // is closed: coroutines that hold this state may be destroyed late, with
  // another loop's io_context, when this one's is gone already.
  std::optional<asio::steady_timer> tick;
  bool ticking = false;
  bool closed = false;
  // The origin of the latest URL parsed whole on this loop.
  std::shared_ptr<const Origin> lastOrigin;
};

struct TransportCore {
  TransportCore(TransportSettings s, size_t loopCount)
      : settings(std::move(s)),
        idle(std::make_shared<IdleBudget>(settings.maxIdleConnections)),
        answers(std::make_shared<AnswerBudget>(settings.maxBytesInFlight)),
        heap(loopCount, kReleaseMemoryAfter),
        tls(!settings.insecureTLS, settings.extraTrustPem) {}

  const TransportSettings settings;
  CookieStore cookies;
  std::shared_ptr<IdleBudget> idle;
  std::shared_ptr<AnswerBudget> answers;
  HeapRelease heap;
  TlsContextSource tls;
  DialSettings dial;  // without the TLS context, which comes from tls
  std::vector<std::shared_ptr<LoopState>> loops;
};

namespace {

Task<void> sweepLoop(std::shared_ptr<TransportCore> core, std::shared_ptr<LoopState> loop) {
  while (!loop->closed) {
    loop->tick->expires_after(core->settings.sweepInterval);
    co_await loop->tick->async_wait(nothrow);
    if (loop->closed) break;
    const auto now = std::chrono::steady_clock::now();
    // check() only closes and cancels; the completions run later, so the
    // list stays as it is meanwhile.
    for (Deadline* deadline : loop->active) deadline->check(now);
    loop->pool.sweep(now);
    const bool releaseDue = core->heap.tick(loop->index, now);
    if (loop->active.empty() && !loop->pool.needsSweep() && !releaseDue) break;
  }
  loop->ticking = false;
}

void keepSweeping(const std::shared_ptr<TransportCore>& core,
                  const std::shared_ptr<LoopState>& loop) {
  if (loop->ticking || loop->closed) return;
  loop->ticking = true;
  asio::co_spawn(loop->context, sweepLoop(core, loop), asio::detached);
}

// An exchange under way on its loop: its deadline is in the loop's list
// while it runs, and the allocator policy knows the loop is busy.
class Registration {
 public:
  Registration(const std::shared_ptr<TransportCore>& core, const std::shared_ptr<LoopState>& loop,
               Deadline& deadline)
      : core_(*core), loop_(*loop), deadline_(deadline) {
    deadline.slot = loop->active.size();
    loop->active.push_back(&deadline);
    core->heap.exchangeStarted(loop->index);
    keepSweeping(core, loop);
  }
  ~Registration() {
    auto& active = loop_.active;
    active[deadline_.slot] = active.back();
    active[deadline_.slot]->slot = deadline_.slot;
    active.pop_back();
    core_.heap.exchangeEnded(loop_.index, std::chrono::steady_clock::now());
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  TransportCore& core_;
  LoopState& loop_;
  Deadline& deadline_;
};

// The cause of a failure, or the limit that caused it.
base::Error explain(const TransportCore& core, const Deadline& deadline, base::Error cause) {
  switch (deadline.expired) {
    case Deadline::Expired::Exchange:
      return base::Error("Zeitlimit von " + std::to_string(core.settings.exchangeTimeout.count()) +
                         " ms überschritten");
    case Deadline::Expired::Step:
      return base::Error("TLS-Handshake: Zeitlimit von " +
                         std::to_string(core.settings.tlsHandshakeTimeout.count()) +
                         " ms überschritten");
    case Deadline::Expired::Shutdown:
      return base::Error("Transport beendet");
    case Deadline::Expired::No:
      break;
  }
  return cause;
}

// One request of an exchange, ready to send.
struct Hop {
  std::shared_ptr<const Origin> origin;
  std::string path;  // percent-encoded, as in the URL
  std::optional<std::string> query;
  std::string request;  // header and body, as they go on the wire
  bool head = false;
  const HopTarget& target() const { return origin->target; }
  CookieTarget cookieTarget() const { return CookieTarget{target().https, target().host, path}; }
};

struct HopResult {
  std::optional<base::Error> error;
  bool headerArrived = false;    // the answer's header came (the error is the body's)
  bool nothingReceived = false;  // not a byte of an answer came
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;         // content-decoded unless the answer is a redirect to follow
  Reservation reservation;  // the body's bytes in the answer budget
};

std::optional<std::string_view> headerValue(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (base::equalFoldASCII(field, name)) return value;
  }
  return std::nullopt;
}

// True when the exchange goes on at the answer's Location.
bool followsRedirect(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  if (!isFollowedRedirect(status)) return false;
  const auto location = headerValue(headers, "location");
  return location && !base::trimSpace(*location).empty();
}

// The room an answer's body needs before any of it is read: all of an
// announced body; for one of unknown size the parser's first region, the
// room then growing with the body's memory (keepRoom).
uint64_t firstRoom(const AnswerParser& parser) {
  return parser.framing() == AnswerParser::Framing::Length ? parser.contentLength()
                                                           : AnswerParser::kFirstUnannouncedRegion;
}

// Removes the content coding of a finished body, counting the decoded
// bytes in its reservation; the wire bytes are given back after.
base::Status decodeBody(const TransportCore& core, HopResult& result) {
  Reservation& reservation = result.reservation;
  DecodeBounds bounds;
  bounds.maxBytes = core.settings.maxAnswerBytes;
  bounds.grow = [&reservation](uint64_t more) {
    return reservation.growTo(reservation.bytes() + more);
  };
  auto decoded = decodeContent(std::move(result.body), result.headers, bounds);
  if (!decoded) return base::fail(std::move(decoded.error()));
  result.body = std::move(*decoded);
  reservation.shrinkTo(result.body.capacity());
  return {};
}

// The request's bytes: header fields of the transport, the caller's
// Accept and Content-Type, the cookies that apply, the body.
std::string requestBytes(const Hop& hop, std::string_view method,
                         const std::optional<std::string>& body, std::string_view contentType,
                         std::string_view cookies) {
  const Origin& origin = *hop.origin;
  const HopTarget& target = origin.target;
  std::string out;
  out.reserve(256 + origin.text.size() + hop.path.size() + (hop.query ? hop.query->size() : 0) +
              (body ? body->size() : 0));
  out += method;
  out += ' ';
  if (target.absoluteForm()) {
    out += origin.scheme;
    out += "://";
    out += origin.encodedHostAndPort;
  }
  out += hop.path.empty() ? std::string_view("/") : std::string_view(hop.path);
  if (hop.query) {
    out += '?';
    out += *hop.query;
  }
  out += " HTTP/1.1\r\nHost: ";
  out += origin.encodedHost;
  const std::string_view port = origin.port;
  const bool defaultPort =
      port.empty() || (target.https && port == "443") || (!target.https && port == "80");
  if (!defaultPort) {
    out += ':';
    out += port;
  }
  out += "\r\nUser-Agent: ";
  out += kUserAgent;
  out += "\r\nAccept: */*\r\nAccept-Encoding: ";
  out += kAcceptEncoding;
  out += "\r\n";
  if (!contentType.empty()) {
    out += "Content-Type: ";
    out += contentType;
    out += "\r\n";
  }
  if (body || method == "POST") {
    out += "Content-Length: ";
    out += std::to_string(body ? body->size() : 0);
    out += "\r\n";
  }
  if (!cookies.empty()) {
    out += "Cookie: ";
    out += cookies;
    out += "\r\n";
  }
  if (origin.login) {
    out += "Authorization: ";
    out += basicAuthorization(origin.login->first, origin.login->second);
    out += "\r\n";
  }
  if (target.absoluteForm() && target.proxy->credentials) {
    const auto& [user, password] = *target.proxy->credentials;
    out += "Proxy-Authorization: ";
    out += basicAuthorization(user, password);
    out += "\r\n";
  }
  out += "\r\n";
  if (body) out += *body;
  return out;
}

// Sends the hop's request on connection and reads the answer, and decodes
// its body unless it redirects. The connection goes back to the pool when
// it can carry another exchange and the answer was read whole.
Task<HopResult> exchangeOn(TransportCore& core, LoopState& loop, Deadline& deadline,
                           std::shared_ptr<Connection> connection, const Hop& hop) {
  HopResult result;
  if (auto ec = co_await connection->write(hop.request)) {
    result.nothingReceived = true;
    result.error = base::Error("Senden fehlgeschlagen: " + ec.message());
    connection->close();
    co_return result;
  }

  AnswerReader reader(connection->buffer(), hop.head, core.settings.maxAnswerBytes);
  AnswerParser& parser = reader.parser();
  // The header; the buffer may hold an answer's first bytes already (the
  // idle watch's read).
  while (!reader.headerDone()) {
    auto ec = co_await connection->readMore();
    base::Status taken = ec ? base::Status{} : reader.takeBuffered();
    if (ec || !taken) {
      result.nothingReceived = reader.nothingReceived();
      if (ec == asio::error::eof) {
        result.error = reader.ended().error();
      } else if (ec) {
        result.error = base::Error(ec.message());
      } else {
        // A Content-Length past the limit fails with the header complete.
        result.headerArrived = parser.tooLarge();
        result.status = parser.status();
        result.error = std::move(taken.error());
      }
      connection->close();
      co_return result;
    }
  }
  result.headerArrived = true;
  result.status = parser.status();

  std::vector<std::string_view> setCookies;
  for (const auto& [name, value] : parser.headers()) {
    if (base::equalFoldASCII(name, "set-cookie")) setCookies.push_back(value);
  }
  if (!setCookies.empty()) core.cookies.store(hop.cookieTarget(), setCookies);

  std::optional<base::Error> bodyError;
  if (!parser.done()) {
    // Mostly there is room at once; only a wait (or a refusal) takes the
    // budget's coroutine.
    std::optional<Reservation> room = core.answers->tryReserve(firstRoom(parser));
    if (!room) {
      base::Result<Reservation> waited =
          co_await core.answers->reserve(firstRoom(parser), deadline);
      if (waited) {
        room = std::move(*waited);
      } else {
        bodyError = std::move(waited.error());
      }
    }
    if (room) result.reservation = std::move(*room);
  }
  // The room of a body of unknown size grows with the memory made for it.
  auto keepRoom = [&parser, &result, &bodyError] {
    if (parser.bodyCapacity() <= result.reservation.bytes()) return;
    if (auto grown = result.reservation.growTo(parser.bodyCapacity()); !grown) {
      bodyError = std::move(grown.error());
    }
  };
  // The body: the bytes that came with the header first, then straight
  // into the body's memory where it has its own, else through the buffer.
  if (!bodyError) {
    if (auto taken = reader.takeBuffered(); !taken) bodyError = std::move(taken.error());
    keepRoom();
  }
  while (!reader.done() && !bodyError) {
    const std::span<char> direct = reader.directSpace();
    // directSpace may have grown the body's memory: counted before the wait.
    keepRoom();
    if (bodyError) break;
    boost::system::error_code ec;
    if (!direct.empty()) {
      size_t n = 0;
      std::tie(ec, n) = co_await connection->readInto(direct);
      reader.tookDirect(n);
      if (reader.done()) break;
    } else {
      ec = co_await connection->readMore();
      if (!ec) {
        if (auto taken = reader.takeBuffered(); !taken) bodyError = std::move(taken.error());
        keepRoom();
      }
    }
    if (ec == asio::error::eof) {
      if (auto ended = reader.ended(); !ended) bodyError = std::move(ended.error());
    } else if (ec) {
      bodyError = base::Error(ec.message());
    }
  }
  result.headers = parser.takeHeaders();
  if (bodyError) {
    result.error = std::move(*bodyError);
    connection->close();
    co_return result;
  }
  const size_t answerBytes = reader.bytesTaken();
  result.body = parser.takeBody();
  if (!followsRedirect(result.status, result.headers)) {
    if (auto decoded = decodeBody(core, result); !decoded) {
      result.error = std::move(decoded.error());
      connection->close();
      co_return result;
    }
  }
  // Bytes behind the answer would be taken for the next one's.
  const bool reusable = parser.keepAlive() && connection->buffered().empty() &&
                        deadline.expired == Deadline::Expired::No && connection->isOpen();
  if (reusable) {
    loop.pool.put(std::move(connection), answerBytes);
  } else {
    connection->close();
  }
  co_return result;
}

// One request and its answer: on an idle connection of the loop when there
// is one, else on a new one. A reused connection that yields nothing at all
// of an answer (the DMS closed it just as the request went out) is
// replaced by a new connection once.
Task<HopResult> performHop(TransportCore& core, LoopState& loop, Deadline& deadline,
                           const Hop& hop) {
  const std::string& key = hop.origin->poolKey;
  for (bool retried = false;; retried = true) {
    std::shared_ptr<Connection> connection = retried ? nullptr : loop.pool.take(key);
    const bool reused = connection != nullptr;
    if (!connection) {
      DialSettings settings = core.dial;
      std::shared_ptr<asio::ssl::context> tls;
      if (hop.target().https) {
        auto made = co_await core.tls.get();
        if (!made) {
          HopResult failed;
          failed.error = std::move(made.error());
          co_return failed;
        }
        tls = std::move(*made);
        settings.tls = tls.get();
      }
      auto dialed = co_await dial(loop.context, hop.target(), settings, deadline);
      if (!dialed) {
        HopResult failed;
        failed.error = explain(core, deadline, std::move(dialed.error()));
        deadline.connection.reset();
        co_return failed;
      }
      connection = std::move(*dialed);
    }
    deadline.connection = connection;
    HopResult result = co_await exchangeOn(core, loop, deadline, std::move(connection), hop);
    deadline.connection.reset();
    if (result.error && reused && !retried && result.nothingReceived &&
        deadline.expired == Deadline::Expired::No) {
      continue;
    }
    if (result.error) result.error = explain(core, deadline, std::move(*result.error));
    co_return result;
  }
}

// The origin of a parsed URL; fails for an unusable URL or proxy.
base::Result<std::shared_ptr<const Origin>> makeOrigin(const TransportCore& core,
                                                       boost::urls::url_view url) {
  const std::string scheme = base::toLower(url.scheme());
  if (scheme != "http" && scheme != "https") {
    return base::fail("nicht unterstütztes Protokoll " + base::quote(url.scheme()));
  }
  if (!url.has_authority() || url.encoded_host().empty()) return base::fail("URL ohne Host");
  auto origin = std::make_shared<Origin>();
  origin->text = originText(url);
  origin->scheme = url.scheme();
  origin->encodedHostAndPort = url.encoded_host_and_port();
  origin->encodedHost = url.encoded_host();
  origin->port = url.port();
  if (url.has_userinfo()) origin->login.emplace(url.user(), url.password());
  HopTarget& target = origin->target;
  target.https = scheme == "https";
  target.host = url.host_address();
  target.port = url.has_port() && !url.port().empty() ? std::string(url.port())
                                                      : std::string(target.https ? "443" : "80");
  if (!core.settings.insecureTLS) {
    const std::string proxy = core.settings.proxy.proxyFor(scheme, target.host, url.port());
    if (!proxy.empty()) {
      auto endpoint = parseProxyURL(proxy);
      if (!endpoint) return base::fail(std::move(endpoint.error()));
      target.proxy = std::move(*endpoint);
    }
  }
  origin->poolKey = target.poolKey();
  return origin;
}

// The hop for url: split after the origin the loop saw last when url
// names it, else parsed whole. Fails as the exchange reports it.
base::Result<Hop> makeHop(const TransportCore& core, LoopState& loop, const std::string& url,
                          std::string_view op, bool redirected) {
  Hop hop;
  if (loop.lastOrigin) {
    if (const auto tail = tailAfterOrigin(url, loop.lastOrigin->text)) {
      hop.origin = loop.lastOrigin;
      hop.path = tail->path;
      if (tail->query) hop.query.emplace(*tail->query);
      return hop;
    }
  }
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    // The caller's URL fails as one that does not parse; a redirect's
    // target as the exchange that led there.
    const std::string failedOp = redirected ? std::string(op) : "parse";
    return base::fail(base::Error::urlError(failedOp, url, unusableURL(url, parsed.error())));
  }
  auto origin = makeOrigin(core, *parsed);
  if (!origin)
    return base::fail(base::Error::urlError(std::string(op), url, std::move(origin.error())));
  loop.lastOrigin = *origin;
  hop.origin = std::move(*origin);
  hop.path = parsed->encoded_path();
  if (parsed->has_query()) hop.query.emplace(parsed->encoded_query());
  return hop;
}

Task<base::Result<HttpAnswer>> runExchange(std::shared_ptr<TransportCore> core,
                                           std::shared_ptr<LoopState> loop, HttpRequest request) {
  const std::string op = methodOp(request.method);
  if (loop->closed) {
    co_return base::fail(base::Error::urlError(op, request.url, base::Error("Transport beendet")));
  }
  Deadline deadline;
  deadline.exchangeEnds = Deadline::Clock::now() + core->settings.exchangeTimeout;
  Registration registration(core, loop, deadline);

  std::string url = std::move(request.url);
  std::string method = std::move(request.method);
  std::optional<std::string> body = std::move(request.body);
  std::string contentType = std::move(request.contentType);
  for (int redirects = 0;; ++redirects) {
    auto hop = makeHop(*core, *loop, url, op, redirects > 0);
    if (!hop) co_return base::fail(std::move(hop.error()));
    const std::string cookies = core->cookies.cookieHeader(hop->cookieTarget());
    hop->head = method == "HEAD";
    hop->request = requestBytes(*hop, method, body, contentType, cookies);

    HopResult result = co_await performHop(*core, *loop, deadline, *hop);
    const bool follow = result.headerArrived && followsRedirect(result.status, result.headers);
    if (result.error && !(follow && result.headerArrived)) {
      if (result.headerArrived) co_return base::fail(std::move(*result.error));
      co_return base::fail(base::Error::urlError(op, url, std::move(*result.error)));
    }
    if (follow) {
      if (redirects >= core->settings.maxRedirects) {
        co_return base::fail(
            base::Error::urlError(op, url,
                                  base::Error("zu viele Weiterleitungen (mehr als " +
                                              std::to_string(core->settings.maxRedirects) + ")")));
      }
      auto next = resolveLocation(url, *headerValue(result.headers, "location"));
      if (!next) co_return base::fail(base::Error::urlError(op, url, std::move(next.error())));
      const RedirectedRequest changed = redirectedRequest(result.status, method);
      method = changed.method;
      if (!changed.keepsBody) {
        body.reset();
        contentType.clear();
      }
      url = std::move(*next);
      continue;
    }
    co_return HttpAnswer{result.status, std::move(result.headers), std::move(result.body),
                         std::move(result.reservation)};
  }
}

// Closes one loop's part of the transport: idle connections, exchanges
// under way, the sweep. On that loop's thread.
void closeLoop(LoopState& loop) {
  loop.closed = true;
  loop.pool.closeAll();
  for (Deadline* deadline : loop.active) deadline->shutDown();
  loop.tick.reset();  // ends the sweep's wait
}

}  // namespace

Transport::Transport(TransportSettings settings, std::shared_ptr<EventLoops> loops)
    : loops_(std::move(loops)),
      core_(std::make_shared<TransportCore>(std::move(settings), loops_->size())) {
  TransportCore& core = *core_;
  const bool verify = !core.settings.insecureTLS;
  core.dial.verify = verify;
  core.dial.openConnections = std::make_shared<std::atomic<long>>(0);
  if (verify) core.dial.handshakeLimit = core.settings.tlsHandshakeTimeout;
  std::optional<std::chrono::steady_clock::duration> idleLimit;
  if (verify) idleLimit = core.settings.idleTimeout;
  for (size_t i = 0; i < loops_->size(); ++i) {
    core.loops.push_back(std::make_shared<LoopState>(loops_->at(i), i, core.idle, idleLimit));
  }
}

Transport::~Transport() {
  // Exchanges waiting for the TLS context are handed back to their loops
  // first, so that closing the loops below reaches them.
  core_->tls.finishLoading();
  for (const auto& loop : core_->loops) {
    if (loop->context.get_executor().running_in_this_thread()) {
      closeLoop(*loop);
      continue;
    }
    std::promise<void> closed;
    asio::post(loop->context, [&loop, &closed] {
      closeLoop(*loop);
      closed.set_value();
    });
    closed.get_future().wait();
  }
}

TransportStats Transport::stats() const {
  const long open = core_->dial.openConnections->load(std::memory_order_relaxed);
  const long idle = core_->idle->idle.load(std::memory_order_relaxed);
  // The idle count passes the cap for a moment while a pool makes room.
  const long capped = std::min(idle, std::min(open, core_->idle->cap));
  return {static_cast<size_t>(std::max(open, 0L)), static_cast<size_t>(std::max(capped, 0L)),
          core_->answers->stats()};
}

Task<base::Result<HttpAnswer>> Transport::perform(HttpRequest request) {
  // The URL is parsed once, by the exchange (runExchange).
  std::shared_ptr<TransportCore> core = core_;
  const auto executor = co_await asio::this_coro::executor;
  const auto index = loops_->indexOf(executor);
  if (index) co_return co_await runExchange(core, core->loops[*index], std::move(request));
  // Awaited from elsewhere (a test's own loop, a tool): run on the first
  // loop and hand the outcome back through the caller's executor. Not
  // co_spawn with use_awaitable: that keeps a work-counting copy of the
  // caller's executor on the loop thread until after the caller has
  // resumed, and a caller may destroy its io_context as soon as it has.
  // Named, not a temporary inside the co_await expression: GCC 12 destroys
  // such a temporary twice.
  auto startOnLoop = [core, request = std::move(request)](auto handler) mutable {
    auto caller = asio::get_associated_executor(handler);
    auto& loop = core->loops[0];
    auto deliver = [handler = std::move(handler), caller](std::exception_ptr failure,
                                                          base::Result<HttpAnswer> result) mutable {
      if (failure) result = base::fail("interner Fehler im DMS-Transport");
      asio::post(caller, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    };
    asio::co_spawn(loop->context, runExchange(core, loop, std::move(request)), std::move(deliver));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(base::Result<HttpAnswer>)>(startOnLoop,
                                                                          asio::use_awaitable);
}

}  // namespace tarvik
