/*
 * Brings up a substitute DMS and the viewer's HTTP server inside the test process and sends
 * requests to the server over loopback. The WebFront constructor starts the DMS first because the
 * client needs its address, then builds the routes on that client and runs the server's loop on a
 * separate thread. Standard error goes to a temporary file meanwhile, which is read back and split
 * into log lines on request. The free functions at the end build scripted DMS answers and image
 * bytes.
 */
#include "tests/web_front_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "cmd/viewer/web/thumb_handler.h"
#include "cmd/viewer/web/view_handler.h"

namespace webtest {

StderrCapture::StderrCapture() {
  // Text still buffered from before the capture goes to the old target, not into the file.
  std::fflush(stderr);
  char path[] = "/tmp/web_front_stderr.XXXXXX";
  fileFd_ = mkstemp(path);
  if (fileFd_ < 0) return;
  // The file loses its name at once but lives while a descriptor is open, so nothing stays in /tmp
  // even after a crash.
  unlink(path);
  savedFd_ = dup(STDERR_FILENO);
  dup2(fileFd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  if (savedFd_ >= 0) {
    dup2(savedFd_, STDERR_FILENO);
    close(savedFd_);
  }
  if (fileFd_ >= 0) close(fileFd_);
}

std::string StderrCapture::text() const {
  std::string all;
  char buffer[4096];
  off_t offset = 0;
  ssize_t n;
  // pread leaves the file offset alone. fd 2 shares that offset through dup2, so moving it would
  // misplace later log writes.
  while ((n = pread(fileFd_, buffer, sizeof buffer, offset)) > 0) {
    all.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return all;
}

std::vector<LogLine> splitLog(const std::string& text) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<LogLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts; "a\n\nb" gives "a", "" and "b".
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, prefix)) {
      lines.push_back({true, line.substr(m.length())});
    } else {
      lines.push_back({false, line});
    }
    start = end + 1;
  }
  return lines;
}

WebFront::WebFront(subdms::Data data, std::string dmsHost) {
  // A browser that goes away must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  subdms::Options options;
  options.data = std::move(data);
  options.credentials = {.user = kUser, .pass = kPass, .apiKey = kAPIKey, .archive = kArchive};
  dms_ = std::make_unique<subdms::SubstituteDms>(std::move(options));

  tarvik::Config cfg;
  cfg.Proto = "http";
  cfg.Host = dmsHost.empty() ? dms_->hostPort() : dmsHost;
  cfg.Archive = kArchive;
  cfg.User = kUser;
  cfg.Pass = kPass;
  cfg.APIKey = kAPIKey;
  // As the program does: the client's exchanges on the server's loops.
  auto loops = std::make_shared<runtime::EventLoops>(2);
  client_ = tarvik::New(cfg, {tarvik::runOn(loops)});

  // The route table of the program.
  httpd::Handler viewerHandler = viewer::makeHandler(client_, kArchive, kLinkHost, kLinkPort);
  router_.handle("/Tarvik", viewerHandler);
  router_.handle("/thumb", viewer::makeThumbHandler(client_));
  router_.handle("/", viewerHandler);

  auto server = httpd::Server::listen("127.0.0.1:0", router_.handler(), loops);
  if (!server) {
    ADD_FAILURE() << "viewer server: " << server.error().text();
    return;
  }
  server_ = std::move(*server);
  // The thread holds a bare pointer, so the server must outlive it.
  serving_ = std::thread([server = server_.get()] { server->serve(); });
}

WebFront::~WebFront() {
  // Closing comes before the join, and the server is freed only after its thread has ended. Both
  // checks cover a failed listen, which leaves no server and no thread.
  if (server_) server_->close();
  if (serving_.joinable()) serving_.join();
  server_.reset();
}

testsupport::HttpResponse WebFront::get(const std::string& target) const {
  return testsupport::httpGet(port(), target);
}

testsupport::HttpResponse WebFront::post(const std::string& target) const {
  // The body names other criteria than the target, so a handler that read it would answer
  // differently.
  return testsupport::httpRequest(port(), "POST", target, {}, "doc=999&Erp+BelegNr=XX");
}

subdms::Answer answerWith(int status, std::string body) {
  subdms::Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

subdms::Answer octetStream(std::string body) {
  subdms::Answer a = answerWith(200, std::move(body));
  a.headers = {{"Content-Type", "application/octet-stream"}};
  return a;
}

subdms::Answer dropped() {
  subdms::Answer a;
  a.drop = true;
  return a;
}

subdms::Answer truncated(std::string body, size_t n) {
  subdms::Answer a = answerWith(200, std::move(body));
  a.truncateAfter = n;
  return a;
}

std::string pngBytes(int variant) {
  // The explicit length keeps the NUL bytes, at which a plain literal would end. The variant is
  // the 25th and last byte, the only one that differs between images.
  std::string bytes("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  bytes += std::string("\0\xFF\r\n\"'<&", 8);
  bytes += static_cast<char>(variant);
  return bytes;
}

std::string jpegBytes() {
  return std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\xFF\xD9", 14);
}

}  // namespace webtest
