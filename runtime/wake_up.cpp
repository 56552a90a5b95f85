#include "runtime/wake_up.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace runtime {

namespace {

using Resume = asio::any_completion_handler<void()>;

void resumeOn(const asio::any_io_executor& executor, Resume resume) {
  asio::post(executor, [resume = std::move(resume)]() mutable { std::move(resume)(); });
}

}  // namespace

Task<void> WakeUp::wait() {
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  auto park = [this, &home](Resume resume) {
    {
      std::lock_guard lock(mu_);
      if (!woken_) {
        executor_ = home;
        parked_.emplace(std::move(resume));
        return;
      }
    }
    resumeOn(home, std::move(resume));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(park, asio::use_awaitable);
}

void WakeUp::wake() {
  std::optional<Resume> resume;
  asio::any_io_executor executor;
  {
    std::lock_guard lock(mu_);
    if (woken_) return;
    woken_ = true;
    resume = std::exchange(parked_, std::nullopt);
    executor = executor_;
  }
  if (resume) resumeOn(executor, std::move(*resume));
}

}  // namespace runtime
