/*
 * Counts reserved answer bytes against a fixed capacity and queues the reservations that do not
 * fit. reserve() puts a Waiter in the queue and suspends; release() and abandon() settle waiters
 * under mu_, then wake them after unlocking it. New reservations do not overtake the queue, but
 * growTo() of an existing one does. Room is checked before used_ is raised, so capacity_ - used_
 * does not wrap.
 */
#include "tarvik/answer_budget.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/wake_up.h"
#include "tarvik/failures.h"

namespace tarvik {

namespace asio = boost::asio;

// A reservation waiting for room. Granted or abandoned once, under the
// budget's mutex; whoever finishes it wakes the waiting coroutine.
struct AnswerBudget::Waiter {
  explicit Waiter(uint64_t wanted) : bytes(wanted) {}
  const uint64_t bytes;
  bool finished = false;  // guarded by the budget's mu_
  bool granted = false;   // guarded by the budget's mu_
  runtime::WakeUp wake;
};

base::Status Reservation::growTo(uint64_t total) {
  if (total <= bytes_) return {};
  if (!budget_) return base::fail("interner Fehler: Reservierung ohne Budget");
  // Only the difference is asked for: from 10 to 25 bytes that is 15, and a refusal leaves bytes_
  // at 10.
  if (auto grown = budget_->grow(total - bytes_); !grown) return grown;
  bytes_ = total;
  return {};
}

void Reservation::shrinkTo(uint64_t total) {
  if (total >= bytes_ || !budget_) return;
  budget_->release(bytes_ - total);
  bytes_ = total;
}

void Reservation::giveBack() {
  budget_->release(std::exchange(bytes_, 0));
}

void Reservation::absorb(Reservation&& other) {
  if (other.bytes_ == 0) return;
  // used_ counts both parts already, so only the numbers are merged and the budget is not called.
  if (!budget_) budget_ = std::move(other.budget_);
  bytes_ += std::exchange(other.bytes_, 0);
  other.budget_.reset();
}

std::optional<Reservation> AnswerBudget::tryReserve(uint64_t bytes) {
  std::lock_guard lock(mu_);
  // Compared by subtraction, since used_ + bytes could wrap for a huge request.
  if (!queue_.empty() || bytes > capacity_ - used_) return std::nullopt;
  used_ += bytes;
  return Reservation(shared_from_this(), bytes);
}

base::Error AnswerBudget::noRoom() const {
  return failures::noRoom(capacity_);
}

runtime::Task<base::Result<Reservation>> AnswerBudget::reserve(uint64_t bytes,
                                                               asio::cancellation_slot slot) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (bytes > capacity_) {
      ++refusals_;
      co_return base::fail(failures::largerThanBudget(capacity_));
    }
    if (queue_.empty() && used_ + bytes <= capacity_) {
      used_ += bytes;
      co_return Reservation(shared_from_this(), bytes);
    }
    ++waits_;
    waiter = std::make_shared<Waiter>(bytes);
    queue_.push_back(waiter);
  }
  // The slot's handler uses a raw this, so the coroutine keeps the budget alive through the wait.
  auto self = shared_from_this();
  if (slot.is_connected()) {
    slot.assign([this, waiter](asio::cancellation_type) { abandon(waiter); });
  }
  co_await waiter->wake.wait();
  if (slot.is_connected()) slot.clear();
  // finished and granted are final once the coroutine has been resumed.
  bool granted = false;
  {
    std::lock_guard lock(mu_);
    granted = waiter->granted;
  }
  if (!granted) co_return base::fail(noRoom());
  co_return Reservation(std::move(self), bytes);
}

AnswerBudget::Stats AnswerBudget::stats() const {
  std::lock_guard lock(mu_);
  return {used_, waits_, refusals_};
}

base::Status AnswerBudget::grow(uint64_t more) {
  std::lock_guard lock(mu_);
  if (more > capacity_ - used_) {
    ++refusals_;
    return base::fail(noRoom());
  }
  used_ += more;
  return {};
}

void AnswerBudget::release(uint64_t bytes) {
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mu_);
    used_ -= bytes;
    // Under the same lock, so that no growth takes the freed room before the queue is served.
    grantWaiting(granted);
  }
  for (auto& waiter : granted) waiter->wake.wake();
}

void AnswerBudget::abandon(const std::shared_ptr<Waiter>& waiter) {
  std::vector<std::shared_ptr<Waiter>> finished;
  {
    std::lock_guard lock(mu_);
    // A grant that came first stands, and the cancelled wait still returns its Reservation.
    if (waiter->finished) return;
    waiter->finished = true;
    std::erase(queue_, waiter);
    finished.push_back(waiter);
    // The waiters behind it may fit now.
    grantWaiting(finished);
  }
  for (auto& done : finished) done->wake.wake();
}

// Stops at the first waiter that does not fit: with 10 bytes free and 8, 5 and 2 waiting, the 8 is
// granted and the 2 stays behind the 5.
void AnswerBudget::grantWaiting(std::vector<std::shared_ptr<Waiter>>& granted) {
  while (!queue_.empty() && queue_.front()->bytes <= capacity_ - used_) {
    Waiter& first = *queue_.front();
    used_ += first.bytes;
    first.finished = true;
    first.granted = true;
    granted.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

}  // namespace tarvik
