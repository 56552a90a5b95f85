#include "tarvik/loop_state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "tarvik/failures.h"

namespace tarvik {

namespace asio = boost::asio;

namespace {

// The heap's free memory goes back to the system after this long without
// DMS exchanges.
constexpr auto kReleaseMemoryAfter = std::chrono::seconds(1);

// Holds the core only as long as it sweeps: each round checks the
// deadlines of the loop's exchanges, the pool's idle connections and the
// release of heap memory.
runtime::Task<void> sweepLoop(std::shared_ptr<TransportCore> core,
                              std::shared_ptr<LoopState> loop) {
  while (!loop->closed) {
    loop->tick->expires_after(core->settings.sweepInterval);
    co_await loop->tick->async_wait(runtime::nothrow);
    if (loop->closed) break;
    const auto now = std::chrono::steady_clock::now();
    // check() only cancels; the completions run later, so the list stays
    // as it is meanwhile.
    for (Deadline* deadline : loop->active) deadline->check(now);
    loop->pool.sweep(now);
    const bool releaseDue = core->heap.tick(loop->index, now);
    if (loop->active.empty() && !loop->pool.needsSweep() && !releaseDue) break;
  }
  loop->ticking = false;
}

// The shared_ptr that owns loop, from the core's list.
std::shared_ptr<LoopState> owning(const TransportCore& core, const LoopState& loop) {
  return core.loops[loop.index];
}

}  // namespace

TransportCore::TransportCore(TransportSettings s, size_t loopCount)
    : settings(std::move(s)),
      idle(std::make_shared<IdleBudget>(settings.maxIdleConnections)),
      answers(std::make_shared<AnswerBudget>(settings.maxBytesInFlight)),
      heap(loopCount, kReleaseMemoryAfter),
      tls(!settings.insecureTLS, settings.extraTrustPem) {}

void keepSweeping(const std::shared_ptr<TransportCore>& core, LoopState& loop) {
  if (loop.ticking || loop.closed) return;
  loop.ticking = true;
  asio::co_spawn(loop.context, sweepLoop(core, owning(*core, loop)), asio::detached);
}

Registration::Registration(const std::shared_ptr<TransportCore>& core, LoopState& loop,
                           Deadline& deadline)
    : core_(*core), loop_(loop), deadline_(deadline) {
  deadline.place = loop.active.size();
  loop.active.push_back(&deadline);
  core->heap.exchangeStarted(loop.index);
  keepSweeping(core, loop);
}

Registration::~Registration() {
  auto& active = loop_.active;
  active[deadline_.place] = active.back();
  active[deadline_.place]->place = deadline_.place;
  active.pop_back();
  core_.heap.exchangeEnded(loop_.index, std::chrono::steady_clock::now());
}

base::Error explain(const TransportSettings& settings, const Deadline& deadline,
                    base::Error cause) {
  switch (deadline.expired) {
    case Deadline::Expired::Overall:
      return failures::exchangeTimeout(settings.exchangeTimeout);
    case Deadline::Expired::Step:
      return failures::handshakeTimeout(settings.tlsHandshakeTimeout);
    case Deadline::Expired::Shutdown:
      return failures::shutDown();
    case Deadline::Expired::No:
      break;
  }
  return cause;
}

void closeLoop(LoopState& loop) {
  loop.closed = true;
  loop.pool.closeAll();
  for (Deadline* deadline : loop.active) deadline->shutDown();
  loop.tick.reset();  // ends the sweep's wait
}

}  // namespace tarvik
