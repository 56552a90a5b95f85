/*
 * Keeps one loop's idle connections in per-key lists ordered oldest first, so reuse pops the back
 * while expiry and eviction work from the front. The list contents, count_, unwatched_ and the
 * shared budget must stay in step whenever a connection enters or leaves. Connections enter
 * through put and leave through take, eviction, sweep, closeAll, or lost when a watch ends while
 * they are idle.
 */
#include "tarvik/connection_pool.h"

#include <algorithm>

namespace tarvik {

ConnectionPool::ConnectionPool(std::shared_ptr<IdleBudget> budget,
                               std::optional<Clock::duration> idleLimit)
    : budget_(std::move(budget)), idleLimit_(idleLimit) {}

ConnectionPool::~ConnectionPool() {
  closeAll();
}

std::shared_ptr<Connection> ConnectionPool::take(const std::string& key) {
  const auto found = idle_.find(key);
  if (found == idle_.end() || found->second.empty()) return nullptr;
  std::shared_ptr<Connection> connection = std::move(found->second.back());
  found->second.pop_back();
  --count_;
  if (!connection->watched()) --unwatched_;
  budget_->idle.fetch_sub(1, std::memory_order_relaxed);
  connection->endIdle();
  return connection;
}

void ConnectionPool::put(std::shared_ptr<Connection> connection, size_t lastAnswerBytes) {
  if (closed_) {
    connection->close();
    return;
  }
  // The slot is claimed before the check, so loops racing for the last one cannot both get it.
  // With cap 100, a previous value of 99 fits; 100 does not, and closeOldest then gives one slot
  // back.
  if (budget_->idle.fetch_add(1, std::memory_order_relaxed) >= budget_->cap) {
    // Over the budget: the oldest idle connection of this loop makes room,
    // or, without one, this one goes.
    if (count_ == 0) {
      budget_->idle.fetch_sub(1, std::memory_order_relaxed);
      connection->close();
      return;
    }
    closeOldest();
  }
  connection->startIdle(*this, lastAnswerBytes);
  idle_[connection->key()].push_back(std::move(connection));
  ++count_;
  ++unwatched_;
}

void ConnectionPool::closeOldest() {
  std::vector<std::shared_ptr<Connection>>* oldestList = nullptr;
  for (auto& [key, list] : idle_) {
    if (list.empty()) continue;
    // Comparing the fronts is enough, as each list's front is its oldest.
    if (oldestList == nullptr || list.front()->idleSince < oldestList->front()->idleSince) {
      oldestList = &list;
    }
  }
  if (oldestList == nullptr) return;
  std::shared_ptr<Connection> oldest = std::move(oldestList->front());
  oldestList->erase(oldestList->begin());
  --count_;
  if (!oldest->watched()) --unwatched_;
  budget_->idle.fetch_sub(1, std::memory_order_relaxed);
  oldest->endIdle();
  oldest->close();
}

void ConnectionPool::sweep(Clock::time_point now) {
  const auto cutoff = idleLimit_ ? std::optional(now - *idleLimit_) : std::nullopt;
  for (auto& [key, list] : idle_) {
    // Oldest first: the expired ones are a prefix.
    auto firstKept = list.begin();
    if (cutoff) {
      // With a limit of 30 s and now at 100 s, idleSince 70 s is closed and 71 s is kept.
      firstKept = std::ranges::find_if(
          list, [&](const auto& connection) { return connection->idleSince > *cutoff; });
    }
    // endIdle comes before close: the cancelled watch then finds no owner and does not call
    // lost().
    for (auto it = list.begin(); it != firstKept; ++it) {
      if (!(*it)->watched()) --unwatched_;
      (*it)->endIdle();
      (*it)->close();
    }
    // Counted before erase invalidates firstKept.
    const auto closed = static_cast<size_t>(firstKept - list.begin());
    list.erase(list.begin(), firstKept);
    count_ -= closed;
    budget_->idle.fetch_sub(static_cast<long>(closed), std::memory_order_relaxed);
    // A watch that finds the connection closed already completes later,
    // through lost(); the lists are not touched here meanwhile.
    for (const auto& connection : list) {
      // watch() returns true only when it starts one, so later sweeps do not decrement again.
      if (connection->watch()) --unwatched_;
    }
  }
  std::erase_if(idle_, [](const auto& entry) { return entry.second.empty(); });
}

void ConnectionPool::closeAll() {
  closed_ = true;
  for (auto& [key, list] : idle_) {
    for (auto& connection : list) {
      connection->endIdle();
      connection->close();
    }
  }
  // A repeated call, as from the destructor, subtracts zero.
  budget_->idle.fetch_sub(static_cast<long>(count_), std::memory_order_relaxed);
  idle_.clear();
  count_ = 0;
  unwatched_ = 0;
}

void ConnectionPool::lost(Connection& connection) {
  if (remove(connection)) budget_->idle.fetch_sub(1, std::memory_order_relaxed);
}

bool ConnectionPool::remove(const Connection& connection) {
  const auto found = idle_.find(connection.key());
  if (found == idle_.end()) return false;
  auto& list = found->second;
  const auto it = std::ranges::find_if(list, [&](const auto& c) { return c.get() == &connection; });
  if (it == list.end()) return false;
  // When called from lost(), the stored watch result still makes watched() true, so unwatched_ is
  // not lowered twice.
  if (!(*it)->watched()) --unwatched_;
  list.erase(it);
  --count_;
  if (list.empty()) idle_.erase(found);
  return true;
}

}  // namespace tarvik
