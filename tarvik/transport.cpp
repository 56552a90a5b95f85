#include "tarvik/transport.h"

#include <curl/curl.h>

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <unordered_map>

#include "tarvik/client.h"
#include "tarvik/ipaddr.h"
#include "tarvik/text.h"

namespace tarvik {

namespace {

// How long the transport thread sleeps when libcurl has no timer due.
constexpr int kIdlePollMs = 1000;

// Every answer body is allocated on the transport thread. After a pause of
// this long without exchanges the free memory of the heaps goes back to the
// system, whatever the program allowed them to keep while busy.
constexpr auto kReleaseMemoryAfter = std::chrono::seconds(1);

// The first non-empty of the variables.
std::string getEnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && toLower(s.substr(0, prefix.size())) == prefix;
}

// A proxy given without a usable scheme is an http proxy ("host:3128").
std::string proxyURL(std::string_view proxy) {
  if (proxy.empty()) return "";
  for (std::string_view scheme : {"http://", "https://", "socks5://"}) {
    if (hasPrefixFold(proxy, scheme)) return std::string(proxy);
  }
  return "http://" + std::string(proxy);
}

// One NO_PROXY entry matched against a lower-cased host.
bool noProxyEntryMatches(std::string_view entry, std::string_view host,
                         const std::optional<IPAddress>& hostIP, std::string_view port) {
  if (const auto network = parseCIDR(entry)) return hostIP && network->contains(*hostIP);
  std::string_view entryHost = entry;
  std::string_view entryPort;
  if (const auto split = splitHostPort(entry)) {
    if (split->first.empty()) return false;
    std::tie(entryHost, entryPort) = *split;
  }
  if (const auto entryIP = parseIP(entryHost)) {
    return hostIP && *entryIP == *hostIP && (entryPort.empty() || entryPort == port);
  }
  if (entryHost.empty()) return false;
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  const bool matchesItself = entryHost.front() != '.';
  const std::string suffix = matchesItself ? "." + std::string(entryHost) : std::string(entryHost);
  const bool nameMatches = host.ends_with(suffix) || (matchesItself && host == entryHost);
  return nameMatches && (entryPort.empty() || entryPort == port);
}

std::string methodOp(std::string_view method) {
  std::string op = toLower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// Why a URL cannot be parsed, naming the first character that no URL may
// hold when there is one.
Error unusableURL(std::string_view url, const boost::system::error_code& ec) {
  constexpr std::string_view kNeverInURL = " \"<>\\^`{|}";
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || kNeverInURL.find(c) != std::string_view::npos) {
      return Error("invalid character " + quote(std::string_view(&c, 1)) + " in URL");
    }
  }
  return Error("invalid URL (" + ec.message() + ")");
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
  return ProxySettings{getEnvAny("HTTP_PROXY", "http_proxy"),
                       getEnvAny("HTTPS_PROXY", "https_proxy"), getEnvAny("NO_PROXY", "no_proxy")};
}

std::string ProxySettings::proxyFor(std::string_view scheme, std::string_view host,
                                    std::string_view port) const {
  const std::string lowerScheme = toLower(scheme);
  std::string proxy;
  if (lowerScheme == "https") {
    proxy = proxyURL(httpsProxy);
  } else if (lowerScheme == "http") {
    proxy = proxyURL(httpProxy);
  }
  if (proxy.empty() || isLocalHost(host)) return "";
  const std::string defaultPort = lowerScheme == "https" ? "443" : "80";
  if (port.empty()) port = defaultPort;
  const std::string lowerHost = toLower(trimSpace(host));
  const auto hostIP = parseIP(lowerHost);
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string entry = toLower(trimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return "";
    if (noProxyEntryMatches(entry, lowerHost, hostIP, port)) return "";
  }
  return proxy;
}

// One exchange on its way through the transport thread.
struct TransportJob {
  HttpRequest request;
  std::string proxy;  // "" for a direct connection
  // Hands the outcome to the awaiting coroutine on its own loop; called
  // once, on the transport thread.
  std::function<void(Result<HttpAnswer>)> done;

  void complete(Result<HttpAnswer> result) {
    // Let go of the awaiting coroutine's handler once it has its outcome.
    auto handOver = std::move(done);
    handOver(std::move(result));
  }

  // Written by libcurl's callbacks on the transport thread.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  HttpAnswer answer;
  bool blockHasLocation = false;     // the header block being read names a Location
  bool finalHeaderComplete = false;  // the answer that counts has its whole header
  char errorText[CURL_ERROR_SIZE] = {};

  ~TransportJob() { curl_slist_free_all(headerList); }
};

// The libcurl state. Created before the thread starts and destroyed after it
// ended; in between only the transport thread touches it, except for wakeFd.
//
// libcurl is driven through its socket interface: it names the sockets it
// waits on (onSocket), the transport thread waits for them and for
// libcurl's next timeout in one epoll set and tells libcurl which socket is
// ready or that the timeout is due, so that each event costs work for one
// transfer only, not for every transfer and connection in the pool.
struct TransportEngine {
  TransportSettings settings;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  int epollFd = -1;
  int wakeFd = -1;  // eventfd: written by request threads when jobs arrive
  std::unordered_map<CURL*, std::shared_ptr<TransportJob>> running;
  std::string userAgent;

  explicit TransportEngine(TransportSettings s) : settings(std::move(s)) {
    // Thread-safe in this libcurl ("threadsafe" feature); repeated calls only count up.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi = curl_multi_init();
    share = curl_share_init();
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd >= 0 && wakeFd >= 0) {
      epoll_event wake{};
      wake.events = EPOLLIN;
      wake.data.fd = wakeFd;
      if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &wake) != 0) closeEventFds();
    }
    if (multi != nullptr) {
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, settings.maxIdleConnections);
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    }
    if (share != nullptr) {
      // One cookie store and one DNS cache for every easy handle; no lock
      // functions, since only the transport thread uses them.
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    userAgent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  }

  ~TransportEngine() {
    for (auto& [easy, job] : running) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
    closeEventFds();
    curl_global_cleanup();
  }

  bool usable() const {
    return multi != nullptr && share != nullptr && epollFd >= 0 && wakeFd >= 0;
  }

  void closeEventFds() {
    if (epollFd >= 0) close(epollFd);
    if (wakeFd >= 0) close(wakeFd);
    epollFd = wakeFd = -1;
  }

  // libcurl's socket callback: what to wait for on socket s.
  static int onSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* engine = static_cast<TransportEngine*>(userp);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(engine->epollFd, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = s;
    if (epoll_ctl(engine->epollFd, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST) {
      epoll_ctl(engine->epollFd, EPOLL_CTL_MOD, s, &ev);
    }
    return 0;
  }

  // How long the thread may sleep: until libcurl's next timeout, at most
  // kIdlePollMs. Asked of libcurl each time rather than kept from a timer
  // callback, which libcurl calls only when the time changes.
  int waitMs() const {
    long timeoutMs = -1;
    curl_multi_timeout(multi, &timeoutMs);
    return timeoutMs < 0 ? kIdlePollMs : static_cast<int>(std::min<long>(timeoutMs, kIdlePollMs));
  }

  // Lets libcurl act on its timeout if it is due.
  void actOnDueTimer() {
    long timeoutMs = -1;
    curl_multi_timeout(multi, &timeoutMs);
    if (timeoutMs != 0) return;
    int stillRunning = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &stillRunning);
  }

  // Lets libcurl start what arrived and act on a due timeout, hands out what
  // finished (an exchange can finish right there, and nothing else would
  // wake the thread for it), then waits for the wake-up, ready sockets or
  // libcurl's next timeout and lets libcurl act on whatever happened.
  void waitAndAct() {
    actOnDueTimer();
    collectFinished();
    epoll_event events[64];
    const int ready = epoll_wait(epollFd, events, 64, waitMs());
    int stillRunning = 0;
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wakeFd) {
        uint64_t count;  // reading an eventfd takes all wake-ups at once
        [[maybe_unused]] ssize_t n = read(wakeFd, &count, sizeof count);
        continue;
      }
      const uint32_t ev = events[i].events;
      const int flags = ((ev & (EPOLLIN | EPOLLHUP)) ? CURL_CSELECT_IN : 0) |
                        ((ev & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                        ((ev & EPOLLERR) ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(multi, fd, flags, &stillRunning);
    }
    actOnDueTimer();
  }

  // Hands every finished exchange to its waiting caller.
  void collectFinished() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
  }

  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
  }

  bool configure(TransportJob& job);
  void start(const std::shared_ptr<TransportJob>& job);
  void finish(CURL* easy, CURLcode result);
  void failAll(const std::string& reason);
};

namespace {

size_t onBody(char* data, size_t size, size_t count, void* userp) {
  auto* job = static_cast<TransportJob*>(userp);
  job->answer.body.append(data, size * count);
  return size * count;
}

// Makes room for the announced body at once, so that a page image is not
// copied through a chain of ever larger buffers. A gzip body grows beyond
// its announced length; a length past the cap is not believed in advance.
void reserveForBody(TransportJob& job) {
  constexpr curl_off_t kMostReserved = 16 << 20;
  curl_off_t length = -1;
  if (curl_easy_getinfo(job.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return;
  if (length > 0 && length <= kMostReserved) job.answer.body.reserve(static_cast<size_t>(length));
}

// Header lines arrive one at a time, for every answer of the exchange
// (interim 1xx, redirects, the final one). Only the last block is kept.
size_t onHeader(char* data, size_t size, size_t count, void* userp) {
  auto* job = static_cast<TransportJob*>(userp);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    job->answer.headers.clear();
    job->answer.body.clear();
    job->blockHasLocation = false;
    job->finalHeaderComplete = false;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(job->easy, CURLINFO_RESPONSE_CODE, &code);
    // libcurl follows a 3xx that names a Location; that answer does not count.
    const bool followed = code / 100 == 3 && job->blockHasLocation;
    job->finalHeaderComplete = code >= 200 && !followed;
    if (job->finalHeaderComplete) reserveForBody(*job);
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::string value(trimSpace(line.substr(colon + 1)));
    if (toLower(name) == "location") job->blockHasLocation = true;
    job->answer.headers.emplace_back(std::move(name), std::move(value));
  }
  return size * count;
}

}  // namespace

// Sets every option of the job's easy handle; false when libcurl refuses one.
bool TransportEngine::configure(TransportJob& job) {
  CURL* e = job.easy;
  const HttpRequest& req = job.request;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    if (curl_easy_setopt(e, option, value) != CURLE_OK) ok = false;
  };

  job.headerList = curl_slist_append(job.headerList, "Accept: */*");
  // An empty value keeps libcurl from adding its own form content type.
  const std::string contentType = "Content-Type: " + req.contentType;
  job.headerList = curl_slist_append(
      job.headerList, req.contentType.empty() ? "Content-Type:" : contentType.c_str());
  job.headerList = curl_slist_append(job.headerList, "Expect:");

  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(&job));
  set(CURLOPT_ERRORBUFFER, job.errorText);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SHARE, share);
  set(CURLOPT_COOKIEFILE, "");  // cookie engine on, in memory only
  set(CURLOPT_HTTPHEADER, job.headerList);
  set(CURLOPT_USERAGENT, userAgent.c_str());
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_TIMEOUT_MS, kExchangeTimeoutMs);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&job));
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&job));

  static const char kEmptyBody[] = "";
  const char* body = req.body ? req.body->data() : kEmptyBody;
  const auto bodySize = static_cast<curl_off_t>(req.body ? req.body->size() : 0);
  if (req.method == "POST") {
    // POST (not a custom request), so that a 301/302/303 turns into a GET.
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
    set(CURLOPT_POSTFIELDS, body);
  } else if (req.method == "GET" && !req.body) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
      set(CURLOPT_POSTFIELDS, body);
    }
  }

  // The proxy is always set, so that libcurl never reads the environment.
  set(CURLOPT_PROXY, job.proxy.c_str());
  if (settings.insecureTLS) {
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_MAXAGE_CONN, LONG_MAX);
  } else {
    // Hops of a redirect are checked by libcurl against the same exceptions.
    if (!job.proxy.empty()) {
      const std::string noProxy = settings.proxy.noProxy + ",localhost,127.0.0.0/8,::1";
      set(CURLOPT_NOPROXY, noProxy.c_str());
    }
    set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_MAXAGE_CONN, kIdleConnectionMaxAgeS);
  }
  return ok;
}

void TransportEngine::start(const std::shared_ptr<TransportJob>& job) {
  // A fresh handle per exchange: connections and cookies live in the multi
  // and share handles, and a handle reused after curl_easy_reset keeps
  // libcurl's list of cookie files (one entry per use) until cleanup.
  job->easy = curl_easy_init();
  if (job->easy == nullptr) {
    job->complete(fail(Error::urlError(methodOp(job->request.method), job->request.url,
                                       Error("libcurl: kein Handle verfügbar"))));
    return;
  }
  if (!configure(*job) || curl_multi_add_handle(multi, job->easy) != CURLM_OK) {
    const std::string reason =
        job->errorText[0] != '\0' ? job->errorText : "libcurl option refused";
    curl_easy_cleanup(job->easy);
    job->complete(
        fail(Error::urlError(methodOp(job->request.method), job->request.url, Error(reason))));
    return;
  }
  running.emplace(job->easy, job);
}

void TransportEngine::finish(CURL* easy, CURLcode result) {
  auto found = running.find(easy);
  if (found == running.end()) return;
  std::shared_ptr<TransportJob> job = std::move(found->second);
  running.erase(found);
  curl_multi_remove_handle(multi, easy);

  if (result == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    job->answer.status = static_cast<int>(code);
    job->complete(std::move(job->answer));
  } else {
    std::string reason = job->errorText[0] != '\0' ? job->errorText : curl_easy_strerror(result);
    if (job->finalHeaderComplete) {
      job->complete(fail(Error(std::move(reason))));
    } else {
      std::string url = job->request.url;
      long redirects = 0;
      char* effective = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK &&
          redirects > 0 &&
          curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
          effective != nullptr) {
        url = effective;
      }
      job->complete(fail(Error::urlError(methodOp(job->request.method), std::move(url),
                                         Error(std::move(reason)))));
    }
  }
  curl_easy_cleanup(easy);
}

void TransportEngine::failAll(const std::string& reason) {
  for (auto& [easy, job] : running) {
    job->complete(
        fail(Error::urlError(methodOp(job->request.method), job->request.url, Error(reason))));
  }
}

Transport::Transport(TransportSettings settings, std::shared_ptr<EventLoops> loops)
    : loops_(std::move(loops)), engine_(std::make_unique<TransportEngine>(std::move(settings))) {
  if (engine_->usable()) thread_ = std::thread([this] { run(); });
}

Transport::~Transport() {
  {
    std::lock_guard lock(queueMu_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    engine_->wake();
    thread_.join();
  }
  for (auto& job : queue_) {
    job->complete(fail(Error::urlError(methodOp(job->request.method), job->request.url,
                                       Error("Transport beendet"))));
  }
}

Task<Result<HttpAnswer>> Transport::perform(HttpRequest request) {
  const std::string op = methodOp(request.method);
  const auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) {
    co_return fail(Error::urlError("parse", request.url, unusableURL(request.url, parsed.error())));
  }

  auto job = std::make_shared<TransportJob>();
  if (!engine_->settings.insecureTLS) {
    job->proxy =
        engine_->settings.proxy.proxyFor(parsed->scheme(), parsed->host_address(), parsed->port());
  }
  job->request = std::move(request);
  // Named, not a temporary inside the co_await expression: GCC 12 destroys
  // such a temporary twice.
  auto startJob = [this, job](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    job->done = [shared, executor](Result<HttpAnswer> result) {
      asio::post(executor,
                 [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
    };
    enqueue(job);
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<HttpAnswer>)>(
      startJob, asio::use_awaitable);
}

void Transport::enqueue(const std::shared_ptr<TransportJob>& job) {
  bool wasEmpty;
  {
    std::lock_guard lock(queueMu_);
    if (stopping_ || !thread_.joinable()) {
      job->complete(fail(Error::urlError(methodOp(job->request.method), job->request.url,
                                         Error("Transport nicht verfügbar"))));
      return;
    }
    wasEmpty = queue_.empty();
    queue_.push_back(job);
  }
  // A queue that was not empty has a wake-up under way already: the thread
  // reads the wake-ups before it takes the queue.
  if (wasEmpty) engine_->wake();
}

void Transport::run() {
  TransportEngine& engine = *engine_;
  auto lastBusy = std::chrono::steady_clock::now();
  bool memoryReleased = true;
  for (;;) {
    std::deque<std::shared_ptr<TransportJob>> arrived;
    {
      std::lock_guard lock(queueMu_);
      if (stopping_) break;
      arrived.swap(queue_);
    }
    for (const auto& job : arrived) engine.start(job);

    const auto now = std::chrono::steady_clock::now();
    if (!engine.running.empty()) {
      lastBusy = now;
      memoryReleased = false;
    } else if (!memoryReleased && now - lastBusy >= kReleaseMemoryAfter) {
      malloc_trim(0);
      memoryReleased = true;
    }

    engine.waitAndAct();
    engine.collectFinished();
  }
  engine.failAll("Transport beendet");
}

}  // namespace tarvik
