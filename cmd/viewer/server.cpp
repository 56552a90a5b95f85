#include "cmd/viewer/server.h"

#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "cmd/viewer/log.h"
#include "cmd/viewer/settings.h"

namespace viewer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// What every connection thread shares with the server. Connection threads
// hold it by shared_ptr, so it (and the io_context their sockets belong to)
// outlives the last of them.
struct Server::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Handler handler;
  std::shared_ptr<tarvik::EventLoops> loops;
  std::atomic<bool> closing{false};

  std::mutex mu;                 // guards openSockets
  std::condition_variable idle;  // signalled when openSockets becomes empty
  std::set<int> openSockets;     // descriptors of live connections
};

namespace {

using State = Server::State;

// ---- request target ----------------------------------------------------

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The path with %XX escapes decoded; nullopt for a malformed escape.
std::optional<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// Length of a URI scheme followed by ":" at the start of s, or 0.
size_t schemeLength(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0 ? i : 0;
  }
  return 0;
}

// The request as handlers see it, from method and target (origin form
// "/path?query", absolute form "http://host/path?query", or "*"); nullopt
// when the target is no usable request URI.
std::optional<Request> makeRequest(std::string_view method, std::string_view target) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  if (target == "*") {
    r.path = "*";
    return r;
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    size_t scheme = schemeLength(rest);
    if (scheme == 0) return std::nullopt;
    rest.remove_prefix(scheme + 1);
    if (rest.starts_with("//")) {
      size_t pathStart = rest.find_first_of("/?", 2);
      rest.remove_prefix(pathStart == std::string_view::npos ? rest.size() : pathStart);
    } else if (!rest.starts_with('/')) {
      return std::nullopt;
    }
  }
  std::string_view rawPath = rest;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    r.rawQuery = std::string(rest.substr(q + 1));
  }
  std::optional<std::string> path = unescapePath(rawPath);
  if (!path) return std::nullopt;
  r.path = std::move(*path);
  return r;
}

// ---- answer framing -------------------------------------------------------

// The Date header's value for now, e.g. "Mon, 02 Jan 2006 15:04:05 GMT".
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

std::string statusLine(int version, int status) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string text =
      reason == "<unknown-status>" ? "status code " + std::to_string(status) : std::string(reason);
  return (version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(status) + " " + text + "\r\n";
}

// 1xx, 204 and 304 answers carry no body.
bool bodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

// A field value as it may stand in a header: line breaks become blanks, so a
// value can never start a field or an answer of its own.
std::string fieldValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// The fields the server frames the answer with; a handler's own are dropped.
bool framingField(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
         beast::iequals(name, "Connection");
}

// ---- connection ------------------------------------------------------------

// How one request ends its connection.
enum class After { KeepOpen, Close, CloseLingering };

// Shuts the sending side and reads what the peer still sends for a short
// while, so that unread request bytes do not turn the close into a reset that
// would destroy the answer before the peer has read it.
[[gnu::noinline]] void lingeringClose(tcp::socket& sock) {
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  constexpr size_t kMaxDrain = 4u << 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char scratch[4096];
  for (size_t drained = 0; drained < kMaxDrain;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{sock.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    size_t n = sock.read_some(asio::buffer(scratch), ec);
    if (ec) break;
    drained += n;
  }
  sock.close(ec);
}

void sendAll(tcp::socket& sock, std::string_view bytes) {
  beast::error_code ec;
  asio::write(sock, asio::buffer(bytes.data(), bytes.size()), ec);
}

// The server's own plain-text error answer, always followed by a close.
void writeError(tcp::socket& sock, int status, std::string_view body) {
  std::string answer = statusLine(11, status);
  answer += "Content-Type: text/plain; charset=utf-8\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  answer += "Connection: close\r\nDate: " + httpDate() + "\r\n\r\n";
  answer += body;
  sendAll(sock, answer);
}

// Header and body pieces in one gather write. Returns false when writing failed.
bool writeAnswer(tcp::socket& sock, const ResponseWriter& w, int version, bool head, After after,
                 bool keepAliveAnnounced) {
  const int status = w.status();
  std::string header = statusLine(version, status);
  bool haveDate = false;
  for (const auto& [name, value] : w.headers()) {
    if (!isToken(name) || framingField(name)) continue;
    haveDate = haveDate || beast::iequals(name, "Date");
    header += name + ": " + fieldValue(value) + "\r\n";
  }
  const bool withBody = bodyAllowed(status);
  if (withBody) header += "Content-Length: " + std::to_string(w.bodySize()) + "\r\n";
  if (after != After::KeepOpen) {
    header += "Connection: close\r\n";
  } else if (keepAliveAnnounced) {
    header += "Connection: keep-alive\r\n";
  }
  if (!haveDate) header += "Date: " + httpDate() + "\r\n";
  header += "\r\n";

  std::vector<asio::const_buffer> buffers;
  buffers.reserve(1 + w.pieces().size());
  buffers.emplace_back(header.data(), header.size());
  if (withBody && !head) {
    for (const std::string& piece : w.pieces()) {
      if (!piece.empty()) buffers.emplace_back(piece.data(), piece.size());
    }
  }
  beast::error_code ec;
  asio::write(sock, buffers, ec);
  return !ec;
}

bool isParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// Parses one request and keeps only what the server needs of it: the
// request line, the Host count and the expectation. Field values are never
// stored, so a long field costs nothing beyond the header limit, and body
// bytes are counted and dropped as they are parsed.
class RequestReader : public http::basic_parser<true> {
 public:
  RequestReader() {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(boost::none);  // counted in discarded() instead
  }

  http::verb method() const { return method_; }
  const std::string& methodText() const { return methodText_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  size_t hostCount() const { return hostCount_; }
  const std::optional<std::string>& expect() const { return expect_; }
  bool hasTransferEncoding() const { return transferEncoding_; }
  uint64_t discarded() const { return discarded_; }

 private:
  void on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target,
                       int version, beast::error_code&) override {
    method_ = method;
    methodText_ = std::string(methodText);
    target_ = std::string(target);
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_method;  // never called for requests
  }
  void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                     beast::error_code&) override {
    if (name == http::field::host) ++hostCount_;
    if (name == http::field::expect && !expect_) expect_ = std::string(value);
    if (name == http::field::transfer_encoding) transferEncoding_ = true;
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    discarded_ += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    discarded_ += body.size();
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  http::verb method_ = http::verb::unknown;
  std::string methodText_;
  std::string target_;
  int version_ = 11;
  size_t hostCount_ = 0;
  std::optional<std::string> expect_;
  bool transferEncoding_ = false;
  uint64_t discarded_ = 0;
};

enum class BodyEnd { Complete, TooLarge, Malformed, Lost };

// Reads and drops the request body until it ends or more than
// kMaxDiscardedBody bytes have come.
BodyEnd discardBody(tcp::socket& sock, beast::flat_buffer& buffer, RequestReader& reader) {
  while (!reader.is_done()) {
    if (reader.discarded() > kMaxDiscardedBody) return BodyEnd::TooLarge;
    beast::error_code ec;
    http::read_some(sock, buffer, reader, ec);
    if (ec) return isParseError(ec) ? BodyEnd::Malformed : BodyEnd::Lost;
  }
  return BodyEnd::Complete;
}

std::string remoteAddress(const tcp::socket& sock) {
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return "?";
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Runs the handler; nullopt when it threw (logged as a Go server logs a panic).
std::optional<ResponseWriter> runHandler(State& state, const Request& request,
                                         const tcp::socket& sock) {
  ResponseWriter w;
  if (request.method == "OPTIONS" && request.target == "*") return w;
  try {
    tarvik::blockOn(state.loops->next(), state.handler(w, request));
    return w;
  } catch (const std::exception& e) {
    logLine("http: panic serving " + remoteAddress(sock) + ": " + e.what());
  } catch (...) {
    logLine("http: panic serving " + remoteAddress(sock) + ": unknown exception");
  }
  return std::nullopt;
}

// Answers a request the server refuses itself; the connection closes.
After refuse(tcp::socket& sock, int status, std::string_view body) {
  writeError(sock, status, body);
  return After::CloseLingering;
}

// Serves one request; returns how the connection goes on. Kept out of line,
// so that its frames lie below the idle connection's shallow frame.
[[gnu::noinline]] After serveRequest(tcp::socket& sock, beast::flat_buffer& buffer, State& state) {
  RequestReader reader;
  beast::error_code ec;
  http::read_header(sock, buffer, reader, ec);
  if (ec == http::error::end_of_stream) return After::Close;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return refuse(sock, 431, "431 Request Header Fields Too Large");
  }
  if (ec) return isParseError(ec) ? refuse(sock, 400, "400 Bad Request") : After::Close;

  const int version = reader.version();
  if (version >= 11 && reader.method() != http::verb::connect) {
    if (reader.hostCount() == 0) {
      return refuse(sock, 400, "400 Bad Request: missing required Host header");
    }
    if (reader.hostCount() > 1) return refuse(sock, 400, "400 Bad Request: too many Host headers");
  }
  // The parser takes a body framed by anything but chunked for no body at
  // all, and HTTP/1.0 has no transfer codings: either way the body's bytes
  // would be read as the next request, where a proxy in front sees a body.
  if (reader.hasTransferEncoding()) {
    if (version < 11) return refuse(sock, 400, "400 Bad Request");
    if (!reader.chunked()) return refuse(sock, 501, "Unsupported transfer encoding");
  }
  std::optional<Request> request = makeRequest(reader.methodText(), reader.target());
  if (!request) return refuse(sock, 400, "400 Bad Request");
  bool expectContinue = false;
  if (const auto& expect = reader.expect(); expect && !expect->empty()) {
    if (!beast::iequals(*expect, "100-continue"))
      return refuse(sock, 417, "417 Expectation Failed");
    expectContinue = version >= 11;
  }

  After after = reader.keep_alive() ? After::KeepOpen : After::Close;
  if (!reader.is_done()) {
    if (expectContinue) sendAll(sock, "HTTP/1.1 100 Continue\r\n\r\n");
    switch (discardBody(sock, buffer, reader)) {
      case BodyEnd::Complete:
        break;
      case BodyEnd::TooLarge:
        after = After::CloseLingering;
        break;
      case BodyEnd::Malformed:
        return refuse(sock, 400, "400 Bad Request");
      case BodyEnd::Lost:
        return After::Close;
    }
  }

  std::optional<ResponseWriter> w = runHandler(state, *request, sock);
  if (!w) return After::Close;
  if (after == After::KeepOpen && beast::iequals(w->header("Connection"), "close")) {
    after = After::Close;
  }
  const bool head = reader.method() == http::verb::head;
  const bool announceKeepAlive = version < 11 && after == After::KeepOpen;
  if (!writeAnswer(sock, *w, version, head, after, announceKeepAlive)) return After::Close;
  return after;
}

// Keeps the descriptor of one live connection in State::openSockets.
class OpenSocketEntry {
 public:
  OpenSocketEntry(State& state, int fd) : state_(state), fd_(fd) {
    std::lock_guard lock(state_.mu);
    state_.openSockets.insert(fd_);
    if (state_.closing) ::shutdown(fd_, SHUT_RDWR);
  }
  ~OpenSocketEntry() {
    std::lock_guard lock(state_.mu);
    state_.openSockets.erase(fd_);
    if (state_.openSockets.empty()) state_.idle.notify_all();
  }
  OpenSocketEntry(const OpenSocketEntry&) = delete;
  OpenSocketEntry& operator=(const OpenSocketEntry&) = delete;

 private:
  State& state_;
  int fd_;
};

// One accepted connection, handed to its thread. The socket is declared
// after the state, so it is closed before the state can go away.
struct Connection {
  std::shared_ptr<State> state;
  tcp::socket socket;
};

// The lowest usable address of the calling thread's stack, or 0.
uintptr_t stackLow() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  size_t guard = 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  return reinterpret_cast<uintptr_t>(addr) + guard;
}

// Hands the stack pages below the caller's frames back to the system. A
// request touches a few pages deep down the stack; an idle keep-alive
// connection needs only the shallow ones, and with thousands of idle
// connections the difference is most of the server's memory. The pages
// released hold only dead frames and come back zeroed when touched again.
[[gnu::noinline]] void releaseStackBelow(uintptr_t low) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Keep a margin below this frame for madvise's own call.
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t end = (here - 1024) & ~(page - 1);
  const uintptr_t start = (low + page - 1) & ~(page - 1);
  if (low == 0 || end <= start) return;
  madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

// Waits up to timeoutMs (-1: without limit) until the peer sends something
// or goes away; false when the time ran out first.
bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  return ready != 0;
}

// How long a keep-alive connection waits for its next request before its
// thread gives back memory. Releasing it before every wait would cost a
// TLB flush and a fresh page fault per request on a busy connection.
constexpr int kIdleReleaseAfterMs = 1000;

void serveConnection(Connection& conn, uintptr_t stackBottom) {
  OpenSocketEntry entry(*conn.state, conn.socket.native_handle());
  // Idle connections keep a small buffer; a large request header grows it.
  beast::flat_buffer buffer(kMaxHeaderBytes + (64u << 10));
  for (;;) {
    if (buffer.size() == 0 && !waitReadable(conn.socket.native_handle(), kIdleReleaseAfterMs)) {
      if (buffer.capacity() > 4096) buffer.shrink_to_fit();
      releaseStackBelow(stackBottom);
      waitReadable(conn.socket.native_handle(), -1);
    }
    After after = serveRequest(conn.socket, buffer, *conn.state);
    if (after == After::CloseLingering) {
      lingeringClose(conn.socket);
      return;
    }
    if (after == After::Close) {
      beast::error_code ec;
      conn.socket.shutdown(tcp::socket::shutdown_send, ec);
      conn.socket.close(ec);
      return;
    }
  }
}

void* connectionThread(void* arg) {
  std::unique_ptr<Connection> conn(static_cast<Connection*>(arg));
  try {
    serveConnection(*conn, stackLow());
  } catch (const std::exception& e) {
    logLine(std::string("http: connection ended by exception: ") + e.what());
  } catch (...) {
    logLine("http: connection ended by unknown exception");
  }
  return nullptr;
}

// Starts the thread of one connection; on failure the connection is closed.
bool startConnectionThread(std::unique_ptr<Connection> conn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kConnectionStackBytes);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, connectionThread, conn.get());
  pthread_attr_destroy(&attr);
  if (err != 0) {
    logLine(std::string("http: Accept error: ") + std::strerror(err));
    return false;
  }
  conn.release();  // the thread owns it now
  return true;
}

// ---- listener ------------------------------------------------------------

tarvik::Result<uint16_t> lookupPort(std::string_view port) {
  if (port.empty()) return 0;
  if (std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return tarvik::fail(std::string("invalid port"));
    }
    return static_cast<uint16_t>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  std::string name(port);
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return tarvik::fail("lookup tcp/" + name + ": unknown port");
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// The address to bind for host; nullopt for all interfaces (dual stack).
tarvik::Result<std::optional<asio::ip::address>> lookupHost(asio::io_context& io,
                                                            const std::string& host) {
  if (host.empty()) return std::nullopt;
  beast::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    if (literal.is_unspecified()) return std::nullopt;
    return literal;
  }
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) return tarvik::fail("lookup " + host + ": " + ec.message());
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint().address();
  }
  return results.begin()->endpoint().address();
}

// Opens, binds and listens; the step that failed names itself ("bind: ...").
tarvik::Status openAcceptor(tcp::acceptor& acceptor, const std::optional<asio::ip::address>& host,
                            uint16_t port) {
  beast::error_code ec;
  auto fail = [](std::string_view step, const beast::error_code& e) {
    return tarvik::fail(std::string(step) + ": " + e.message());
  };
  tcp::endpoint endpoint;
  if (host) {
    endpoint = tcp::endpoint(*host, port);
    acceptor.open(endpoint.protocol(), ec);
  } else {
    endpoint = tcp::endpoint(tcp::v6(), port);
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    } else {
      // No IPv6 on this machine: all IPv4 interfaces then.
      endpoint = tcp::endpoint(tcp::v4(), port);
      acceptor.open(tcp::v4(), ec);
    }
  }
  if (ec) return fail("socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return {};
}

// Answers go out without waiting for the peer's acknowledgements (pipelined
// answers would otherwise wait for a delayed ACK), and a peer that vanished
// without a word is found by TCP keep-alive probes after about 15 s of
// silence, which ends its thread.
void tuneConnection(tcp::socket& socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  const int fd = socket.native_handle();
  const int seconds = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

bool isPassingAcceptError(const beast::error_code& ec) {
  int code = ec.value();
  return ec.category() == boost::system::system_category() &&
         (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM);
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

tarvik::Result<std::unique_ptr<Server>> Server::listen(std::string_view address, Handler handler,
                                                       std::shared_ptr<tarvik::EventLoops> loops) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  auto state = std::make_shared<State>();
  state->handler = std::move(handler);
  state->loops = loops ? std::move(loops) : std::make_shared<tarvik::EventLoops>(1);
  auto parts = splitHostPort(address);
  if (!parts) return tarvik::fail(tarvik::Error::wrap(prefix, parts.error()));
  auto port = lookupPort(parts->port);
  if (!port) return tarvik::fail(tarvik::Error::wrap(prefix, port.error()));
  auto host = lookupHost(state->io, parts->host);
  if (!host) return tarvik::fail(tarvik::Error::wrap(prefix, host.error()));
  if (auto opened = openAcceptor(state->acceptor, *host, *port); !opened) {
    return tarvik::fail(tarvik::Error::wrap(prefix, opened.error()));
  }
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() {
  close();
  std::unique_lock lock(state_->mu);
  for (int fd : state_->openSockets) ::shutdown(fd, SHUT_RDWR);
  state_->idle.wait_for(lock, std::chrono::seconds(5), [&] { return state_->openSockets.empty(); });
}

uint16_t Server::port() const {
  beast::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

void Server::close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
  }
  // Wakes a blocking accept; the acceptor itself is closed by serve().
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
}

tarvik::Error Server::serve() {
  using std::chrono::milliseconds;
  milliseconds pause{0};
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = state_->acceptor.accept(ec);
    if (state_->closing) return tarvik::Error("http: Server closed");
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
    if (ec && isPassingAcceptError(ec)) {
      pause = pause.count() == 0 ? milliseconds(5) : std::min(pause * 2, milliseconds(1000));
      logLine("http: Accept error: " + ec.message() + "; retrying in " + durationText(pause));
      std::this_thread::sleep_for(pause);
      continue;
    }
    if (ec) {
      beast::error_code ignored;
      auto local = state_->acceptor.local_endpoint(ignored);
      return tarvik::Error("accept tcp " + local.address().to_string() + ":" +
                           std::to_string(local.port()) + ": " + ec.message());
    }
    pause = milliseconds(0);
    tuneConnection(socket);
    auto conn = std::make_unique<Connection>(Connection{state_, std::move(socket)});
    if (!startConnectionThread(std::move(conn))) std::this_thread::sleep_for(milliseconds(5));
  }
}

tarvik::Error listenAndServe(std::string_view address, Handler handler,
                             std::shared_ptr<tarvik::EventLoops> loops) {
  auto server = Server::listen(address, std::move(handler), std::move(loops));
  if (!server) return server.error();
  return (*server)->serve();
}

}  // namespace viewer
