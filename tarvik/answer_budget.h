// The bounds on DMS answers: how large one answer may grow (dmsmaxbytes),
// and how many answer bytes the process holds at once over all exchanges
// and event loops (dmsmaxinflight), from the answer's header until the
// bytes have been written to the browser. The budget is shared by every
// loop; a Reservation counts bytes in it and travels with the answer body.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>

#include "base/error.h"
#include "runtime/event_loops.h"

namespace tarvik {

// The largest DMS answer body accepted, counted after content decoding.
inline constexpr uint64_t kMaxAnswerBytes = uint64_t{64} << 20;
// The DMS answer bytes held at once over all requests.
inline constexpr uint64_t kMaxBytesInFlight = uint64_t{512} << 20;

class AnswerBudget;

// Bytes counted in an AnswerBudget until the reservation is destroyed or
// reset. Move-only; a default one holds nothing. One reservation is used by
// one thread at a time; it may be destroyed on any thread.
class Reservation {
 public:
  Reservation() = default;
  ~Reservation() { reset(); }
  // Inline: an answer's reservation is moved along the whole way from the
  // transport to the browser's connection.
  Reservation(Reservation&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  Reservation& operator=(Reservation&& other) noexcept {
    if (this != &other) {
      reset();
      budget_ = std::move(other.budget_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  uint64_t bytes() const { return bytes_; }
  // Grows the reservation to total bytes at once when the budget has room,
  // whoever waits; never waits. Fails (counted as a refusal) otherwise.
  base::Status growTo(uint64_t total);
  // Gives back what is beyond total bytes.
  void shrinkTo(uint64_t total);
  // Gives back every byte.
  void reset() {
    if (!budget_) return;
    if (bytes_ > 0) giveBack();
    budget_.reset();
  }
  // Takes over other's bytes, which must be counted in the same budget (or
  // none); other is empty afterwards.
  void absorb(Reservation&& other);

 private:
  friend class AnswerBudget;
  Reservation(std::shared_ptr<AnswerBudget> budget, uint64_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  void giveBack();

  std::shared_ptr<AnswerBudget> budget_;  // null for an empty reservation
  uint64_t bytes_ = 0;
};

// The budget of answer bytes held at once. Safe from any thread.
class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
 public:
  explicit AnswerBudget(uint64_t capacity) : capacity_(capacity) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // bytes of room, waiting behind earlier waiters until there is room. A
  // request larger than the whole budget fails at once. The wait ends
  // early when slot is cancelled (the exchange's limit passed or the
  // transport shuts down); the error then is for the caller to explain.
  // The slot holds the wait's handler only during the wait. Resumes on the
  // awaiting coroutine's executor.
  runtime::Task<base::Result<Reservation>> reserve(uint64_t bytes,
                                                   boost::asio::cancellation_slot slot);
  // bytes of room at once when nobody waits and there is room; nullopt
  // otherwise (reserve then waits or fails). Never waits, counts nothing:
  // the common case without a coroutine of its own.
  std::optional<Reservation> tryReserve(uint64_t bytes);

  uint64_t capacity() const { return capacity_; }

  struct Stats {
    uint64_t inFlight = 0;  // bytes reserved now
    uint64_t waits = 0;     // reservations that had to wait for room
    uint64_t refusals = 0;  // reservations and growths refused for lack of room
  };
  Stats stats() const;

 private:
  friend class Reservation;
  struct Waiter;

  base::Status grow(uint64_t more);
  void release(uint64_t bytes);
  // Takes waiter out of the queue unless it was granted already.
  void abandon(const std::shared_ptr<Waiter>& waiter);
  // Grants room to the waiters at the front of the queue that fit and
  // adds them to granted, to be woken once mu_ is released; mu_ held.
  void grantWaiting(std::vector<std::shared_ptr<Waiter>>& granted);
  base::Error noRoom() const;

  const uint64_t capacity_;
  mutable std::mutex mu_;
  uint64_t used_ = 0;                          // guarded by mu_
  std::deque<std::shared_ptr<Waiter>> queue_;  // guarded by mu_; in order of arrival
  uint64_t waits_ = 0;                         // guarded by mu_
  uint64_t refusals_ = 0;                      // guarded by mu_
};

}  // namespace tarvik
