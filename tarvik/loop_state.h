// What the transport keeps per event loop (its keep-alive pool, the
// exchanges under way, the sweep that enforces their time limits and the
// pool's idle rules) and what all loops and exchanges share (TransportCore).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/allocator_policy.h"
#include "tarvik/answer_budget.h"
#include "tarvik/connection_pool.h"
#include "tarvik/cookie_store.h"
#include "tarvik/deadline.h"
#include "tarvik/dial.h"
#include "tarvik/origin.h"
#include "tarvik/tls.h"
#include "tarvik/transport.h"

namespace tarvik {

// One event loop's part of the transport. Touched only by that loop's
// thread, except the construction and the shutdown's hand-over. It refers
// to nothing of the TransportCore, and holds no I/O object once closed:
// the last coroutine that holds it may be destroyed after the core and
// after the loop's io_context.
struct LoopState {
  LoopState(boost::asio::io_context& loop, size_t loopIndex, std::shared_ptr<IdleBudget> budget,
            std::optional<std::chrono::steady_clock::duration> idleLimit)
      : context(loop), index(loopIndex), pool(std::move(budget), idleLimit) {
    tick.emplace(loop);
  }

  boost::asio::io_context& context;
  const size_t index;
  ConnectionPool pool;
  std::vector<Deadline*> active;  // the exchanges under way on this loop
  // The sweep's timer, while there is anything to sweep. Gone once the loop
  // is closed: coroutines that hold this state may be destroyed late, with
  // another loop's io_context, when this one's is gone already.
  std::optional<boost::asio::steady_timer> tick;
  bool ticking = false;
  bool closed = false;
  // The origin of the latest URL parsed whole on this loop.
  std::shared_ptr<const Origin> lastOrigin;
};

// What the loops and exchanges of one transport share.
struct TransportCore {
  TransportCore(TransportSettings settings, size_t loopCount);

  // The state of the loop whose context runs executor, or null.
  template <typename Executor>
  LoopState* loopOf(const Executor& executor) const {
    const auto* context = &executor.context();
    for (const auto& loop : loops) {
      if (&loop->context == context) return loop.get();
    }
    return nullptr;
  }

  const TransportSettings settings;
  CookieStore cookies;
  std::shared_ptr<IdleBudget> idle;
  std::shared_ptr<AnswerBudget> answers;
  runtime::HeapRelease heap;
  TlsContextSource tls;
  DialSettings dial;  // without the TLS context, which comes from tls
  std::vector<std::shared_ptr<LoopState>> loops;
};

// An exchange under way on its loop: its deadline is in the loop's list
// (and so swept) while it runs, and the allocator policy knows the loop is
// busy.
class Registration {
 public:
  Registration(const std::shared_ptr<TransportCore>& core, LoopState& loop, Deadline& deadline);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  TransportCore& core_;
  LoopState& loop_;
  Deadline& deadline_;
};

// Starts the loop's sweep unless it runs (or the loop is closed); the sweep
// ends by itself once the loop has nothing to sweep.
void keepSweeping(const std::shared_ptr<TransportCore>& core, LoopState& loop);

// The cause of an exchange's failure, or the limit that cancelled it.
base::Error explain(const TransportSettings& settings, const Deadline& deadline, base::Error cause);

// Closes one loop's part of the transport: idle connections, exchanges
// under way (cancelled with the reason Shutdown), the sweep. On that
// loop's thread.
void closeLoop(LoopState& loop);

}  // namespace tarvik
