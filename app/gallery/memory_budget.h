// The bytes of pictures the gallery holds for browsers at once, within a budget: a picture read
// for a response or a thumbnail, a piece of one on its way.  What cannot get its bytes waits a
// bounded time, then is refused (503) or, for a picture sent as it arrives, cut.
#pragma once

#include "service/mutex.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>

namespace picgallery {

class MemoryBudget {
public:
  explicit MemoryBudget(std::size_t bytes) : bound_(bytes) {}

  bool TryTake(std::size_t bytes) {
    picserver::MutexLock lock(mutex_);
    if (bytes > bound_ - held_) {
      return false;
    }
    held_ += bytes;
    return true;
  }
  void Give(std::size_t bytes) {
    picserver::MutexLock lock(mutex_);
    held_ -= bytes;
  }
  std::size_t Held() const {
    picserver::MutexLock lock(mutex_);
    return held_;
  }
  std::size_t Bound() const noexcept { return bound_; }

private:
  const std::size_t bound_;
  mutable picserver::Mutex mutex_; // guards held_
  std::size_t held_ GUARDED_BY(mutex_) = 0;
};

// What one request holds of the budget; given back when it is done.
class BudgetHold {
public:
  explicit BudgetHold(MemoryBudget& budget) : budget_(budget) {}
  ~BudgetHold() { Release(); }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  // Takes `bytes` more, waiting until `deadline` at most for others to give theirs back; false
  // when they did not.  (Waits by looking again every few milliseconds: a full budget is the
  // rare case, and its waiters are bounded by the connections.)
  boost::asio::awaitable<bool> Take(std::size_t bytes,
                                    std::chrono::steady_clock::time_point deadline) {
    if (budget_.TryTake(bytes)) {
      held_ += bytes;
      co_return true;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(kLookAgain);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (budget_.TryTake(bytes)) {
        held_ += bytes;
        co_return true;
      }
    }
    co_return false;
  }
  void Release() {
    budget_.Give(held_);
    held_ = 0;
  }
  std::size_t held() const noexcept { return held_; }

private:
  static constexpr auto kLookAgain = std::chrono::milliseconds(10);
  MemoryBudget& budget_;
  std::size_t held_ = 0;
};

} // namespace picgallery
