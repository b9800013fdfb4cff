// The connections that the server closes unserved because of the address they come from: how many
// since the last report, the address of the latest, and when the next report may be made.  A
// flood of such connections makes a report at once and then at most one a minute, so that it
// cannot fill the log.
#pragma once

#include "base/mutex.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace picserver {

// Thread safe.  The clock is given to every call, so that a test can move it.
class TRefusedConnections {
public:
  using Clock = std::chrono::steady_clock;
  // The shortest time between two reports.
  static constexpr std::chrono::seconds kReportInterval{60};

  struct Summary {
    std::size_t count = 0;      // connections closed since the last report
    std::uint32_t lastPeer = 0; // the IPv4 address of the latest of them, host byte order
    friend bool operator==(const Summary&, const Summary&) = default;
  };

  // One more connection closed, from peer.
  void Count(std::uint32_t peer) EXCLUDES(mutex_);
  // The connections to report now: those counted since the last report, when there are any and
  // the last report is kReportInterval or more before now (or there has been none).  What it
  // returns counts as reported.
  std::optional<Summary> Due(Clock::time_point now) EXCLUDES(mutex_);
  // The connections counted since the last report, however recent it was (for a last report at
  // the end).  What it returns counts as reported; the time of the last report stays.
  std::optional<Summary> Rest() EXCLUDES(mutex_);
  // Whether connections wait to be reported: Due would need the clock.  Cheap, without the lock.
  bool Pending() const noexcept { return pending_.load(std::memory_order_relaxed); }

private:
  Mutex mutex_; // guards summary_ and lastReport_
  Summary summary_ GUARDED_BY(mutex_);
  std::optional<Clock::time_point> lastReport_ GUARDED_BY(mutex_);
  std::atomic<bool> pending_{false}; // summary_.count > 0
};

} // namespace picserver
