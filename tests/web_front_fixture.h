// The web front wired as the program wires it, in-process and over real
// sockets: the substitute DMS on a loopback port, one real DMS client, the
// viewer and thumbnail handlers behind the router and the HTTP server on
// another loopback port. Standard error is captured while the fixture lives,
// so that tests can read the handlers' log lines.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "httpd/router.h"
#include "httpd/server.h"
#include "tarvik/client.h"
#include "testing/substitute_dms.h"
#include "tests/support/http_client.h"

namespace webtest {

// The credentials the DMS accepts and the client sends; no answer and no log
// line may show them.
inline const std::string kUser = "anna.admin";
inline const std::string kPass = "Geh3im&Pass";
inline const std::string kAPIKey = "key-7f3a9c";

// The link settings the viewer handler is made with.
inline const std::string kArchive = "1";
inline const std::string kLinkHost = "dms.example";
inline const std::string kLinkPort = "17001";

// Redirects file descriptor 2 into a temporary file until destroyed.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written to fd 2 since the capture began.
  std::string text() const;

 private:
  int savedFd_ = -1;
  int fileFd_ = -1;
};

// A log line split into its date-time prefix and the message after it.
struct LogLine {
  bool hasPrefix = false;  // starts with "YYYY/MM/DD HH:MM:SS "
  std::string message;
};
std::vector<LogLine> splitLog(const std::string& text);

class WebFront {
 public:
  // data: what the substitute DMS serves. dmsHost overrides where the client
  // looks for the DMS ("" = the substitute DMS).
  explicit WebFront(subdms::Data data, std::string dmsHost = "");
  ~WebFront();
  WebFront(const WebFront&) = delete;
  WebFront& operator=(const WebFront&) = delete;

  subdms::SubstituteDms& dms() { return *dms_; }
  uint16_t port() const { return server_->port(); }

  testsupport::HttpResponse get(const std::string& target) const;
  testsupport::HttpResponse post(const std::string& target) const;

  // The log lines the handlers wrote so far.
  std::vector<LogLine> logLines() const { return splitLog(stderr_.text()); }

 private:
  StderrCapture stderr_;
  std::unique_ptr<subdms::SubstituteDms> dms_;
  std::shared_ptr<tarvik::Client> client_;
  httpd::Router router_;
  std::unique_ptr<httpd::Server> server_;
  std::thread serving_;
};

// Scripted DMS answers: a status with a body; a body served as
// "application/octet-stream" (a wrong type the viewer must not pass on); a
// connection closed without an answer; a body cut off after n bytes.
subdms::Answer answerWith(int status, std::string body);
subdms::Answer octetStream(std::string body);
subdms::Answer dropped();
subdms::Answer truncated(std::string body, size_t n);

// A small PNG and a small JPEG, as far as their signatures go, with bytes
// after them that a text-minded copy would break (NUL, CR LF, 0xFF).
std::string pngBytes(int variant = 0);
std::string jpegBytes();

}  // namespace webtest
