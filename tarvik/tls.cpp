/*
 * Sets up OpenSSL for outgoing connections: makeTlsContext builds the shared context, prepareTls
 * sets up a single connection before its handshake, and handshakeFailure words the error
 * afterwards. TlsContextSource builds its context on a separate thread: get() lists a waiter and
 * starts load(), which stores the result in made_ and wakes the waiters. A failure is stored like
 * a success, so later get() calls return the same error.
 */
#include "tarvik/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <thread>

#include "tarvik/tls_sessions.h"

namespace tarvik {

namespace ssl = boost::asio::ssl;

base::Result<std::shared_ptr<ssl::context>> makeTlsContext(bool verify,
                                                           std::string_view extraTrustPem) {
  boost::system::error_code ec;
  std::shared_ptr<ssl::context> context;
  try {
    context = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return base::fail(base::ErrorKind::Tls, std::string("TLS-Kontext: ") + e.what());
  }
  context->set_options(
      ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
  SSL_CTX* handle = context->native_handle();
  SSL_CTX_set_read_ahead(handle, 1);
  SSL_CTX_set_default_read_buffer_len(handle, kTlsReadBufferBytes);
  TlsSessions::enable(handle);
  // Returns before any trusted certificates are loaded, so extraTrustPem has no effect without
  // verify.
  if (!verify) {
    context->set_verify_mode(ssl::verify_none, ec);
    return context;
  }
  context->set_verify_mode(ssl::verify_peer, ec);
  // From here each step runs only if the one before succeeded, so ec still holds the first error
  // when it is reported below.
  if (!ec) context->set_default_verify_paths(ec);
  if (!ec && !extraTrustPem.empty()) {
    context->add_certificate_authority(
        boost::asio::buffer(extraTrustPem.data(), extraTrustPem.size()), ec);
  }
  if (ec) return base::fail(base::ErrorKind::Tls, "TLS-Kontext: " + ec.message());
  return context;
}

TlsContextSource::TlsContextSource(bool verify, std::string extraTrustPem)
    : verify_(verify), extraTrustPem_(std::move(extraTrustPem)) {}

TlsContextSource::~TlsContextSource() {
  finishLoading();
}

void TlsContextSource::finishLoading() {
  std::thread loader;
  {
    // The thread is moved out under the lock but joined without it: load() needs mu_ to finish, so
    // joining while holding it would deadlock.
    std::lock_guard lock(mu_);
    loader.swap(loader_);
  }
  if (loader.joinable()) loader.join();
}

runtime::Task<base::Result<std::shared_ptr<ssl::context>>> TlsContextSource::get() {
  std::shared_ptr<runtime::WakeUp> loaded;
  {
    std::lock_guard lock(mu_);
    if (made_) co_return *made_;
    loaded = std::make_shared<runtime::WakeUp>();
    // Listed under the same lock that found made_ empty, so load() cannot publish its result in
    // between and miss this waiter.
    waiting_.push_back(loaded);
    if (!loader_.joinable()) loader_ = std::thread([this] { load(); });
  }
  co_await loaded->wait();
  std::lock_guard lock(mu_);
  co_return *made_;
}

void TlsContextSource::load() {
  // Runs without the lock, so that callers of get() are not blocked on mu_ during the slow part.
  auto made = makeTlsContext(verify_, extraTrustPem_);
  std::vector<std::shared_ptr<runtime::WakeUp>> waiting;
  {
    std::lock_guard lock(mu_);
    made_ = std::move(made);
    waiting.swap(waiting_);
  }
  for (auto& waiter : waiting) waiter->wake();
}

base::Status prepareTls(SSL* handle, std::string_view host, bool verify) {
  // The OpenSSL calls below take a null-terminated string, which a string_view does not promise.
  const std::string name(host);
  boost::system::error_code notAddress;
  boost::asio::ip::make_address(name, notAddress);
  const bool isAddress = !notAddress;
  if (!isAddress && SSL_set_tlsext_host_name(handle, name.c_str()) != 1) {
    return base::fail(base::ErrorKind::Tls, "TLS: Servername " + name + " nicht verwendbar");
  }
  if (!verify) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  // A certificate name with a partial wildcard such as "www*.example.org" does not match;
  // "*.example.org" still does.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (set != 1) return base::fail(base::ErrorKind::Tls, "TLS: Hostname " + name + " nicht prüfbar");
  return {};
}

std::string handshakeFailure(SSL* connection, const boost::system::error_code& ec) {
  std::string reason = "TLS-Handshake: " + ec.message();
  const long verdict = SSL_get_verify_result(connection);
  // The verdict is also X509_V_OK when the peer presented no certificate, so such failures show
  // only the message of ec.
  if (verdict != X509_V_OK) {
    reason += " (";
    reason += X509_verify_cert_error_string(verdict);
    reason += ")";
  }
  return reason;
}

}  // namespace tarvik
