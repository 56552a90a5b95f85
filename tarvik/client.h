// The DMS client: connection settings, the one shared Client, its login and
// session, the request pipeline every DMS call goes through (one re-login on
// HTTP 401, status check, credential masking), page images and the search.
// All traffic goes through one transport (see transport.h), so one cookie
// store and one DMS session serve every loop. The DMS calls are coroutines:
// they run on the event loop of the coroutine that awaits them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/query.h"
#include "base/text.h"
#include "runtime/event_loops.h"
#include "tarvik/body.h"
#include "tarvik/dms_stats.h"
#include "tarvik/redact.h"
#include "tarvik/transport.h"
#include "tarvik/types.h"

namespace boost::json {
class value;
}

namespace tarvik {

// What Config::withDefaults fills in where a text is empty.
inline constexpr std::string_view kDefaultProto = "http";
inline constexpr std::string_view kDefaultHost = "localhost:8180";
inline constexpr std::string_view kDefaultArchive = "1";

// The page and height that Thumbnail asks for when it is given none (zero or
// less); the handlers read unusable "page" and "height" parameters as these.
inline constexpr int64_t kDefaultPage = 1;
inline constexpr int64_t kDefaultHeight = 1080;

// Config::MaxIdleConns when it is 0 or less: the idle DMS connections the
// transport keeps for reuse.
inline constexpr long kDefaultMaxIdleConns = kMaxIdleConnections;
// Config::MaxAnswerBytes and MaxBytesInFlight when 0 (see answer_budget.h).
inline constexpr uint64_t kDefaultMaxAnswerBytes = kMaxAnswerBytes;
inline constexpr uint64_t kDefaultMaxBytesInFlight = kMaxBytesInFlight;

// The DMS connection settings. Texts count as empty only when their length
// is zero; nothing is trimmed or validated.
struct Config {
  std::string Proto;    // "http" or "https"
  std::string Host;     // host:port
  std::string Archive;  // archive id, part of the login path
  std::string User;
  std::string Pass;
  std::string APIKey;
  bool Insecure = false;  // switch certificate checks off for https
  long MaxIdleConns = 0;  // idle DMS connections kept for reuse; 0 or less: kDefaultMaxIdleConns
  // The largest DMS answer body, after content decoding; 0: kDefaultMaxAnswerBytes.
  uint64_t MaxAnswerBytes = 0;
  // The DMS answer bytes held at once over all requests, until written to
  // the browser; 0: kDefaultMaxBytesInFlight.
  uint64_t MaxBytesInFlight = 0;

  // A copy with kDefaultProto, kDefaultHost and kDefaultArchive where empty.
  Config withDefaults() const;
};

// Answer header fields, names as the DMS sent them; a name may repeat.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

class Client;
namespace internal {
struct ClientProbe;
}

// Changes a newly built Client; New applies options in order, before it
// builds the transport.
using Option = std::function<void(Client&)>;

// The client's DMS exchanges run on these loops (the program's own, shared
// with its HTTP server). Without this option the client starts one loop of
// its own.
Option runOn(std::shared_ptr<runtime::EventLoops> loops);

// Builds the client; never fails and sends nothing.
std::shared_ptr<Client> New(Config cfg, std::vector<Option> options = {});

// The one DMS client of a process, shared through the shared_ptr New
// returns; every method is safe to call from any thread at the same time.
class Client {
 public:
  // A page image, and its bytes' place in the answer budget: keep the
  // reservation until the image (or what is made of it) has been written.
  struct PageImage {
    Body bytes;
    Reservation reservation;
  };

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // True when certificate checks are off for the DMS connection.
  bool InsecureTLS() const { return insecureTLS_; }
  // s with the configured credentials and the logins of the environment's
  // proxy URLs masked (tarvik::scrub), whether or not a proxy is in use.
  std::string scrub(std::string_view s) const;
  const Config& config() const { return cfg_; }
  const std::string& baseURL() const { return baseURL_; }

  // The loops the DMS exchanges run on.
  runtime::EventLoops& loops() const { return *loops_; }

  // Every exchange counted by call and result class, and the logins.
  const DmsStats& stats() const { return stats_; }
  // How the DMS answered lately; failure texts are masked.
  const DmsHealth& health() const { return health_; }
  // The transport's DMS connections. Safe from any thread.
  TransportStats transportStats() const;

  // One login exchange, whatever the login state.
  runtime::Task<base::Status> Connect();

  // One page image of one document: page <= 0 asks for kDefaultPage, height
  // <= 0 for kDefaultHeight. The bytes come back as the DMS sent them.
  runtime::Task<base::Result<std::string>> Thumbnail(int64_t docID, int64_t page, int64_t height);
  // Thumbnail with the image's reservation in the answer budget.
  runtime::Task<base::Result<PageImage>> HeldThumbnail(int64_t docID, int64_t page, int64_t height);

  // The hits of a search, in the DMS's order; see search.cpp.
  runtime::Task<base::Result<std::vector<Document>>> Search(std::vector<Filter> filters);

  // The DMS's attribute list as it answers now (internal key, display
  // name); the search keeps its own lookup (ensureAttrs) and never refreshes it.
  runtime::Task<base::Result<AttributeList>> ClassifyAttributes();

 private:
  friend std::shared_ptr<Client> New(Config cfg, std::vector<Option> options);
  friend struct internal::ClientProbe;  // tests only (client_probe.h)
  friend Option runOn(std::shared_ptr<runtime::EventLoops> loops);
  Client() = default;

  // One DMS call as the pipeline takes it; the transport's request is made
  // from it (httpRequestOf).
  struct Call {
    std::string method;                     // "GET", "POST"
    std::string path;                       // below the API's base URL
    std::optional<base::FormValues> query;  // encoded behind "?" when not empty
    std::optional<std::string> body;        // sent with its exact length when given
    std::string contentType;                // "" for none
  };
  // The DMS's answer to one call: body, header fields and status (0 when no
  // answer came).
  struct Answer {
    Body body;
    HeaderFields headers;
    int status = 0;
    Reservation reservation;  // the body's bytes in the transport's answer budget
  };

  // The request pipeline. Callers must not hold mu_.
  bool connected() const;
  // The login a call needs when there is none: the one under way, joined,
  // whose result is every joiner's; else a new one, which later callers
  // join. afterRefusal: the call was answered 401 after it went out with
  // the session of login number sentWith; no new login is made when one has
  // succeeded since (its session is the one to repeat the call with).
  runtime::Task<base::Status> sharedLogin(bool afterRefusal = false, uint64_t sentWith = 0);
  // Whether a login stands, and the number of successful logins so far:
  // the session a call goes out with.
  struct SessionState {
    bool connected = false;
    uint64_t logins = 0;
  };
  SessionState sessionState() const;
  // An answer body as status errors quote it: trimmed, then scrubbed.
  std::string quotedBody(std::string_view body) const;
  // The transport's request for call.
  HttpRequest httpRequestOf(const Call& call) const;
  // The transport's outcome for call, counted in the statistics and the
  // health record, a failure's URL masked.
  base::Result<Answer> received(const Call& call, base::Result<HttpAnswer> answer);
  // One call without login or status judgement.
  runtime::Task<base::Result<Answer>> doRequest(Call call);
  // A call with the login before it when there is none, one re-login on
  // 401 and the status check. It awaits the transport itself (not
  // doRequest): one coroutine less between a DMS call and its socket.
  runtime::Task<base::Result<Answer>> request(Call call);
  // GET path and decode the whole body as JSON.
  runtime::Task<base::Result<boost::json::value>> getJSON(std::string path);
  // POST path with the JSON text body (when given); the decoded answer, or
  // nullopt when the answer body is empty.
  runtime::Task<base::Result<std::optional<boost::json::value>>> postJSON(
      std::string path, std::optional<base::FormValues> query, std::optional<std::string> jsonBody);

  // The attribute lookup (search.cpp).
  runtime::Task<base::Status> ensureAttrs();
  std::optional<std::string> resolveAttr(std::string_view name);

  // Declared first, so that the transport, whose connections belong to the
  // loops, goes before them.
  std::shared_ptr<runtime::EventLoops> loops_;
  Config cfg_;
  // The proxy variables as the process started with them, for scrub; the
  // transport has its own copy only while certificate checks are on.
  ProxySettings proxyVariables_;
  std::string baseURL_;
  std::unique_ptr<Transport> http_;
  bool insecureTLS_ = false;
  DmsStats stats_;
  DmsHealth health_;

  // guards connected_, logins_, loginInFlight_ and attrLookup_, nothing
  // else; never held across an exchange
  mutable std::mutex mu_;
  bool connected_ = false;
  uint64_t logins_ = 0;  // successful logins so far
  // The login under way, which callers that need one join; null when none.
  struct LoginFlight;
  std::shared_ptr<LoginFlight> loginInFlight_;
  // Lower-cased attribute name -> internal key; null until loaded. A
  // published map is never changed, only replaced whole.
  std::shared_ptr<const std::unordered_map<std::string, std::string>> attrLookup_;
};

// True when host (with or without port, brackets allowed) names this machine:
// "localhost" in any case or a loopback address. No name is resolved.
bool isLocalHost(std::string_view host);

}  // namespace tarvik
