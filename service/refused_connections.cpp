/*
 * Tallies connections under one mutex; Due and Rest hand the tally out and zero it, so none is
 * reported twice.
 */
#include "service/refused_connections.h"

namespace picserver {

void TRefusedConnections::Count(std::uint32_t peer) {
  MutexLock lock(mutex_);
  ++summary_.count;
  summary_.lastPeer = peer;
  pending_.store(true, std::memory_order_relaxed);
}

std::optional<TRefusedConnections::Summary> TRefusedConnections::Due(Clock::time_point now) {
  MutexLock lock(mutex_);
  // After a report at 0 s, a call at 59 s returns nothing, one at 60 s reports.
  if (summary_.count == 0 || (lastReport_ && now - *lastReport_ < kReportInterval)) {
    return std::nullopt;
  }
  lastReport_ = now;
  const Summary due = summary_;
  summary_ = Summary{};
  // Cleared under the lock, so it cannot overwrite the flag of a later Count.
  pending_.store(false, std::memory_order_relaxed);
  return due;
}

std::optional<TRefusedConnections::Summary> TRefusedConnections::Rest() {
  MutexLock lock(mutex_);
  if (summary_.count == 0) {
    return std::nullopt;
  }
  const Summary rest = summary_;
  summary_ = Summary{};
  pending_.store(false, std::memory_order_relaxed);
  return rest;
}

} // namespace picserver
