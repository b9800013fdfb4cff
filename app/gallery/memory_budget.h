// The bytes of pictures the gallery holds for browsers at once, within a budget: a picture read
// for a response or a thumbnail, a piece of one on its way.  What cannot get its bytes waits a
// bounded time, then is refused (503) or, for a picture sent as it arrives, cut.
//
// One client address may hold at most a share of the budget, so that browsers of one address that
// ask for big pictures and stop reading cannot leave the others without any.
//
// The decoders' memory (what making a thumbnail or preview takes besides its picture's bytes)
// counts against the budget too, for all decodes together within a share of their own; so do the
// pictures that ZIP downloads read, within a smaller share of their own, whatever their addresses.
//
// A picture read whole grows a piece at a time, its size unknown until its end.  Requests of one
// address that each held part of a picture and waited for more could wait for each other until
// all time out; so one request of an address at a time may hold more than a piece while it grows
// (the others wait for their turn, holding a piece at most), and it gives up that turn once its
// picture is read, holding its bytes while it uses them.
#pragma once

#include "app/gallery/http/keyed_bound.h"
#include "base/mutex.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace picgallery {

class MemoryBudget {
public:
  // The share of the budget one client address may hold: a quarter leaves three quarters to the
  // rest of the network, and still holds two pictures that are read whole (8 MiB each) at the
  // default budget.
  static constexpr std::size_t kAddressShareDivisor = 4;

  // The share of the budget that decodes hold at most, all together: three quarters, so that a
  // quarter (an address's share of picture bytes) is always left for pictures.  One decode that
  // needs more is refused; decodes that need more together wait for each other.
  static constexpr std::size_t kDecodingShareQuarters = 3;

  // The share of the budget that ZIP downloads hold at most, all together: an eighth, so that
  // downloads of every picture at once leave the rest to the visitors who view pictures.
  static constexpr std::size_t kArchiveShareDivisor = 8;
  // What ZIP downloads hold is held under this key, which is no address (a BudgetHold for it
  // takes from their share).
  static constexpr const char* kArchives = "archives";

  // `piece`: what one request may hold without its address's turn to grow.
  MemoryBudget(std::size_t bytes, std::size_t piece)
      : held_(bytes, bytes / kAddressShareDivisor), piece_(piece),
        decodingShare_(bytes / 4 * kDecodingShareQuarters),
        archiveShare_(bytes / kArchiveShareDivisor) {}

  bool TryTake(const std::string& address, std::size_t bytes) {
    const bool taken = address == kArchives ? held_.Take(address, bytes, archiveShare_)
                                            : held_.Take(address, bytes);
    noteBusy(taken);
    return taken;
  }
  void Give(const std::string& address, std::size_t bytes) {
    held_.Give(address, bytes);
    trimWhenIdle();
  }
  std::size_t AddressShare() const noexcept { return held_.PerKey(); }
  std::size_t Piece() const noexcept { return piece_; }

  bool TryTakeDecoding(std::size_t bytes) {
    const bool taken = held_.Take(kDecoding, bytes, decodingShare_);
    noteBusy(taken);
    return taken;
  }
  void GiveDecoding(std::size_t bytes) {
    held_.Give(kDecoding, bytes);
    trimWhenIdle();
  }
  std::size_t DecodingShare() const noexcept { return decodingShare_; }

  // The address's turn to hold more than a piece: true when no other request of it has it.
  bool TryStartGrowing(const std::string& address) {
    picserver::MutexLock lock(growingMutex_);
    return growing_.insert(address).second;
  }
  void StopGrowing(const std::string& address) {
    picserver::MutexLock lock(growingMutex_);
    growing_.erase(address);
  }

private:
  // What the decoders hold is held under this key, which is no address.
  static constexpr const char* kDecoding = "decoders";

  // A busy time: more than a quarter of the budget held at once.
  void noteBusy(bool taken) {
    if (taken && !busy_.load(std::memory_order_relaxed) && held_.Held() > held_.Total() / 4) {
      busy_.store(true, std::memory_order_relaxed);
    }
  }
  // Once nothing is held after a busy time, the heap's free memory goes back to the system.  The
  // allocator keeps what its heaps once held for their next blocks, pages in the middle of a heap
  // included: without this the gallery would stay at its busiest size while it runs.  Once per
  // busy time, so that a steady load does not trim again and again.
  void trimWhenIdle() {
    if (held_.Held() == 0 && busy_.exchange(false, std::memory_order_relaxed)) {
      ::malloc_trim(0);
    }
  }

  http::KeyedBound<std::string> held_;
  const std::size_t piece_;
  const std::size_t decodingShare_;
  const std::size_t archiveShare_;
  picserver::Mutex growingMutex_; // guards growing_
  std::unordered_set<std::string> growing_ GUARDED_BY(growingMutex_);
  std::atomic<bool> busy_{false}; // a busy time since the last trim
};

// How long a request that needs more than a piece waits for its address's turn to grow.
enum class Patience {
  // No longer than the deadline, turn and bytes alike: for a request that can do without growing
  // (a picture then sent as it arrives, a piece at a time), so that its answer begins within the
  // deadline whatever the other requests of its address do.
  Deadline,
  // Up to kTurnWait for the turn, and the time spent on it is not counted against the deadline
  // for the bytes: for a request that needs the whole picture (a thumbnail's source).
  Turn,
};

// What one request holds of the budget, for its client's address; given back when it is done.
// Moving it moves what it holds, and the turn to grow.
class BudgetHold {
public:
  BudgetHold(MemoryBudget& budget, std::string address)
      : budget_(&budget), address_(std::move(address)) {}
  ~BudgetHold() {
    Release();
    StopGrowing();
  }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  BudgetHold(BudgetHold&& other) noexcept
      : budget_(other.budget_), address_(std::move(other.address_)),
        held_(std::exchange(other.held_, 0)), growing_(std::exchange(other.growing_, false)),
        turnWaited_(other.turnWaited_) {}
  BudgetHold& operator=(BudgetHold&&) = delete;

  // Takes `bytes` more, waiting until `deadline` at most for others to give theirs back; false
  // when they did not.  (Waits by looking again every few milliseconds: a full budget is the
  // rare case, and its waiters are bounded by the connections.)  More than a piece in all is
  // taken in the address's turn to grow, waited for as `patience` says.
  boost::asio::awaitable<bool> Take(std::size_t bytes,
                                    std::chrono::steady_clock::time_point deadline,
                                    Patience patience = Patience::Deadline) {
    if (tryTake(bytes)) {
      co_return true;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      const bool waitsForTurn = !growing_ && held_ + bytes > budget_->Piece();
      const auto now = Clock::now();
      if (givesUp(patience, waitsForTurn, now, deadline)) {
        co_return false;
      }
      timer.expires_after(kLookAgain);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (waitsForTurn) {
        turnWaited_ += Clock::now() - now;
      }
      if (tryTake(bytes)) {
        co_return true;
      }
    }
  }
  void Release() {
    if (held_ > 0) {
      budget_->Give(address_, held_);
      held_ = 0;
    }
  }
  // Done growing: what is held stays held, and the address's next request may grow.
  void StopGrowing() {
    if (growing_) {
      budget_->StopGrowing(address_);
      growing_ = false;
    }
  }
  std::size_t held() const noexcept { return held_; }

private:
  using Clock = std::chrono::steady_clock;

  bool givesUp(Patience patience, bool waitsForTurn, Clock::time_point now,
               Clock::time_point deadline) const {
    if (patience == Patience::Deadline) {
      return now >= deadline;
    }
    // The time spent waiting for the turn is not counted against the deadline for the bytes.
    return waitsForTurn ? turnWaited_ >= kTurnWait : now >= deadline + turnWaited_;
  }

  bool tryTake(std::size_t bytes) {
    if (held_ + bytes > budget_->Piece() && !growing_) {
      growing_ = budget_->TryStartGrowing(address_);
      if (!growing_) {
        return false;
      }
    }
    if (!budget_->TryTake(address_, bytes)) {
      return false;
    }
    held_ += bytes;
    return true;
  }

  static constexpr auto kLookAgain = std::chrono::milliseconds(10);
  // The longest wait for the address's turn to grow, with Patience::Turn.  The requests of one
  // browser for pictures read whole (a grid of camera pictures' thumbnails) are read one after
  // another; a waiter holds a piece at most, within the address's share, so waiting costs no more
  // memory than that.
  static constexpr auto kTurnWait = std::chrono::seconds(30);
  MemoryBudget* budget_;
  std::string address_;
  std::size_t held_ = 0;
  bool growing_ = false;         // this request has its address's turn to grow
  Clock::duration turnWaited_{}; // spent waiting for that turn
};

// What one decode holds of the budget's decoding share; given back when it is done.
class DecodingHold {
public:
  explicit DecodingHold(MemoryBudget& budget) : budget_(budget) {}
  ~DecodingHold() { Release(); }
  DecodingHold(const DecodingHold&) = delete;
  DecodingHold& operator=(const DecodingHold&) = delete;

  // Takes `bytes`, waiting until `deadline` at most for other decodes to give theirs back; false
  // when they did not.  (Looks again every few milliseconds, as BudgetHold does.)
  boost::asio::awaitable<bool> Take(std::size_t bytes,
                                    std::chrono::steady_clock::time_point deadline) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!budget_.TryTakeDecoding(bytes)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        co_return false;
      }
      timer.expires_after(kLookAgain);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    held_ += bytes;
    co_return true;
  }
  void Release() {
    budget_.GiveDecoding(held_);
    held_ = 0;
  }

private:
  static constexpr auto kLookAgain = std::chrono::milliseconds(10);
  MemoryBudget& budget_;
  std::size_t held_ = 0;
};

} // namespace picgallery
