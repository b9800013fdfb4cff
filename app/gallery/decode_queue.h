// Turns at the threads that decode pictures (the gallery's thread pool: thumbnails, previews and
// details), shared out fairly among client addresses.
//
// As many turns run at once as the pool has threads, so that the pool's own queue never grows.
// One address holds at most half of them (at least one), so that one visitor asking for many
// pictures, hostile or huge, leaves threads to the others.  Requests beyond wait in a bounded
// queue, and a request beyond the queue's bound, or its address's part of it, is refused at once.
// A thread that comes free goes to the waiting address that has used the threads least of late
// (decoding time, halved every kUsageHalfLife), to its longest waiting request: a visitor who
// has not been decoding waits for a thread to come free, not behind the queue of another.
#pragma once

#include "base/mutex.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace picgallery {

class DecodeQueue {
public:
  using Clock = std::chrono::steady_clock;

  // Requests waiting for a turn, at most: a few seconds of the threads' work at the least, and
  // every request waiting holds its picture's bytes within the memory budget.
  static constexpr std::size_t kQueue = 64;
  // Of those, from one address: a browser asks over 6 connections at once, a few browsers behind
  // one address (a household's, an office's) some more; a quarter of the queue, as an address's
  // share of the memory budget is a quarter of it.
  static constexpr std::size_t kAddressQueue = kQueue / 4;
  // How fast an address's use of the threads is forgotten: a visitor who decoded a moment ago
  // waits behind one who did not, one who decoded a minute ago hardly.
  static constexpr auto kUsageHalfLife = std::chrono::seconds(10);
  // Addresses whose use is remembered while they have nothing running or waiting, at most (each
  // a few dozen bytes): beyond, those are forgotten.
  static constexpr std::size_t kRemembered = 4096;

  // A turn at a thread: while it is held, the job it was taken for may run on the pool.  Its end
  // (the object's) counts the time it was held against its address and gives the thread to the
  // next request.
  class Turn {
  public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();

  private:
    friend class DecodeQueue;
    Turn(DecodeQueue& queue, std::string address);
    DecodeQueue* queue_;
    std::string address_;
    Clock::time_point since_;
  };

  // `threads`: the threads of the pool, at least one.
  explicit DecodeQueue(std::size_t threads);
  DecodeQueue(const DecodeQueue&) = delete;
  DecodeQueue& operator=(const DecodeQueue&) = delete;

  // A turn for a request of `address`: at once when a thread is free for it, else when one comes
  // free for it, waited for until `deadline`.  Nothing when the queue or the address's part of it
  // is full, or the deadline passed first.  Call on an event loop run by one thread.
  boost::asio::awaitable<std::optional<Turn>> Enter(const std::string& address,
                                                    Clock::time_point deadline);

  // Turns held, and requests waiting (for tests).
  std::size_t Running() const;
  std::size_t Waiting() const;

private:
  struct Waiter;
  struct Address {
    std::size_t running = 0;
    std::deque<std::shared_ptr<Waiter>> waiting; // oldest first
    double usage = 0;                            // seconds of turns, halved every half-life
    Clock::time_point usageAt{};                 // when usage was last brought up to date
  };
  enum class Entry { Now, Queued, Full };

  Entry enter(const std::string& address, const std::shared_ptr<Waiter>& waiter);
  // True when the waiter got its turn (which it now holds); else it leaves the queue.
  bool settle(const std::shared_ptr<Waiter>& waiter);
  void leave(const std::string& address, Clock::duration held);
  // Gives free threads to waiting requests, the least used address first.
  void grant() REQUIRES(mutex_);
  double usageNow(const Address& a, Clock::time_point now) const;
  void forgetIdle() REQUIRES(mutex_);

  const std::size_t threads_;
  const std::size_t addressThreads_; // half the threads, at least one
  mutable picserver::Mutex mutex_;   // guards everything below
  std::unordered_map<std::string, Address> addresses_ GUARDED_BY(mutex_);
  std::size_t running_ GUARDED_BY(mutex_) = 0;
  std::size_t waiting_ GUARDED_BY(mutex_) = 0;
  std::uint64_t order_ GUARDED_BY(mutex_) = 0; // numbers the waiters in their order of arrival
};

} // namespace picgallery
