// The HTTP server's request handling on raw bytes: the real server with the
// real router and both handlers, in front of a substitute DMS, all on
// loopback in this process. Each input is sent on a fresh connection,
// followed by the end of the stream; the server must answer with well-formed
// answers and close, and never answer more requests than the input names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cmd/viewer/router.h"
#include "cmd/viewer/server.h"
#include "cmd/viewer/thumb_handler.h"
#include "cmd/viewer/view_handler.h"
#include "fuzz/fuzz_input.h"
#include "testing/substitute_dms.h"

using fuzzing::require;

namespace {

// A page image: the PNG signature and a few bytes.
const std::string kPage = std::string("\x89PNG\r\n\x1a\n", 8) + "page";

subdms::Options dmsOptions() {
  subdms::Options options;
  options.data.attributes = {{"ERP_BELEGNR", "Erp BelegNr"}, {"LIEFERANT", "Lieferant"}};
  options.data.documents = {
      {17, {{"ERP_BELEGNR", "RE001"}, {"LIEFERANT", "Acme"}}, {{kPage}, {kPage}}},
      {23, {{"ERP_BELEGNR", "RE002"}, {"LIEFERANT", "Acme"}}, {{kPage}}},
  };
  options.credentials.user = "fuzz-user";
  options.credentials.pass = "fuzz-pass";
  options.credentials.apiKey = "fuzz-key";
  return options;
}

// Everything a connection reaches, built as main builds it. It lives for
// the whole process: the fuzzing API gives no other place for it.
struct Viewer {
  subdms::SubstituteDms dms{dmsOptions()};
  std::shared_ptr<tarvik::Client> client;
  viewer::Router router;
  std::unique_ptr<viewer::Server> server;
  std::thread serving;

  Viewer() {
    tarvik::Config cfg;
    cfg.Host = dms.hostPort();
    cfg.User = "fuzz-user";
    cfg.Pass = "fuzz-pass";
    cfg.APIKey = "fuzz-key";
    client = tarvik::New(cfg);
    viewer::Handler page = viewer::makeHandler(client, "1", "localhost", "17001");
    router.handle("/Tarvik", page);
    router.handle("/thumb", viewer::makeThumbHandler(client));
    router.handle("/", page);
    auto listening = viewer::Server::listen("127.0.0.1:0", router.handler());
    if (!listening) fuzzing::propertyFailed("the server listens", listening.error().text());
    server = std::move(*listening);
    serving = std::thread([this] { server->serve(); });
  }
};

int connectTo(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the input while reading what comes back, so that neither side
// blocks on a full buffer; then ends the stream and reads until the server
// closes. Returns what was read, or nullopt when the server hung.
std::optional<std::string> exchange(int fd, std::string_view request) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::string answer;
  bool sendClosed = false;
  for (;;) {
    if (!sendClosed && request.empty()) {
      ::shutdown(fd, SHUT_WR);
      sendClosed = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sendClosed ? 0 : POLLOUT)), 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return answer;  // closed (or reset after the answer)
      answer.append(buf, static_cast<size_t>(n));
    }
    if (!sendClosed && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, request.data(), std::min<size_t>(request.size(), 65536),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        request = {};  // the server stopped reading: nothing more to send
      } else {
        request.remove_prefix(static_cast<size_t>(n));
      }
    }
  }
}

size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Takes the answers apart: status line, fields, a body of Content-Length
// bytes, which every final answer must announce. Returns the number of final
// answers (interim 1xx answers not counted).
size_t checkAnswers(std::string_view stream, std::string_view request) {
  size_t finals = 0;
  while (!stream.empty()) {
    require(stream.starts_with("HTTP/1.1 ") || stream.starts_with("HTTP/1.0 "),
            "an answer starts with a status line", stream);
    const size_t headerEnd = stream.find("\r\n\r\n");
    require(headerEnd != std::string_view::npos, "an answer's header is complete", stream);
    const std::string_view header = stream.substr(0, headerEnd + 2);
    const int status = std::atoi(std::string(stream.substr(9, 3)).c_str());
    require(status >= 100 && status <= 599, "the status is a number", header);
    stream.remove_prefix(headerEnd + 4);
    if (status < 200) continue;
    ++finals;
    const size_t lengthAt = header.find("\r\nContent-Length: ");
    if (lengthAt == std::string_view::npos) {
      require(status == 204 || status == 304, "a final answer carries its length", header);
      continue;
    }
    const size_t length = std::strtoull(header.data() + lengthAt + 18, nullptr, 10);
    // A HEAD answer announces the length of the GET answer and sends nothing;
    // none of the viewer's bodies starts like an answer.
    const bool maybeHead = request.find("HEAD") != std::string_view::npos;
    if (maybeHead && (stream.empty() || stream.starts_with("HTTP/1."))) continue;
    require(stream.size() >= length, "the body is complete", header);
    stream.remove_prefix(length);
  }
  return finals;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Viewer& target = *new Viewer;  // never destroyed: its threads serve until exit
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const int fd = connectTo(target.server->port());
  require(fd >= 0, "the server accepts a connection");
  const auto answer = exchange(fd, request);
  ::close(fd);
  require(answer.has_value(), "the server answers and closes", request);
  const size_t finals = checkAnswers(*answer, request);
  // Every answer but the one to an unreadable request needs a request line.
  require(finals <= countOf(request, "HTTP/") + 1, "no more answers than requests", *answer);
  return 0;
}
