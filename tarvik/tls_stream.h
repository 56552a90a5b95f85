// TLS on a connected, non-blocking TCP socket: OpenSSL reads and writes the
// socket's descriptor itself. The ciphertext comes from the kernel straight
// into OpenSSL's record buffer, many records per receive call (read-ahead
// with a large buffer, see tls.h), and the plaintext goes straight into the
// caller's memory: no buffer of ours in between and no copy through it.
//
// Nothing here waits. Each step does what it can without blocking and says
// what it needs to go on (the socket readable or writable); the connection
// waits for that on its event loop and repeats the step. Errors are those
// Asio's TLS streams report: the peer's close_notify is eof, the end of the
// connection without one is ssl::error::stream_truncated, a failure of the
// protocol or of the certificate check is an error of Asio's SSL category.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "base/error.h"
#include "tarvik/tls_sessions.h"

namespace tarvik {

// Whom a TLS connection talks to.
struct TlsPeer {
  std::string host;    // as in the URL, without brackets: sent as SNI unless an address
  bool verify = true;  // check the certificate's names against host (the chain: the context)
  // Where the connection's sessions are kept and taken from; may be null.
  std::shared_ptr<TlsSessions> sessions;
  std::string origin;  // host:port, the sessions' key
};

class TlsStream {
 public:
  // What a step waits for before it is repeated.
  enum class Need { Nothing, Readable, Writable };
  struct Step {
    size_t bytes = 0;                   // read or written
    Need need = Need::Nothing;          // set when no bytes came and nothing failed
    boost::system::error_code error{};  // the step failed
  };

  // A client stream on descriptor fd (connected, non-blocking; it stays
  // the caller's), prepared for the handshake with peer.
  static base::Result<std::unique_ptr<TlsStream>> make(SSL_CTX* context, int fd,
                                                       const TlsPeer& peer);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The handshake; bytes stays 0. Done when the step neither needs nor
  // fails.
  Step handshake();

  // Plaintext into target: at least one byte unless the step needs to wait
  // or failed. Takes everything OpenSSL holds already, up to target's size;
  // with drain it also goes on receiving until target is full or the
  // socket has nothing more (for a caller that knows the bytes are there).
  // An error met after some bytes is reported by the next read.
  Step read(std::span<char> target, bool drain);

  // Encrypts and sends a part of bytes (at least one record) or waits.
  Step write(std::string_view bytes);

  // OpenSSL holds received bytes not yet handed out (decrypted or not).
  bool holdsInput() const;

  // The socket was closed: every later step fails without touching the
  // descriptor, whose number may belong to another socket by then.
  void detach() { socket_.fd = -1; }

  SSL* native() const { return ssl_; }

  // The socket as OpenSSL's BIO sees it (tls_stream.cpp).
  struct Socket {
    int fd = -1;
    int lastErrno = 0;  // of the last failed receive or send
    bool eof = false;   // a receive found the end of the connection
  };

 private:
  TlsStream(SSL* ssl, int fd);
  // Before each call into OpenSSL: stopped() looks at the errors it left.
  void clearErrors();
  // The step after a call that returned result <= 0.
  Step stopped(int result) const;

  SSL* ssl_;
  Socket socket_;
  boost::system::error_code pendingError_;  // met by a read that returned bytes
};

}  // namespace tarvik
