#include "tarvik/tls_stream.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "tarvik/tls.h"

namespace tarvik {

namespace {

using ErrorCode = boost::system::error_code;

// OpenSSL's BIO on the socket: receive and send without blocking, and
// without SIGPIPE when the peer has gone (OpenSSL's own socket BIO writes
// with write(2)).
TlsStream::Socket& socketOf(BIO* bio) {
  return *static_cast<TlsStream::Socket*>(BIO_get_data(bio));
}

bool retryable(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int receive(BIO* bio, char* into, size_t size, size_t* received) {
  TlsStream::Socket& socket = socketOf(bio);
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(socket.fd, into, size, 0);
  if (n > 0) {
    *received = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    socket.eof = true;
  } else if (retryable(errno)) {
    BIO_set_retry_read(bio);
  } else {
    socket.lastErrno = errno;
  }
  *received = 0;
  return 0;
}

int send(BIO* bio, const char* bytes, size_t size, size_t* sent) {
  TlsStream::Socket& socket = socketOf(bio);
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(socket.fd, bytes, size, MSG_NOSIGNAL);
  if (n >= 0) {
    *sent = static_cast<size_t>(n);
    return 1;
  }
  if (retryable(errno)) {
    BIO_set_retry_write(bio);
  } else {
    socket.lastErrno = errno;
  }
  *sent = 0;
  return 0;
}

long control(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is held back
    case BIO_CTRL_EOF:
      return socketOf(bio).eof ? 1 : 0;
    default:
      return 0;
  }
}

int create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once; OpenSSL keeps the method for the process's lifetime.
const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvik socket");
    if (made == nullptr) return made;
    BIO_meth_set_read_ex(made, receive);
    BIO_meth_set_write_ex(made, send);
    BIO_meth_set_ctrl(made, control);
    BIO_meth_set_create(made, create);
    return made;
  }();
  return method;
}

}  // namespace

base::Result<std::unique_ptr<TlsStream>> TlsStream::make(SSL_CTX* context, int fd,
                                                         const TlsPeer& peer) {
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) return base::fail(base::ErrorKind::Tls, "TLS: keine Verbindung anlegbar");
  std::unique_ptr<TlsStream> stream(new TlsStream(ssl, fd));
  const BIO_METHOD* method = socketMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return base::fail(base::ErrorKind::Tls, "TLS: kein Socket-BIO anlegbar");
  BIO_set_data(bio, &stream->socket_);
  SSL_set_bio(ssl, bio, bio);  // one reference for both directions
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                        SSL_MODE_RELEASE_BUFFERS);
  SSL_set_connect_state(ssl);
  if (auto prepared = prepareTls(ssl, peer.host, peer.verify); !prepared) {
    return base::fail(std::move(prepared.error()));
  }
  if (peer.sessions) TlsSessions::attach(ssl, peer.sessions, peer.origin);
  return stream;
}

TlsStream::TlsStream(SSL* ssl, int fd) : ssl_(ssl) {
  socket_.fd = fd;
}

TlsStream::~TlsStream() {
  // Connections end without close_notify (the pool closes idle ones, the
  // DMS closes its side). Freed so, OpenSSL would take the connection's
  // latest session for a bad one and spoil it for resumption; a connection
  // that failed in the protocol has spoilt its session already.
  SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(ssl_);
}

TlsStream::Step TlsStream::handshake() {
  clearErrors();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    TlsSessions::handshakeDone(ssl_);
    return {};
  }
  return stopped(result);
}

TlsStream::Step TlsStream::read(std::span<char> target, bool drain) {
  if (pendingError_) return {.error = std::exchange(pendingError_, {})};
  size_t total = 0;
  while (total < target.size()) {
    clearErrors();
    size_t n = 0;
    const int result = SSL_read_ex(ssl_, target.data() + total, target.size() - total, &n);
    if (result == 1) {
      total += n;
      // Without drain, a receive call now would mostly find nothing.
      if (!drain && !holdsInput()) break;
      continue;
    }
    Step step = stopped(result);
    if (total == 0) return step;
    pendingError_ = step.error;
    break;
  }
  return {.bytes = total};
}

TlsStream::Step TlsStream::write(std::string_view bytes) {
  clearErrors();
  size_t n = 0;
  const int result = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
  if (result == 1) return {.bytes = n};
  return stopped(result);
}

void TlsStream::clearErrors() {
  // Looking costs less than clearing, and the queue is empty as a rule.
  if (ERR_peek_error() != 0) ERR_clear_error();
  socket_.lastErrno = 0;
}

bool TlsStream::holdsInput() const {
  return SSL_has_pending(ssl_) == 1;
}

TlsStream::Step TlsStream::stopped(int result) const {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return {.need = Need::Readable};
    case SSL_ERROR_WANT_WRITE:
      return {.need = Need::Writable};
    case SSL_ERROR_ZERO_RETURN:
      return {.error = boost::asio::error::eof};  // the peer's close_notify
    case SSL_ERROR_SYSCALL:
      if (socket_.lastErrno != 0) {
        return {.error = ErrorCode(socket_.lastErrno, boost::system::system_category())};
      }
      if (const unsigned long code = ERR_get_error(); code != 0) {
        return {.error = ErrorCode(static_cast<int>(code), boost::asio::error::get_ssl_category())};
      }
      return {.error = boost::asio::ssl::error::stream_truncated};
    default: {
      const unsigned long code = ERR_get_error();
      if (code == 0) return {.error = boost::asio::ssl::error::unexpected_result};
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return {.error = boost::asio::ssl::error::stream_truncated};
      }
      return {.error = ErrorCode(static_cast<int>(code), boost::asio::error::get_ssl_category())};
    }
  }
}

}  // namespace tarvik
