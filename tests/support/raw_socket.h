// A raw TCP connection for tests: send bytes exactly as given and read what
// comes back, every wait bounded by a timeout, so that a misbehaving server
// fails a test instead of hanging it. Loopback only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

using namespace std::chrono_literals;

class RawConnection {
 public:
  // Connects to host:port, host an IPv4 or IPv6 address; connected() tells
  // whether that worked.
  explicit RawConnection(uint16_t port, const std::string& host = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all of bytes in one write where the kernel allows; false on failure.
  bool send(std::string_view bytes);
  // Closes the sending side (the server sees end of stream).
  void shutdownSend();

  // Waits up to timeout for bytes and appends what arrives to buffered().
  // Returns false when nothing came: timeout, the peer closed or an error.
  bool readSome(std::chrono::milliseconds timeout = 5s);
  // Reads until the peer closes (true) or timeout passes (false).
  bool readUntilClosed(std::chrono::milliseconds timeout = 5s);
  // Reads until no byte has come for quiet, at most timeout in all; returns
  // buffered().
  const std::string& readUntilQuiet(std::chrono::milliseconds quiet = 200ms,
                                    std::chrono::milliseconds timeout = 5s);

  // Everything read and not yet taken. Callers may erase what they consumed.
  std::string& buffered() { return buffered_; }
  // True once a read saw the end of the stream (or a reset).
  bool peerClosed() const { return peerClosed_; }

 private:
  int fd_ = -1;
  std::string buffered_;
  bool peerClosed_ = false;
};

// Connects, sends bytes and returns everything read until the peer closes or
// timeout passes.
std::string rawExchange(uint16_t port, std::string_view bytes,
                        std::chrono::milliseconds timeout = 5s);

}  // namespace testsupport
