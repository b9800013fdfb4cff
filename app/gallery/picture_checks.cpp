/*
 * Keeps pictures' last checks in a map under one mutex. Age is judged on reading, so expired
 * entries stay until Remember replaces them or clears them out at the limit.
 */
#include "app/gallery/picture_checks.h"

namespace picgallery {

using Clock = std::chrono::steady_clock;

std::optional<Checked> PictureChecks::Recent(const std::string& wire) {
  picserver::MutexLock lock(mutex_);
  const auto found = checked_.find(wire);
  if (found == checked_.end() || Clock::now() - found->second.at >= trust_) {
    return std::nullopt;
  }
  return found->second;
}

void PictureChecks::Remember(const std::string& wire, Checked check) {
  if (trust_ <= Clock::duration::zero()) {
    return;
  }
  picserver::MutexLock lock(mutex_);
  if (checked_.size() >= kMaxChecked) {
    const auto now = Clock::now();
    std::erase_if(checked_, [&](const auto& entry) { return now - entry.second.at >= trust_; });
    // If all entries still stand, the whole map is emptied, which keeps it within kMaxChecked.
    if (checked_.size() >= kMaxChecked) {
      checked_.clear();
    }
  }
  checked_[wire] = std::move(check);
}

} // namespace picgallery
