// The keep-alive pool of one event loop: idle DMS connections kept for the
// loop's later exchanges. Exchanges take the connection used last (so that
// connections a burst no longer needs age and are closed). The loop's sweep
// closes connections past the idle limit and starts the idle watch of the
// others (see connection.h), so that a connection the DMS closes is noticed
// and leaves the pool.
//
// The number of idle connections is capped for the process as a whole
// (dmsidleconns): the pools of all loops share one budget. A connection that
// goes idle beyond it closes the oldest idle connection of its own loop
// instead, or itself when its loop has none. With a cap above the
// concurrency the program sees, the pool keeps as many connections as the
// busiest moment needed, and unused ones go after the idle limit.
//
// Touched only by its loop's thread, except the shared budget (atomic).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarvik/connection.h"

namespace tarvik {

// The idle connections of all loops together.
struct IdleBudget {
  explicit IdleBudget(long cap) : cap(cap) {}
  const long cap;
  std::atomic<long> idle{0};
};

class ConnectionPool final : public IdleOwner {
 public:
  using Clock = Connection::Clock;

  // idleLimit: how long a connection may stay unused; nullopt for ever.
  // The budget is shared: a pool may outlive the transport that made it
  // (its loop's last coroutines let go of it).
  ConnectionPool(std::shared_ptr<IdleBudget> budget, std::optional<Clock::duration> idleLimit);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The idle connection to key used last, or nullptr.
  std::shared_ptr<Connection> take(const std::string& key);

  // Keeps a connection that carried a complete exchange and may carry the
  // next; lastAnswerBytes sizes its read buffer.
  void put(std::shared_ptr<Connection> connection, size_t lastAnswerBytes);

  // Closes the connections unused for longer than the idle limit and
  // starts the watch of the others.
  void sweep(Clock::time_point now);

  // Closes every idle connection; put() closes from now on.
  void closeAll();

  size_t idleCount() const { return count_; }
  // Whether sweep has anything to do, now or later.
  bool needsSweep() const { return count_ > 0 && (idleLimit_.has_value() || unwatched_ > 0); }

  // IdleOwner: the DMS closed an idle connection.
  void lost(Connection& connection) override;

 private:
  // Removes the connection from the idle lists; false if it was not there.
  bool remove(const Connection& connection);
  void closeOldest();

  const std::shared_ptr<IdleBudget> budget_;
  const std::optional<Clock::duration> idleLimit_;
  // Per key, oldest first; exchanges take from the back.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
  size_t count_ = 0;
  size_t unwatched_ = 0;  // idle connections whose watch has not started
  bool closed_ = false;
};

}  // namespace tarvik
