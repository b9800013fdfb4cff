// The bytes of pictures held for sending: a bound in all, and a share of it that the connections
// of one client address may hold at most, so that a machine that stops reading cannot keep the
// others from being served.  Whoever holds picture bytes in memory takes them from the budget
// first and gives them back when they go; what finds no room waits a bounded time for it.
#pragma once

#include "base/mutex.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace picserver {

// Thread safe.
class TPictureBudget {
public:
  // A client's IPv4 address, in host byte order.
  using Address = std::uint32_t;
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kDefaultBytes = std::size_t{64} << 20;
  // One address holds at most this part of the budget.
  static constexpr std::size_t kShareDivisor = 4;
  // How long a request waits for room before it fails.
  static constexpr std::chrono::milliseconds kDefaultWait{5000};

  // Bytes taken from the budget, given back when it goes.  Move-only; an empty hold holds
  // nothing.
  class Hold {
  public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Release(); }

    bool empty() const noexcept { return share_ == 0 && total_ == 0; }
    // The part taken from the address's share, as a hold of its own; this one keeps the part
    // taken from the budget in all.
    Hold TakeShare() noexcept;
    void Release() noexcept;

  private:
    friend class TPictureBudget;
    Hold(TPictureBudget* budget, Address address, std::size_t share, std::size_t total) noexcept
        : budget_(budget), address_(address), share_(share), total_(total) {}

    TPictureBudget* budget_ = nullptr;
    Address address_ = 0;
    std::size_t share_ = 0; // bytes of the address's share
    std::size_t total_ = 0; // bytes of the budget in all
  };

  explicit TPictureBudget(std::size_t bytes = kDefaultBytes, Clock::duration wait = kDefaultWait);
  TPictureBudget(const TPictureBudget&) = delete;
  TPictureBudget& operator=(const TPictureBudget&) = delete;

  // The bound in all (an address's share is a kShareDivisor-th of it) and the longest wait for
  // room.  New bounds hold for the bytes taken from then on.
  void Limit(std::size_t bytes);
  std::size_t Limit() const;
  std::size_t Share() const;
  void Wait(Clock::duration wait);
  Clock::duration Wait() const;

  // `share` bytes of the address's share and `total` bytes of the budget in all, both at once;
  // waits for room until the deadline.  Throws EStreamError ("Out of memory while expanding
  // memory stream") when there is none by then, and at once when the bytes could never fit.
  Hold Take(Address address, std::size_t share, std::size_t total, Clock::time_point deadline);
  // The same without waiting: an empty hold when there is no room now.
  Hold TryTake(Address address, std::size_t share, std::size_t total);

  // Bytes held now, in all and by one address.
  std::size_t Held() const;
  std::size_t HeldBy(Address address) const;

private:
  bool fits(Address address, std::size_t share, std::size_t total) const REQUIRES(mutex_);
  void charge(Address address, std::size_t share, std::size_t total) REQUIRES(mutex_);
  void release(Address address, std::size_t share, std::size_t total) noexcept;

  mutable Mutex mutex_; // guards the bounds and what is held
  std::condition_variable released_;
  std::size_t limit_ GUARDED_BY(mutex_);
  Clock::duration wait_ GUARDED_BY(mutex_);
  std::size_t held_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<Address, std::size_t> heldBy_ GUARDED_BY(mutex_);
};

} // namespace picserver
