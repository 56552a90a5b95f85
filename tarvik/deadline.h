// The time limits of one DMS exchange and its one cancellation. The limits
// are not timers: each loop's periodic sweep looks at the deadlines of its
// exchanges and cancels those past theirs, so an exchange costs no timer
// system call, and ends up to one sweep interval after its limit.
//
// Every operation the exchange awaits is bound to the deadline's slot
// (asio::bind_cancellation_slot); an operation that takes no slot (the
// resolver, a wait for room in the answer budget, the hand-over of the idle
// watch's read) assigns a handler of its own to the slot for the time of the
// wait. Whoever puts a handler of an object into the slot clears the slot
// before that object goes: an emit reaches only handlers whose objects live.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>

namespace tarvik {

struct Deadline {
  using Clock = std::chrono::steady_clock;
  enum class Expired {
    No,
    Overall,   // the limit of the whole exchange (exchangeEnds)
    Step,      // the limit of the current step (the TLS handshake)
    Shutdown,  // the transport was shut down
  };

  Clock::time_point exchangeEnds;
  std::optional<Clock::time_point> stepEnds;
  Expired expired = Expired::No;
  size_t place = 0;  // its place in its loop's list of exchanges

  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  bool cancelled() const { return expired != Expired::No; }

  // Cancels what the exchange waits on when a limit has passed; called by
  // the sweep on the exchange's loop. Once expired, every sweep cancels
  // again: an operation that completed just before the first cancellation
  // is followed by another, which the next one ends.
  void check(Clock::time_point now) {
    if (expired == Expired::No) {
      if (now >= exchangeEnds) {
        expired = Expired::Overall;
      } else if (stepEnds && now >= *stepEnds) {
        expired = Expired::Step;
      } else {
        return;
      }
    }
    signal_.emit(boost::asio::cancellation_type::terminal);
  }

  // Cancels what the exchange waits on at once: the transport shuts down.
  void shutDown() {
    if (expired == Expired::No) expired = Expired::Shutdown;
    signal_.emit(boost::asio::cancellation_type::terminal);
  }

 private:
  boost::asio::cancellation_signal signal_;
};

}  // namespace tarvik
