#include "httpd/open_connections.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string>

namespace httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = OpenConnection::Clock;
using runtime::Task;

void ConnectionRegistry::add(size_t loop, OpenConnection& c) {
  c.prev = nullptr;
  c.next = heads_[loop];
  if (c.next != nullptr) c.next->prev = &c;
  heads_[loop] = &c;
  open_.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionRegistry::remove(size_t loop, OpenConnection& c) {
  if (c.prev != nullptr) {
    c.prev->next = c.next;
  } else {
    heads_[loop] = c.next;
  }
  if (c.next != nullptr) c.next->prev = c.prev;
  if (open_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard lock(mu_);
    noneOpen_.notify_all();
  }
}

bool ConnectionRegistry::waitUntilNoneOpen(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return noneOpen_.wait_for(lock, limit, [&] { return open() == 0; });
}

namespace {

// The limit that entry is past at now, if any.
std::optional<LimitKind> limitPassed(const OpenConnection& entry, const ConnectionLimits& limits,
                                     Clock::time_point now) {
  const auto past = [&](std::chrono::milliseconds limit) {
    return limit.count() > 0 && now - entry.since >= limit;
  };
  switch (entry.phase) {
    case OpenConnection::Phase::Idle:
      if (past(limits.idle)) return LimitKind::Idle;
      break;
    case OpenConnection::Phase::Head:
    case OpenConnection::Phase::Body:
      if (past(limits.header)) return LimitKind::Header;
      break;
    case OpenConnection::Phase::Writing:
      if (past(limits.send)) return LimitKind::Send;
      break;
    case OpenConnection::Phase::Handling:
    case OpenConnection::Phase::Closing:
      break;
  }
  return std::nullopt;
}

// Ends what entry waits for. The connection's coroutine (or its idle read)
// sees the cancelled operation and closes; a request past the header limit
// is answered with 408 first. A connection that stopped reading its answer
// is reset when it closes, so that the kernel drops the unsent rest too.
void enforceLimit(OpenConnection& entry, LimitKind kind, LimitCloses* closes) {
  if (!entry.timedOut && closes) closes->closed(kind);
  entry.timedOut = true;
  boost::system::error_code ec;
  if (kind == LimitKind::Send) entry.socket->set_option(tcp::socket::linger(true, 0), ec);
  entry.socket->cancel(ec);
}

// Looks at loop's connections every sweep interval while it has any (and
// while closed connections wait for their log line).
Task<void> sweepLimits(std::shared_ptr<ServerShared> shared, size_t loop) {
  LimitSweep& sweep = shared->sweeps[loop];
  const std::chrono::milliseconds interval = shared->options.limits.sweepInterval();
  while (!sweep.stopped) {
    sweep.timer->expires_after(interval);
    co_await sweep.timer->async_wait(runtime::nothrow);
    if (sweep.stopped) break;
    const Clock::time_point now = coarseNow();
    shared->connections.forEach(loop, [&](OpenConnection& entry) {
      if (const auto kind = limitPassed(entry, shared->options.limits, now)) {
        enforceLimit(entry, *kind, shared->options.closes.get());
      }
    });
    LimitCloses* closes = shared->options.closes.get();
    if (closes) {
      auto due = closes->dueReport(now);
      if (due && shared->options.reportCloses) shared->options.reportCloses(*due);
    }
    if (!shared->connections.anyOn(loop) && !(closes && closes->unreported())) break;
  }
  sweep.ticking = false;
}

}  // namespace

void keepSweeping(const std::shared_ptr<ServerShared>& shared, size_t loop,
                  const asio::any_io_executor& executor) {
  LimitSweep& sweep = shared->sweeps[loop];
  if (sweep.ticking || sweep.stopped || !shared->options.limits.any()) return;
  if (!sweep.timer) sweep.timer.emplace(executor);
  sweep.ticking = true;
  asio::co_spawn(executor, sweepLimits(shared, loop), asio::detached);
}

void stopLimitSweep(ServerShared& shared, size_t loop) {
  LimitSweep& sweep = shared.sweeps[loop];
  sweep.stopped = true;
  sweep.timer.reset();  // ends the sweep's wait
}

void ServerShared::log(std::string_view line) const {
  if (options.log) {
    options.log(line);
    return;
  }
  std::string text(line);
  text += '\n';
  // Best effort: there is nowhere else to report that standard error failed.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace httpd
