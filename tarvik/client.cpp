#include "tarvik/client.h"

#include <boost/json/value.hpp>

#include "runtime/wake_up.h"
#include "tarvik/json.h"
#include "tarvik/transport.h"

namespace tarvik {

namespace {

bool isSuccess(int status) {
  return status >= 200 && status <= 299;
}

}  // namespace

Config Config::withDefaults() const {
  Config c = *this;
  if (c.Proto.empty()) c.Proto = kDefaultProto;
  if (c.Host.empty()) c.Host = kDefaultHost;
  if (c.Archive.empty()) c.Archive = kDefaultArchive;
  return c;
}

Option runOn(std::shared_ptr<runtime::EventLoops> loops) {
  return [loops = std::move(loops)](Client& client) { client.loops_ = loops; };
}

std::shared_ptr<Client> New(Config cfg, std::vector<Option> options) {
  cfg = cfg.withDefaults();
  std::shared_ptr<Client> client(new Client());
  // Byte for byte: "HTTPS" still reaches the DMS over TLS, with checks on.
  const bool insecureTLS = cfg.Proto == "https" && (cfg.Insecure || isLocalHost(cfg.Host));
  ProxySettings proxyVariables = ProxySettings::fromEnvironment();
  TransportSettings transport;
  transport.insecureTLS = insecureTLS;
  if (!insecureTLS) transport.proxy = proxyVariables;
  if (cfg.MaxIdleConns > 0) transport.maxIdleConnections = cfg.MaxIdleConns;
  if (cfg.MaxAnswerBytes > 0) transport.maxAnswerBytes = cfg.MaxAnswerBytes;
  if (cfg.MaxBytesInFlight > 0) transport.maxBytesInFlight = cfg.MaxBytesInFlight;

  client->baseURL_ = cfg.Proto + "://" + cfg.Host + "/api/";
  client->cfg_ = std::move(cfg);
  client->proxyVariables_ = std::move(proxyVariables);
  client->insecureTLS_ = insecureTLS;
  for (const auto& option : options) option(*client);
  // The transport keeps its connections per loop, so it comes after the
  // options that may choose the loops.
  if (!client->loops_) client->loops_ = std::make_shared<runtime::EventLoops>(1);
  client->http_ = std::make_unique<Transport>(std::move(transport), client->loops_);
  return client;
}

Client::~Client() = default;

std::string Client::scrub(std::string_view s) const {
  return tarvik::scrub(s, cfg_, proxyVariables_);
}

std::string Client::quotedBody(std::string_view body) const {
  return scrub(base::trimSpace(body));
}

TransportStats Client::transportStats() const {
  return http_->stats();
}

// The coroutines below take their arguments by value: a coroutine outlives
// the expression that started it, so it keeps no reference to the caller's
// values. Arguments are built as named values before co_await: GCC 12
// destroys a braced temporary inside a co_await expression twice.

runtime::Task<base::Status> Client::Connect() {
  const base::FormValues loginQuery = {
      {"user", {cfg_.User}}, {"pass", {cfg_.Pass}}, {"apiKey", {cfg_.APIKey}}};
  Call login{"POST", "connect/" + cfg_.Archive, loginQuery, std::nullopt, ""};
  stats_.loggedIn();
  auto answer = co_await doRequest(std::move(login));
  if (!answer)
    co_return base::fail(base::Error::wrap("Tarvik connect: ", std::move(answer.error())));
  if (!isSuccess(answer->status)) {
    base::Error refused("Tarvik connect fehlgeschlagen (Login/Credentials?): HTTP " +
                        std::to_string(answer->status) + ": " + quotedBody(answer->body.view()));
    health_.failed(refused.text());
    co_return base::fail(std::move(refused));
  }
  std::lock_guard lock(mu_);
  connected_ = true;
  ++logins_;
  co_return base::Status{};
}

// One login and those waiting for its result, each on its own loop.
struct Client::LoginFlight {
  std::optional<base::Status> result;  // set before the waiters are woken
  std::vector<std::shared_ptr<runtime::WakeUp>> waiters;
};

Client::SessionState Client::sessionState() const {
  std::lock_guard lock(mu_);
  return {connected_, logins_};
}

runtime::Task<base::Status> Client::sharedLogin(bool afterRefusal, uint64_t sentWith) {
  std::shared_ptr<LoginFlight> flight;
  std::shared_ptr<runtime::WakeUp> joined;
  {
    std::lock_guard lock(mu_);
    if (afterRefusal) {
      if (logins_ != sentWith) co_return base::Status{};
      connected_ = false;
    }
    if (loginInFlight_) {
      flight = loginInFlight_;
      joined = std::make_shared<runtime::WakeUp>();
      flight->waiters.push_back(joined);
    } else {
      flight = loginInFlight_ = std::make_shared<LoginFlight>();
    }
  }
  if (joined) {
    co_await joined->wait();
    co_return *flight->result;
  }
  if (afterRefusal) stats_.reloggedInAfter401();
  base::Status login = co_await Connect();
  std::vector<std::shared_ptr<runtime::WakeUp>> waiters;
  {
    std::lock_guard lock(mu_);
    flight->result = login;
    waiters = std::move(flight->waiters);
    loginInFlight_.reset();
  }
  for (auto& waiter : waiters) waiter->wake();
  co_return login;
}

bool Client::connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

HttpRequest Client::httpRequestOf(const Call& call) const {
  std::string url = baseURL_ + call.path;
  if (call.query && !call.query->empty()) url += "?" + base::encodeQuery(*call.query);
  return HttpRequest{call.method, std::move(url), call.body, call.contentType};
}

base::Result<Client::Answer> Client::received(const Call& call, base::Result<HttpAnswer> answer) {
  const DmsCall counted = dmsCallOf(call.path);
  if (!answer) {
    stats_.exchanged(counted, answer.error().kind() == base::ErrorKind::TooLarge
                                  ? DmsResult::TooLarge
                                  : DmsResult::NoAnswer);
    // A failed exchange names the URL and so the credentials; a body that
    // could not be read is reported as it is.
    base::Error failure =
        answer.error().isUrlError() ? redactError(answer.error()) : std::move(answer.error());
    health_.failed(scrub(failure.text()));
    return base::fail(std::move(failure));
  }
  const DmsResult result = dmsResultOf(answer->status);
  stats_.exchanged(counted, result);
  if (result == DmsResult::Status5xx) {
    health_.failed("Tarvik " + call.method + " " + call.path + ": HTTP " +
                   std::to_string(answer->status));
  } else {
    health_.answered();
  }
  return Answer{std::move(answer->body), std::move(answer->headers), answer->status,
                std::move(answer->reservation)};
}

runtime::Task<base::Result<Client::Answer>> Client::doRequest(Call call) {
  HttpRequest httpRequest = httpRequestOf(call);
  auto answer = co_await http_->perform(std::move(httpRequest));
  co_return received(call, std::move(answer));
}

runtime::Task<base::Result<Client::Answer>> Client::request(Call call) {
  // The login only when there is none: a logged-in request takes no
  // coroutine of its own before the exchange.
  // One look at the login state: a logged-in call takes the lock once.
  SessionState state = sessionState();
  if (!state.connected) {
    if (auto login = co_await sharedLogin(); !login) {
      co_return base::fail(std::move(login.error()));
    }
    state = sessionState();
  }
  const uint64_t sentWith = state.logins;
  HttpRequest httpRequest = httpRequestOf(call);
  auto sent = co_await http_->perform(std::move(httpRequest));
  auto answer = received(call, std::move(sent));
  if (!answer) co_return answer;
  if (answer->status == 401) {
    // Nothing stays reserved while the login may wait for room.
    answer->reservation.reset();
    if (auto login = co_await sharedLogin(true, sentWith); !login) {
      co_return base::fail(std::move(login.error()));
    }
    HttpRequest again = httpRequestOf(call);
    auto resent = co_await http_->perform(std::move(again));
    answer = received(call, std::move(resent));
    if (!answer) co_return answer;
  }
  if (!isSuccess(answer->status)) {
    co_return base::fail(base::ErrorKind::HttpStatus, "Tarvik " + call.method + " " + call.path +
                                                          ": HTTP " +
                                                          std::to_string(answer->status) + ": " +
                                                          quotedBody(answer->body.view()));
  }
  co_return answer;
}

runtime::Task<base::Result<boost::json::value>> Client::getJSON(std::string path) {
  Call get{"GET", std::move(path), std::nullopt, std::nullopt, ""};
  auto answer = co_await request(std::move(get));
  if (!answer) co_return base::fail(std::move(answer.error()));
  co_return parseJSON(answer->body.view());
}

runtime::Task<base::Result<std::optional<boost::json::value>>> Client::postJSON(
    std::string path, std::optional<base::FormValues> query, std::optional<std::string> jsonBody) {
  Call post{"POST", std::move(path), std::move(query), std::move(jsonBody), "application/json"};
  auto answer = co_await request(std::move(post));
  if (!answer) co_return base::fail(std::move(answer.error()));
  if (answer->body.empty()) co_return std::optional<boost::json::value>();
  auto decoded = parseJSON(answer->body.view());
  if (!decoded) co_return base::fail(std::move(decoded.error()));
  co_return std::optional<boost::json::value>(std::move(*decoded));
}

}  // namespace tarvik
