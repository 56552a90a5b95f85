/*
 * Moves TLS sessions between connections and a store kept per origin. enable() registers the
 * callback on the context; attach() then takes a session out of the store for a new connection and
 * ties the store to that connection through its ex data. New sessions come back through
 * received(), during the handshake or later with a ticket, and handshakeDone() returns a reused
 * one where that is allowed. mu_ guards the store, while each attachment belongs to its
 * connection.
 */
#include "tarvik/tls_sessions.h"

#include <algorithm>
#include <ctime>

namespace tarvik {

// What a connection carries in its ex data: where its sessions go. Freed
// with the connection.
struct TlsSessions::Attachment {
  std::shared_ptr<TlsSessions> sessions;
  std::string origin;
  bool receivedOne = false;  // the handshake or a ticket gave a new session
};

void TlsSessions::freeAttachment(void*, void* attachment, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Attachment*>(attachment);
}

// The ex data slot of the attachment; OpenSSL hands out indexes for the
// process's lifetime.
int TlsSessions::attachmentIndex() {
  // The static makes the registration happen once, even when several threads get here first
  // together; freeAttachment then runs whenever a connection is freed.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeAttachment);
  return index;
}

namespace {

bool resumable(SSL_SESSION* session, time_t now) {
  if (SSL_SESSION_is_resumable(session) != 1) return false;
  // A session made at 1000 with a timeout of 300 is usable up to 1299 and refused from 1300 on.
  const long expires = SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session);
  return now < expires;
}

}  // namespace

void TlsSessions::enable(SSL_CTX* context) {
  // The client's own cache only calls back; the store here keeps them,
  // per origin.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, &TlsSessions::received);
}

void TlsSessions::attach(SSL* connection, std::shared_ptr<TlsSessions> sessions,
                         std::string_view origin) {
  // take() removes the session from the store, so no second connection can resume it.
  // SSL_set_session holds a reference of its own, so the one here may be released on return.
  SessionPtr session = sessions->take(origin);
  if (session) SSL_set_session(connection, session.get());
  auto* attachment = new Attachment{std::move(sessions), std::string(origin)};
  if (SSL_set_ex_data(connection, attachmentIndex(), attachment) != 1) delete attachment;
}

void TlsSessions::handshakeDone(SSL* connection) {
  auto* attachment = static_cast<Attachment*>(SSL_get_ex_data(connection, attachmentIndex()));
  if (attachment == nullptr || attachment->receivedOne) return;
  // attach() took this session out of the store and no new one replaced it, so it is put back.
  // Under TLS 1.3 it stays out, since a ticket should serve one connection only.
  if (SSL_session_reused(connection) == 1 && SSL_version(connection) < TLS1_3_VERSION) {
    attachment->sessions->keep(attachment->origin, SessionPtr(SSL_get1_session(connection)));
  }
}

size_t TlsSessions::count(std::string_view origin) {
  std::lock_guard lock(mu_);
  for (const auto& [name, sessions] : byOrigin_) {
    if (name == origin) return sessions.size();
  }
  return 0;
}

int TlsSessions::received(SSL* connection, SSL_SESSION* session) {
  auto* attachment = static_cast<Attachment*>(SSL_get_ex_data(connection, attachmentIndex()));
  if (attachment == nullptr) return 0;  // OpenSSL frees it
  attachment->receivedOne = true;
  // SessionPtr takes over the reference OpenSSL passed in; returning 1 tells OpenSSL not to free
  // it.
  attachment->sessions->keep(attachment->origin, SessionPtr(session));
  return 1;
}

void TlsSessions::keep(std::string_view origin, SessionPtr session) {
  if (!session) return;
  std::lock_guard lock(mu_);
  auto place = std::find_if(byOrigin_.begin(), byOrigin_.end(),
                            [origin](const auto& entry) { return entry.first == origin; });
  if (place == byOrigin_.end()) {
    // The front entry is the origin added first. Later sessions do not move an origin back, so a
    // busy one can be pushed out too.
    if (byOrigin_.size() >= kOrigins) byOrigin_.erase(byOrigin_.begin());
    place = byOrigin_.emplace(byOrigin_.end(), std::string(origin), std::vector<SessionPtr>());
  }
  auto& sessions = place->second;
  sessions.push_back(std::move(session));
  // With 8 kept, a ninth session pushes out the one at the front, the oldest.
  if (sessions.size() > kPerOrigin) sessions.erase(sessions.begin());
}

TlsSessions::SessionPtr TlsSessions::take(std::string_view origin) {
  const time_t now = std::time(nullptr);
  std::lock_guard lock(mu_);
  for (auto& [name, sessions] : byOrigin_) {
    if (name != origin) continue;
    // Searches from the newest end; sessions that can no longer be resumed are freed on the way.
    // The origin's entry stays even when emptied, and so keeps its place in the order.
    while (!sessions.empty()) {
      SessionPtr session = std::move(sessions.back());
      sessions.pop_back();
      if (resumable(session.get(), now)) return session;
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace tarvik
