// What the DMS client counts and remembers for operators: its exchanges by
// call and result class, its logins, how the DMS answered lately (for a
// readiness check), and the seam through which the transport reports its
// connections. Recording is safe from any thread and costs no lock and no
// allocation while the DMS answers; a failure takes a lock to keep its text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/counters.h"

namespace tarvik {

// The DMS call an exchange belongs to.
enum class DmsCall : uint8_t { Login, AttributeList, Search, PageImage, Other };
inline constexpr size_t kDmsCalls = 5;

// How an exchange ended: the class of the final answer's status, an answer
// refused for its size (dmsmaxbytes), or no (complete) answer at all.
enum class DmsResult : uint8_t {
  Status2xx,
  Status3xx,
  Status4xx,
  Status5xx,
  OtherStatus,
  NoAnswer,
  TooLarge
};
inline constexpr size_t kDmsResults = 7;

// The call of a path below /api/ ("connect/1", "thumbnail/7/page/1/...").
DmsCall dmsCallOf(std::string_view path);
DmsResult dmsResultOf(int status);

// Names as metric labels: "login", "attribute_list", "search", "page_image",
// "other"; "2xx" … "5xx", "other", "no_answer", "too_large".
std::string_view dmsCallName(DmsCall call);
std::string_view dmsResultName(DmsResult result);

class DmsStats {
 public:
  void exchanged(DmsCall call, DmsResult result) {
    counters_.add(static_cast<size_t>(call) * kDmsResults + static_cast<size_t>(result));
  }
  void loggedIn() { counters_.add(kLogins); }
  void reloggedInAfter401() { counters_.add(kRelogins); }

  [[nodiscard]] uint64_t exchanges(DmsCall call, DmsResult result) const {
    return counters_.total(static_cast<size_t>(call) * kDmsResults + static_cast<size_t>(result));
  }
  // Login exchanges sent, whatever their outcome; the new logins after a
  // 401 are among them.
  [[nodiscard]] uint64_t logins() const { return counters_.total(kLogins); }
  [[nodiscard]] uint64_t reloginsAfter401() const { return counters_.total(kRelogins); }

 private:
  static constexpr size_t kLogins = kDmsCalls * kDmsResults;
  static constexpr size_t kRelogins = kLogins + 1;
  runtime::CounterBlock<kRelogins + 1> counters_;
};

// How the DMS answered lately. An exchange that got an answer counts as
// answered unless the status is 5xx; a refused login, an exchange without an
// answer and a 5xx count as failed, with their (masked) error text.
class DmsHealth {
 public:
  using Clock = std::chrono::steady_clock;

  void answered();
  void failed(std::string reason);

  struct State {
    std::optional<Clock::time_point> lastAnswer;   // nullopt: never
    std::optional<Clock::time_point> lastFailure;  // nullopt: never
    std::string reason;                            // of the last failure
    // The latest of the two was an answer.
    bool answeredLast() const {
      return lastAnswer && (!lastFailure || *lastAnswer >= *lastFailure);
    }
  };
  State state() const;

 private:
  // Times as ticks of Clock, 0 for never. Stored at most every kResolution
  // when they only move forward, so that busy loops do not write the same
  // cache line for every exchange.
  static constexpr auto kResolution = std::chrono::milliseconds(100);
  std::atomic<int64_t> lastAnswer_{0};
  std::atomic<int64_t> lastFailure_{0};
  mutable std::mutex mu_;  // guards reason_
  std::string reason_;
};

}  // namespace tarvik
