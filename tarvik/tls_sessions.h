// The TLS sessions of the DMS origins, kept so that a new connection to an
// origin resumes one: no certificate sent and checked, no key exchange of
// its own, a shorter handshake. This matters when a pooled connection is
// replaced under load, or after the DMS closed idle connections.
//
// A session is kept per origin (host and port as the URL names them): a
// resumed handshake does not check the certificate again, so a session
// made for one name must never serve another. Sessions never leave the
// process's memory. Each is used for one connection only (TLS 1.3 asks
// clients not to reuse a ticket); the DMS hands out new ones on every
// connection. A TLS 1.2 session resumed without a new ticket stays usable
// and is kept again.
//
// Safe for concurrent use: the event loops share one store.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik {

class TlsSessions {
 public:
  // Sessions kept per origin, newest first; more push the oldest out.
  static constexpr size_t kPerOrigin = 8;
  // Origins with sessions; a further one pushes out the one that got its
  // first session longest ago.
  static constexpr size_t kOrigins = 16;

  // Makes a client context hand the sessions it receives to the store its
  // connection was attached to (attach). Once per context, before it makes
  // connections.
  static void enable(SSL_CTX* context);

  // Attaches a new connection to sessions for origin, and has it resume
  // the newest usable session kept for origin, if any.
  static void attach(SSL* connection, std::shared_ptr<TlsSessions> sessions,
                     std::string_view origin);

  // The handshake of an attached connection has completed.
  static void handshakeDone(SSL* connection);

  // Sessions kept for origin (for tests and diagnostics).
  size_t count(std::string_view origin);

 private:
  struct Free {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
  };
  using SessionPtr = std::unique_ptr<SSL_SESSION, Free>;
  struct Attachment;

  static int received(SSL* connection, SSL_SESSION* session);
  static void freeAttachment(void* parent, void* attachment, CRYPTO_EX_DATA* data, int index,
                             long argl, void* argp);
  static int attachmentIndex();
  void keep(std::string_view origin, SessionPtr session);
  // The newest session for origin that can still be resumed, or null.
  SessionPtr take(std::string_view origin);

  std::mutex mu_;
  // Per origin, newest last.
  std::vector<std::pair<std::string, std::vector<SessionPtr>>> byOrigin_;  // guarded by mu_
};

}  // namespace tarvik
