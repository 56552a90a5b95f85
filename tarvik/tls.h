// TLS towards the DMS (OpenSSL; the connections themselves: tls_stream.h).
// The standard transport checks the certificate chain against the system's
// trusted certificates and the certificate's names against the host; the
// insecure transport checks neither. Both send the host name (SNI) unless
// it is an IP address, and both resume sessions (tls_sessions.h).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"
#include "runtime/event_loops.h"
#include "runtime/wake_up.h"

namespace tarvik {

// OpenSSL's record buffer of a connection while it reads: with read-ahead,
// one receive call takes up to this much ciphertext, several records of up
// to 16 KiB each. Released whenever it is empty, so an idle connection
// holds none.
inline constexpr size_t kTlsReadBufferBytes = 64 << 10;

// A client context. verify: check chain and host name; the system's
// trusted certificates are loaded here, once, so that no handshake reads
// files. extraTrustPem: certificates trusted besides the system's (PEM,
// may be empty). Connections made from it read ahead (kTlsReadBufferBytes)
// and hand their sessions to TlsSessions.
base::Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(
    bool verify, std::string_view extraTrustPem);

// The client context of a transport, made on first use on a thread of its
// own: OpenSSL reads its configuration on first use, and the checking
// context loads the system's trusted certificates (tens of milliseconds),
// which neither the program's start nor a loop thread should wait for.
class TlsContextSource {
 public:
  TlsContextSource(bool verify, std::string extraTrustPem);
  // Waits for a load under way.
  ~TlsContextSource();
  TlsContextSource(const TlsContextSource&) = delete;
  TlsContextSource& operator=(const TlsContextSource&) = delete;

  // The context, or why there is none. The awaiting coroutine resumes on
  // its own executor, whose context must outlive the load; its loop goes
  // on serving meanwhile.
  runtime::Task<base::Result<std::shared_ptr<boost::asio::ssl::context>>> get();

  // Waits until a load under way has finished and its waiters are resumed
  // (handed to their executors).
  void finishLoading();

 private:
  // On loader_: makes the context and wakes those waiting for it.
  void load();

  const bool verify_;
  const std::string extraTrustPem_;
  std::mutex mu_;
  std::optional<base::Result<std::shared_ptr<boost::asio::ssl::context>>> made_;  // guarded by mu_
  std::vector<std::shared_ptr<runtime::WakeUp>> waiting_;                         // guarded by mu_
  std::thread loader_;                                                            // guarded by mu_
};

// Prepares a new connection for a handshake with host (without brackets):
// SNI for names, and with verify the check of the certificate's names
// against host (a DNS name or an IP address).
base::Status prepareTls(SSL* connection, std::string_view host, bool verify);

// The reason a handshake failed, with OpenSSL's verdict on the certificate
// when that was the cause ("certificate verify failed: self-signed
// certificate").
std::string handshakeFailure(SSL* connection, const boost::system::error_code& ec);

}  // namespace tarvik
