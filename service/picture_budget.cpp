/*
 * Bounds the bytes held at one time, both in total and per address. Take and TryTake check the
 * room with fits, book it with charge and return a Hold; releasing the Hold gives the bytes back
 * and wakes the threads waiting in Take. The counters and the limit are read and changed under one
 * mutex, so a check and its booking cannot be split by another thread.
 */
#include "service/picture_budget.h"

#include "service/errors.h"

#include <utility>

namespace picserver {

// The source is left with no budget and no bytes, so the same bytes are never given back twice.
TPictureBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), address_(other.address_),
      share_(std::exchange(other.share_, 0)), total_(std::exchange(other.total_, 0)) {}

TPictureBudget::Hold& TPictureBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    address_ = other.address_;
    share_ = std::exchange(other.share_, 0);
    total_ = std::exchange(other.total_, 0);
  }
  return *this;
}

// Splits the hold: the new one answers for the address's share, this one keeps the total, and each
// gives back only its own part.
TPictureBudget::Hold TPictureBudget::Hold::TakeShare() noexcept {
  return Hold(budget_, address_, std::exchange(share_, 0), 0);
}

void TPictureBudget::Hold::Release() noexcept {
  if (budget_ != nullptr && !empty()) {
    budget_->release(address_, share_, total_);
  }
  budget_ = nullptr;
  share_ = 0;
  total_ = 0;
}

TPictureBudget::TPictureBudget(std::size_t bytes, Clock::duration wait)
    : limit_(bytes), wait_(wait) {}

void TPictureBudget::Limit(std::size_t bytes) {
  {
    MutexLock lock(mutex_);
    limit_ = bytes;
  }
  // Waiters check again under the new limit; after a cut, a request that is now too large fails
  // without waiting for its deadline.
  released_.notify_all(); // more room, maybe
}

std::size_t TPictureBudget::Limit() const {
  MutexLock lock(mutex_);
  return limit_;
}

std::size_t TPictureBudget::Share() const {
  MutexLock lock(mutex_);
  return limit_ / kShareDivisor;
}

void TPictureBudget::Wait(Clock::duration wait) {
  MutexLock lock(mutex_);
  wait_ = wait;
}

TPictureBudget::Clock::duration TPictureBudget::Wait() const {
  MutexLock lock(mutex_);
  return wait_;
}

bool TPictureBudget::fits(Address address, std::size_t share, std::size_t total) const {
  // A lowered limit can lie below what is held; std::min then makes the room 0 instead of letting
  // the unsigned subtraction wrap.
  if (total > limit_ - std::min(held_, limit_)) {
    return false;
  }
  if (share == 0) {
    return true;
  }
  const auto it = heldBy_.find(address);
  const std::size_t byAddress = it == heldBy_.end() ? 0 : it->second;
  // With 250 allowed per address and 200 already held, a share of 50 fits and 51 does not.
  return share <= limit_ / kShareDivisor - std::min(byAddress, limit_ / kShareDivisor);
}

void TPictureBudget::charge(Address address, std::size_t share, std::size_t total) {
  held_ += total;
  if (share > 0) {
    heldBy_[address] += share;
  }
}

TPictureBudget::Hold TPictureBudget::Take(Address address, std::size_t share, std::size_t total,
                                          Clock::time_point deadline) {
  MutexLock lock(mutex_);
  for (;;) {
    // Tested on every round, since the limit may change during a wait.
    if (share > limit_ / kShareDivisor || total > limit_) {
      throw EStreamError(kOutOfMemoryStream); // could never fit
    }
    if (fits(address, share, total)) {
      charge(address, share, total);
      return Hold(this, address, share, total);
    }
    // Room that appears just as the deadline passes still counts: the loop goes round once more
    // and takes it.
    if (!lock.WaitUntil(released_, deadline) && !fits(address, share, total)) {
      throw EStreamError(kOutOfMemoryStream);
    }
  }
}

TPictureBudget::Hold TPictureBudget::TryTake(Address address, std::size_t share,
                                             std::size_t total) {
  MutexLock lock(mutex_);
  if (!fits(address, share, total)) {
    // An empty hold means no room now; nothing was booked.
    return Hold();
  }
  charge(address, share, total);
  return Hold(this, address, share, total);
}

void TPictureBudget::release(Address address, std::size_t share, std::size_t total) noexcept {
  {
    MutexLock lock(mutex_);
    held_ -= total;
    if (share > 0) {
      const auto it = heldBy_.find(address);
      if (it != heldBy_.end() && (it->second -= share) == 0) {
        // Dropping the entry at zero keeps the map to addresses that hold a share.
        heldBy_.erase(it);
      }
    }
  }
  // Wakes all, because waiters differ in size and address and a single one woken might still not
  // fit.
  released_.notify_all();
}

std::size_t TPictureBudget::Held() const {
  MutexLock lock(mutex_);
  return held_;
}

std::size_t TPictureBudget::HeldBy(Address address) const {
  MutexLock lock(mutex_);
  const auto it = heldBy_.find(address);
  return it == heldBy_.end() ? 0 : it->second;
}

} // namespace picserver
