// The time limits of one DMS exchange. They are not timers: each loop's
// periodic sweep looks at the deadlines of its exchanges and ends those
// past theirs, so an exchange costs no timer system call. An exchange
// therefore ends up to one sweep interval after its limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "tarvik/connection.h"

namespace tarvik {

struct Deadline {
  using Clock = std::chrono::steady_clock;
  enum class Expired {
    No,
    Exchange,  // the overall limit of the exchange
    Step,      // the limit of the current step (the TLS handshake)
    Shutdown,  // the transport was shut down
  };

  Clock::time_point exchangeEnds;
  std::optional<Clock::time_point> stepEnds;
  Expired expired = Expired::No;

  // What the exchange waits on right now; the sweep closes or cancels it.
  std::shared_ptr<Connection> connection;
  asio::ip::tcp::resolver* resolver = nullptr;
  // Ends a wait for room in the answer budget.
  std::function<void()> stopWaiting;

  size_t slot = 0;  // its place in its loop's list of exchanges

  // Ends what the exchange waits on when a limit has passed; called by the
  // sweep on the exchange's loop.
  void check(Clock::time_point now) {
    if (expired != Expired::No) return;
    if (now >= exchangeEnds) {
      expired = Expired::Exchange;
    } else if (stepEnds && now >= *stepEnds) {
      expired = Expired::Step;
    } else {
      return;
    }
    interrupt();
  }

  // Ends what the exchange waits on at once: the transport shuts down.
  void shutDown() {
    if (expired == Expired::No) expired = Expired::Shutdown;
    interrupt();
  }

  void interrupt() {
    if (connection) connection->close();
    if (resolver != nullptr) resolver->cancel();
    if (stopWaiting) stopWaiting();
  }
};

}  // namespace tarvik
