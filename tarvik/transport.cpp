#include "tarvik/transport.h"

#include <boost/asio/post.hpp>
#include <future>

#include "tarvik/exchange.h"
#include "tarvik/loop_state.h"

namespace tarvik {

namespace asio = boost::asio;

Transport::Transport(TransportSettings settings, std::shared_ptr<runtime::EventLoops> loops)
    : loops_(std::move(loops)),
      core_(std::make_shared<TransportCore>(std::move(settings), loops_->size())) {
  TransportCore& core = *core_;
  const bool verify = !core.settings.insecureTLS;
  core.dial.verify = verify;
  core.dial.openConnections = std::make_shared<std::atomic<long>>(0);
  core.dial.tlsSessions = std::make_shared<TlsSessions>();
  if (verify) core.dial.handshakeLimit = core.settings.tlsHandshakeTimeout;
  std::optional<std::chrono::steady_clock::duration> idleLimit;
  if (verify) idleLimit = core.settings.idleTimeout;
  for (size_t i = 0; i < loops_->size(); ++i) {
    core.loops.push_back(std::make_shared<LoopState>(loops_->at(i), i, core.idle, idleLimit));
  }
}

Transport::~Transport() {
  // Exchanges waiting for the TLS context are handed back to their loops
  // first, so that closing the loops below reaches them.
  core_->tls.finishLoading();
  for (const auto& loop : core_->loops) {
    if (loop->context.get_executor().running_in_this_thread()) {
      closeLoop(*loop);
      continue;
    }
    std::promise<void> closed;
    asio::post(loop->context, [&loop, &closed] {
      closeLoop(*loop);
      closed.set_value();
    });
    closed.get_future().wait();
  }
}

TransportStats Transport::stats() const {
  const long open = core_->dial.openConnections->load(std::memory_order_relaxed);
  const long idle = core_->idle->idle.load(std::memory_order_relaxed);
  // The idle count passes the cap for a moment while a pool makes room.
  const long capped = std::min(idle, std::min(open, core_->idle->cap));
  return {static_cast<size_t>(std::max(open, 0L)), static_cast<size_t>(std::max(capped, 0L)),
          core_->answers->stats()};
}

runtime::Task<base::Result<HttpAnswer>> Transport::perform(HttpRequest request) {
  // Not a coroutine of its own: the exchange is the awaited one. It holds
  // the core, so that it may outlive the transport.
  return runExchange(core_, std::move(request));
}

}  // namespace tarvik
