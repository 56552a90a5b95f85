// What the connections of one server share: the open connections, a list
// per loop, and each loop's look at their time limits, which closes those
// past one (connection_limits.h) and reports the closes.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ipaddr.h"
#include "httpd/connection_limits.h"
#include "httpd/message.h"
#include "httpd/server_options.h"

namespace httpd {

// A live connection in its loop's list. Touched only on that loop.
struct OpenConnection {
  using Clock = std::chrono::steady_clock;
  // What the connection waits for; the time limits go by it.
  enum class Phase : uint8_t {
    Idle,      // the first byte of a request
    Head,      // the rest of a request's head
    Body,      // the next piece of a request body
    Handling,  // the handler: no limit
    Writing,   // the peer to take more of an answer
    Closing,   // the end of a lingering close, which bounds itself
  };

  boost::asio::ip::tcp::socket* socket = nullptr;
  bool busy = false;  // bytes of a request have arrived and its answer is not written yet
  Phase phase = Phase::Idle;
  Clock::time_point since;  // when the phase began, or the last progress in it
  bool timedOut = false;    // a limit was hit: the connection is being closed
  // The direct peer, IPv4 as IPv4-mapped IPv6; read once per connection.
  std::optional<base::IPAddress> peer;
  OpenConnection* prev = nullptr;
  OpenConnection* next = nullptr;
};

// The open connections of a server, a list per loop. Each list is touched
// only on its own loop; the count may be read and waited for anywhere.
class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(size_t loops) : heads_(loops, nullptr) {}

  // On the connection's loop.
  void add(size_t loop, OpenConnection& c);
  void remove(size_t loop, OpenConnection& c);
  // Calls f(OpenConnection&) for each open connection of loop; on that loop.
  template <typename F>
  void forEach(size_t loop, F f) {
    for (OpenConnection* c = heads_[loop]; c != nullptr;) {
      OpenConnection* next = c->next;  // f may end the connection
      f(*c);
      c = next;
    }
  }

  // Whether loop has open connections; on that loop.
  bool anyOn(size_t loop) const { return heads_[loop] != nullptr; }

  size_t open() const { return open_.load(std::memory_order_relaxed); }
  // Waits until no connection is open or the time is up; false then.
  // From any thread but a loop thread.
  bool waitUntilNoneOpen(std::chrono::milliseconds limit);

 private:
  std::vector<OpenConnection*> heads_;
  std::atomic<size_t> open_{0};
  std::mutex mu_;  // with noneOpen_, for waiters only
  std::condition_variable noneOpen_;
};

// One loop's look at its connections' time limits. Touched only on that loop.
struct LimitSweep {
  // Waits between two looks; present while sweeping, gone once stopped.
  std::optional<boost::asio::steady_timer> timer;
  bool ticking = false;
  bool stopped = false;
};

// What the connections of one server share. They hold it by shared_ptr, so
// it outlives the last of them.
struct ServerShared {
  ServerShared(Handler h, size_t loops, ServerOptions o)
      : handler(std::move(h)), connections(loops), options(std::move(o)), sweeps(loops) {}

  Handler handler;
  ConnectionRegistry connections;
  // Stopping: no more accepting, and every answer says "Connection: close".
  std::atomic<bool> closing{false};
  // Connections that start now, or wait for their next request, close at
  // once (set at the end of a stop's grace for idle connections).
  std::atomic<bool> idleClosed{false};
  const ServerOptions options;
  std::vector<LimitSweep> sweeps;  // one per loop

  void log(std::string_view line) const;
};

// Starts loop's sweep of the time limits unless it runs or no limit is on;
// on that loop, whose executor is given.
void keepSweeping(const std::shared_ptr<ServerShared>& shared, size_t loop,
                  const boost::asio::any_io_executor& executor);
// Ends loop's sweep of the time limits; on that loop. Before the loops go.
void stopLimitSweep(ServerShared& shared, size_t loop);

}  // namespace httpd
