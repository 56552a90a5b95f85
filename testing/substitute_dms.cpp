/*
 * Runs a scriptable HTTP or HTTPS server whose requests all pass through one function,
 * Impl::respond. Impl::launch prepares the certificate and the responder before it opens the
 * listener, because connections can arrive from that moment on. Connection threads then call
 * respond, which records the request and takes its answer from a queued script, a handler or the
 * built-in behaviour, in that order. Scripts, handlers and the record are shared between these
 * threads and the test under one mutex. The public methods mostly lock it briefly to change or
 * copy that state.
 */
#include "testing/substitute_dms.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/string.hpp>

#include "testing/builtin_routes.h"
#include "testing/http_session.h"
#include "testing/listener.h"
#include "testing/tls_cert.h"

namespace subdms {

namespace asio = boost::asio;

namespace {

// A server context that presents a fresh self-signed certificate.
std::expected<std::unique_ptr<asio::ssl::context>, std::string> makeTlsContext(
    std::string& certificatePem, const std::vector<std::string>& names, bool tls12) {
  // The names come on top of those the certificate has anyway. Certificate and key are made anew
  // for each server.
  auto certificate = detail::makeLocalhostCertificate(names);
  if (!certificate) return std::unexpected(certificate.error());
  // Constructing the context throws on failure, while the loading calls report through ec; both
  // end up as an error text.
  try {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    context->use_certificate_chain(asio::buffer(certificate->certificatePem), ec);
    if (!ec) {
      context->use_private_key(asio::buffer(certificate->privateKeyPem), asio::ssl::context::pem,
                               ec);
    }
    if (ec) return std::unexpected("TLS context: " + ec.message());
    // Sets an upper bound only; the lower bound stays as the context has it.
    if (tls12) SSL_CTX_set_max_proto_version(context->native_handle(), TLS1_2_VERSION);
    // Handed out last, so the caller's string stays unchanged when anything above fails.
    certificatePem = certificate->certificatePem;
    return context;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("TLS context: ") + e.what());
  }
}

// Names for the log line; a route without its own case is shown as "other".
const char* routeName(Route route) {
  switch (route) {
    case Route::Login:
      return "login";
    case Route::ClassifyAttributes:
      return "classifyAttributes";
    case Route::SearchDocuments:
      return "searchDocuments";
    case Route::Thumbnail:
      return "thumbnail";
    default:
      return "other";
  }
}

}  // namespace

// Everything the connection threads need, at a fixed heap address, since the responder and the
// listener's callback keep a plain pointer to it.
struct SubstituteDms::Impl {
  // sessions reads its lifetime from the member options, not from the moved-from opts, so options
  // must stay declared before sessions.
  explicit Impl(Options opts) : options(std::move(opts)), sessions(options.sessionLifetime) {}

  static std::expected<std::unique_ptr<Impl>, std::string> launch(Options options);
  Answer respond(Recorded request);

  const Options options;  // read-only while serving
  detail::SessionStore sessions;
  std::unique_ptr<asio::ssl::context> tls;  // with https
  std::string certificatePem;               // with https
  detail::TlsHandshakes handshakes;

  mutable std::mutex mu;
  std::map<Route, std::deque<Answer>> scripts;  // guarded by mu
  // Shared, not copied per call, so that a handler keeps its own state from
  // one request to the next.
  std::map<Route, std::shared_ptr<Handler>> handlers;  // guarded by mu
  std::vector<Recorded> record;                        // guarded by mu

  detail::Responder responder;
  // Declared last, so it is destroyed first: no connection outlives the rest.
  std::unique_ptr<detail::Listener> listener;
};

std::expected<std::unique_ptr<SubstituteDms::Impl>, std::string> SubstituteDms::Impl::launch(
    Options options) {
  // Owned here until success: an early error return destroys the half-built Impl, and no
  // connection has started by then.
  auto impl = std::make_unique<Impl>(std::move(options));
  Impl* self = impl.get();
  if (self->options.https) {
    auto context =
        makeTlsContext(self->certificatePem, self->options.tlsNames, self->options.tls12);
    if (!context) return std::unexpected(context.error());
    self->tls = std::move(*context);
  }
  self->responder = [self](Recorded request) { return self->respond(std::move(request)); };
  auto listener = detail::Listener::open(
      self->options.bindAddress, self->options.port, [self](detail::Connection& connection) {
        // tls is null without https, so the pointer also carries the choice between plain and
        // encrypted.
        return detail::serveHttp(connection, self->tls.get(), self->handshakes, self->responder,
                                 self->options.keepAliveTimeout);
      });
  if (!listener) return std::unexpected(listener.error());
  self->listener = std::move(*listener);
  return impl;
}

// Runs on the thread of the connection that received the request, so several calls may be active
// at once.
Answer SubstituteDms::Impl::respond(Recorded request) {
  std::optional<Answer> scripted;
  std::shared_ptr<Handler> handler;
  {
    // Recording and choosing happen under one lock, so concurrent requests cannot take the same
    // scripted answer. The lock ends before the answer is produced: a handler may then call
    // enqueue() or requests() without deadlock, and a slow one does not block other connections.
    std::lock_guard lock(mu);
    record.push_back(request);
    auto queue = scripts.find(request.route);
    // A used-up queue stays in the map but counts as absent. With a single 401 queued, the first
    // request gets it and the second goes to the handler or the built-in answer.
    if (queue != scripts.end() && !queue->second.empty()) {
      scripted = std::move(queue->second.front());
      queue->second.pop_front();
    } else if (auto installed = handlers.find(request.route); installed != handlers.end()) {
      // Sharing ownership keeps the handler alive through the call below, even if clearScripts()
      // or setHandler() drops it from the map meanwhile.
      handler = installed->second;
    }
  }
  Answer answer;
  if (scripted) {
    answer = std::move(*scripted);
  } else if (handler) {
    answer = (*handler)(request);
  } else {
    answer = detail::builtinAnswer(request, options.data, options.credentials, sessions);
  }
  if (options.log) {
    // The path only: the login's query carries the credentials.
    std::fprintf(stderr, "subdms #%llu %s %s (%s) -> %s\n",
                 static_cast<unsigned long long>(request.connection), request.method.c_str(),
                 request.path.c_str(), routeName(request.route),
                 answer.drop ? "dropped" : std::to_string(answer.status).c_str());
  }
  return answer;
}

SubstituteDms::SubstituteDms(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Unlike start(), a constructor has no way to return the error, so it ends the process.
SubstituteDms::SubstituteDms(Options options) {
  auto impl = Impl::launch(std::move(options));
  if (!impl) {
    std::fprintf(stderr, "subdms: cannot start: %s\n", impl.error().c_str());
    std::abort();
  }
  impl_ = std::move(*impl);
}

std::expected<std::unique_ptr<SubstituteDms>, std::string> SubstituteDms::start(Options options) {
  auto impl = Impl::launch(std::move(options));
  if (!impl) return std::unexpected(impl.error());
  // Uses new because the constructor is private and out of reach for make_unique.
  return std::unique_ptr<SubstituteDms>(new SubstituteDms(std::move(*impl)));
}

// Closing the listener comes first and joins the connection threads, so no handler is still
// running when the rest of Impl goes.
SubstituteDms::~SubstituteDms() = default;

uint16_t SubstituteDms::port() const {
  return impl_->listener->port();
}

// Combines the address as configured with the port actually bound, so with port 0 it shows the one
// chosen.
std::string SubstituteDms::hostPort() const {
  return detail::joinHostPort(impl_->options.bindAddress, port());
}

std::string SubstituteDms::url() const {
  return (impl_->options.https ? "https://" : "http://") + hostPort();
}

std::string SubstituteDms::certificatePem() const {
  return impl_->certificatePem;
}

// Answers for one route are used in the order they were queued; other routes are unaffected.
void SubstituteDms::enqueue(Route route, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[route].push_back(std::move(answer));
}

void SubstituteDms::setHandler(Route route, Handler handler) {
  std::lock_guard lock(impl_->mu);
  // Installs a new object instead of assigning into the old one, which another thread may be
  // calling at this moment.
  impl_->handlers[route] = std::make_shared<Handler>(std::move(handler));
}

// Sends all routes back to the built-in behaviour. The record and the issued sessions stay.
void SubstituteDms::clearScripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
  impl_->handlers.clear();
}

// Does not take mu; the session store is separate from the scripts and the record.
void SubstituteDms::revokeSessions() {
  impl_->sessions.revokeAll();
}

std::vector<Recorded> SubstituteDms::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->record;
}

// Copies the matches in order of arrival, so the result stays valid after clearRecord().
std::vector<Recorded> SubstituteDms::requests(Route route) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Recorded> matching;
  for (const Recorded& request : impl_->record) {
    if (request.route == route) matching.push_back(request);
  }
  return matching;
}

// Counts in place, without copying the requests as requests(route) does.
size_t SubstituteDms::count(Route route) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const Recorded& request : impl_->record) n += request.route == route ? 1 : 0;
  return n;
}

uint64_t SubstituteDms::connectionsAccepted() const {
  return impl_->listener->accepted();
}

uint64_t SubstituteDms::fullTlsHandshakes() const {
  // Relaxed order is enough for a plain counter; it says nothing about whether other data is
  // visible yet.
  return impl_->handshakes.full.load(std::memory_order_relaxed);
}

uint64_t SubstituteDms::resumedTlsHandshakes() const {
  return impl_->handshakes.resumed.load(std::memory_order_relaxed);
}

void SubstituteDms::clearRecord() {
  std::lock_guard lock(impl_->mu);
  impl_->record.clear();
}

// Uses the same data, credentials and session store as respond, so a handler can fall back to it
// without splitting the login state. It neither records the request nor looks at scripts.
Answer SubstituteDms::builtin(const Recorded& request) {
  return detail::builtinAnswer(request, impl_->options.data, impl_->options.credentials,
                               impl_->sessions);
}

std::string Recorded::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (boost::beast::iequals(field, name)) return value;
  }
  // An absent header and one with an empty value both give ""; hasHeader tells them apart.
  return "";
}

bool Recorded::hasHeader(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (boost::beast::iequals(field, name)) return true;
  }
  return false;
}

}  // namespace subdms
