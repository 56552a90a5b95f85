// A tiny HTTP/1.1 client for tests, on RawConnection: one request per fresh
// connection (httpGet, httpRequest), or requests written by hand on one
// connection and their answers read one by one (readResponse), for
// keep-alive and pipelining.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/raw_socket.h"

namespace testsupport {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;       // 0 when no complete answer came
  std::string error;    // why no answer came, else empty
  std::string version;  // "HTTP/1.1"
  Headers headers;      // in the order received
  std::string body;

  // The first value of the field name (any letter case), or "".
  std::string header(std::string_view name) const;
  // How many fields of that name came.
  size_t count(std::string_view name) const;
};

// Reads one answer from conn, taking its bytes out of conn.buffered(); bytes
// after it stay there. headRequest: the answer has no body whatever its
// Content-Length says.
HttpResponse readResponse(RawConnection& conn, bool headRequest = false,
                          std::chrono::milliseconds timeout = 10s);

// The request bytes: request line, "Host: 127.0.0.1" unless headers name a
// Host, the headers, Content-Length when body is not empty, the body.
std::string formatRequest(std::string_view method, std::string_view target,
                          const Headers& headers = {}, std::string_view body = {});

// One request on a fresh connection to 127.0.0.1:port.
HttpResponse httpRequest(uint16_t port, std::string_view method, std::string_view target,
                         const Headers& headers = {}, std::string_view body = {});
HttpResponse httpGet(uint16_t port, std::string_view target, const Headers& headers = {});

}  // namespace testsupport
