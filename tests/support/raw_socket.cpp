/*
 * Wraps one blocking TCP socket whose reads first wait in poll, which is where their timeout
 * applies. What recv delivers is appended to buffered_, and the end of the stream or a receive
 * error sets peerClosed_, after which readSome returns false at once. The two longer reads repeat
 * readSome against a deadline fixed on entry, and rawExchange chains connect, send and read.
 */
#include "tests/support/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as waiting forever.
int millisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

RawConnection::RawConnection(uint16_t port, const std::string& host) {
  sockaddr_storage addr{};
  socklen_t addrLength = 0;
  // inet_pton returns 1 only for a valid address of the given family. Text that is neither IPv4
  // nor IPv6, such as a host name, leaves fd_ at -1.
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
      inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    addrLength = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
             inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    addrLength = sizeof *v6;
  } else {
    return;
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), addrLength) != 0) {
    ::close(fd);
    return;
  }
  // Set only after connect succeeded, which is what lets connected() test fd_ alone.
  fd_ = fd;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end the
    // test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The kernel may take only part: of 10 bytes with 4 accepted, the next round sends the other
    // 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConnection::shutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool RawConnection::readSome(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || peerClosed_) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // Timeout or interrupted wait: peerClosed_ stays false, so callers can tell this from the end of
  // the stream.
  if (ready <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    peerClosed_ = true;
    return false;
  }
  buffered_.append(chunk, static_cast<size_t>(n));
  return true;
}

bool RawConnection::readUntilClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!peerClosed_) {
    int left = millisLeft(deadline);
    if (left == 0) return false;
    readSome(std::chrono::milliseconds(left));
  }
  return true;
}

const std::string& RawConnection::readUntilQuiet(std::chrono::milliseconds quiet,
                                                 std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Each wait is the shorter of quiet and the time left: with quiet at 200 ms and 50 ms left, it
  // waits 50 ms.
  while (millisLeft(deadline) > 0 &&
         readSome(std::min(quiet, std::chrono::milliseconds(millisLeft(deadline))))) {
  }
  return buffered_;
}

std::string rawExchange(uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout) {
  RawConnection conn(port);
  // Covers a failed connect too, since send returns false while fd_ is -1.
  if (!conn.send(bytes)) return {};
  // The result is ignored so that a timeout still returns what has arrived.
  conn.readUntilClosed(timeout);
  return conn.buffered();
}

}  // namespace testsupport
