#include "tarvik/client.h"

#include <boost/json/value.hpp>

#include "tarvik/json.h"
#include "tarvik/transport.h"

namespace tarvik {

namespace {

bool isSuccess(int status) {
  return status >= 200 && status <= 299;
}

// The body as it is quoted in status errors: trimmed and with the
// credentials masked.
std::string quotedBody(const Client& client, std::string_view body) {
  return client.scrub(trimSpace(body));
}

}  // namespace

Config Config::withDefaults() const {
  Config c = *this;
  if (c.Proto.empty()) c.Proto = "http";
  if (c.Host.empty()) c.Host = "localhost:8180";
  if (c.Archive.empty()) c.Archive = "1";
  return c;
}

std::shared_ptr<Client> New(Config cfg, std::vector<Option> options) {
  cfg = cfg.withDefaults();
  std::shared_ptr<Client> client(new Client());
  // Byte for byte: "HTTPS" still reaches the DMS over TLS, with checks on.
  const bool insecureTLS = cfg.Proto == "https" && (cfg.Insecure || isLocalHost(cfg.Host));
  TransportSettings transport;
  transport.insecureTLS = insecureTLS;
  if (!insecureTLS) transport.proxy = ProxySettings::fromEnvironment();
  if (cfg.MaxIdleConns > 0) transport.maxIdleConnections = cfg.MaxIdleConns;

  client->baseURL_ = cfg.Proto + "://" + cfg.Host + "/api/";
  client->cfg_ = std::move(cfg);
  client->http_ = std::make_unique<Transport>(std::move(transport));
  client->insecureTLS_ = insecureTLS;
  for (const auto& option : options) option(*client);
  return client;
}

Client::~Client() = default;

bool Client::connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

Status Client::Connect() {
  const FormValues loginQuery = {
      {"user", {cfg_.User}}, {"pass", {cfg_.Pass}}, {"apiKey", {cfg_.APIKey}}};
  auto answer = doRequest({"POST", "connect/" + cfg_.Archive, loginQuery, std::nullopt, ""});
  if (!answer) return fail(Error::wrap("Tarvik connect: ", std::move(answer.error())));
  if (!isSuccess(answer->status)) {
    return fail("Tarvik connect fehlgeschlagen (Login/Credentials?): HTTP " +
                std::to_string(answer->status) + ": " + quotedBody(*this, answer->body));
  }
  std::lock_guard lock(mu_);
  connected_ = true;
  return {};
}

Status Client::ensureConnected() {
  {
    std::lock_guard lock(mu_);
    if (connected_) return {};
  }
  return Connect();
}

Status Client::reconnect() {
  {
    std::lock_guard lock(mu_);
    connected_ = false;
  }
  return Connect();
}

Result<Client::Answer> Client::doRequest(const Exchange& x) {
  std::string url = baseURL_ + x.path;
  if (x.query && !x.query->empty()) url += "?" + encodeQuery(*x.query);
  auto answer = http_->perform({x.method, std::move(url), x.body, x.contentType});
  if (!answer) {
    // A failed exchange names the URL and so the credentials; a body that
    // could not be read is reported as it is.
    if (answer.error().isUrlError()) return fail(redactError(answer.error()));
    return fail(std::move(answer.error()));
  }
  return Answer{std::move(answer->body), std::move(answer->headers), answer->status};
}

Result<Client::Answer> Client::request(const Exchange& x) {
  if (auto login = ensureConnected(); !login) return fail(std::move(login.error()));
  auto answer = doRequest(x);
  if (!answer) return answer;
  if (answer->status == 401) {
    if (auto login = reconnect(); !login) return fail(std::move(login.error()));
    answer = doRequest(x);
    if (!answer) return answer;
  }
  if (!isSuccess(answer->status)) {
    return fail("Tarvik " + x.method + " " + x.path + ": HTTP " + std::to_string(answer->status) +
                ": " + quotedBody(*this, answer->body));
  }
  return answer;
}

Result<boost::json::value> Client::getJSON(const std::string& path) {
  auto answer = request({"GET", path, std::nullopt, std::nullopt, ""});
  if (!answer) return fail(std::move(answer.error()));
  return parseJSON(answer->body);
}

Result<std::optional<boost::json::value>> Client::postJSON(
    const std::string& path, const std::optional<FormValues>& query,
    const std::optional<std::string>& jsonBody) {
  auto answer = request({"POST", path, query, jsonBody, "application/json"});
  if (!answer) return fail(std::move(answer.error()));
  if (answer->body.empty()) return std::optional<boost::json::value>();
  auto decoded = parseJSON(answer->body);
  if (!decoded) return fail(std::move(decoded.error()));
  return std::optional<boost::json::value>(std::move(*decoded));
}

}  // namespace tarvik
