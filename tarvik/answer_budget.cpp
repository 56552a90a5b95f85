#include "tarvik/answer_budget.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvik/failures.h"

namespace tarvik {

namespace {

using Resume = asio::any_completion_handler<void()>;

// Resumes a parked coroutine on its own executor.
void resumeLater(AnswerBudget::Wake wake) {
  asio::post(wake.executor, [resume = std::move(wake.resume)]() mutable { std::move(resume)(); });
}

}  // namespace

// A reservation waiting for room. Granted or abandoned once, under the
// budget's mutex; whoever finishes it resumes the coroutine, unless the
// coroutine has not parked yet and will see finished itself.
struct AnswerBudget::Waiter {
  Waiter(uint64_t wanted, asio::any_io_executor home) : bytes(wanted), executor(std::move(home)) {}
  const uint64_t bytes;
  const asio::any_io_executor executor;  // the waiting coroutine's
  bool finished = false;
  bool granted = false;
  std::optional<Resume> parked;
};

base::Status Reservation::growTo(uint64_t total) {
  if (total <= bytes_) return {};
  if (!budget_) return base::fail("interner Fehler: Reservierung ohne Budget");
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
  if (!budget_) budget_ = std::move(other.budget_);
  bytes_ += std::exchange(other.bytes_, 0);
  other.budget_.reset();
}

std::optional<Reservation> AnswerBudget::tryReserve(uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (!queue_.empty() || bytes > capacity_ - used_) return std::nullopt;
  used_ += bytes;
  return Reservation(shared_from_this(), bytes);
}

base::Error AnswerBudget::noRoom() const {
  return failures::noRoom(capacity_);
}

Task<base::Result<Reservation>> AnswerBudget::reserve(uint64_t bytes,
                                                      asio::cancellation_slot slot) {
  const asio::any_io_executor home = co_await asio::this_coro::executor;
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
    waiter = std::make_shared<Waiter>(bytes, home);
    queue_.push_back(waiter);
  }
  auto self = shared_from_this();
  if (slot.is_connected()) {
    slot.assign([this, waiter](asio::cancellation_type) { abandon(waiter); });
  }
  auto park = [this, waiter](Resume resume) {
    {
      std::lock_guard lock(mu_);
      if (!waiter->finished) {
        waiter->parked.emplace(std::move(resume));
        return;
      }
    }
    resumeLater(Wake{waiter->executor, std::move(resume)});
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(park, asio::use_awaitable);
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
  std::vector<Wake> granted;
  {
    std::lock_guard lock(mu_);
    used_ -= bytes;
    grantWaiting(granted);
  }
  for (auto& wake : granted) resumeLater(std::move(wake));
}

void AnswerBudget::abandon(const std::shared_ptr<Waiter>& waiter) {
  std::vector<Wake> resumed;
  {
    std::lock_guard lock(mu_);
    if (waiter->finished) return;
    waiter->finished = true;
    std::erase(queue_, waiter);
    if (waiter->parked) resumed.push_back(Wake{waiter->executor, std::move(*waiter->parked)});
    // The waiters behind it may fit now.
    grantWaiting(resumed);
  }
  for (auto& wake : resumed) resumeLater(std::move(wake));
}

void AnswerBudget::grantWaiting(std::vector<Wake>& resumed) {
  while (!queue_.empty() && queue_.front()->bytes <= capacity_ - used_) {
    Waiter& first = *queue_.front();
    used_ += first.bytes;
    first.finished = true;
    first.granted = true;
    if (first.parked) resumed.push_back(Wake{first.executor, std::move(*first.parked)});
    queue_.pop_front();
  }
}

}  // namespace tarvik
