// The turns at the decoding threads (DecodeQueue) and the caches of thumbnails and previews
// (ThumbnailCache), on their own.
#include "app/gallery/decode_queue.h"
#include "app/gallery/thumbnail_cache.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace picgallery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Requests for turns on one event loop, each holding its turn until told to let it go.
class Requests {
public:
  explicit Requests(std::size_t threads) : queue_(threads) {}

  // A request of `address` that waits until `deadline`; its index.
  std::size_t Enter(const std::string& address, Clock::duration patience = 60s) {
    const std::size_t index = outcomes_.size();
    outcomes_.emplace_back();
    held_.push_back(nullptr);
    boost::asio::co_spawn(
        loop_,
        [this, address, index,
         deadline = Clock::now() + patience]() -> boost::asio::awaitable<void> {
          std::optional<DecodeQueue::Turn> turn = co_await queue_.Enter(address, deadline);
          outcomes_[index] = turn ? "turn" : "refused";
          if (turn) {
            auto release =
                std::make_shared<boost::asio::steady_timer>(loop_, Clock::time_point::max());
            held_[index] = release;
            co_await release->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          }
        },
        boost::asio::detached);
    loop_.poll();
    return index;
  }
  // Ends the turn of request `index` and lets the loop run what follows.
  void Release(std::size_t index) {
    held_[index]->cancel();
    loop_.poll();
  }
  // Runs the loop for a while (for deadlines).
  void RunFor(Clock::duration d) {
    loop_.run_for(d);
    loop_.restart();
  }

  // "turn", "refused", or "" while it waits.
  const std::string& Outcome(std::size_t index) const { return outcomes_[index]; }
  DecodeQueue& Queue() { return queue_; }

  ~Requests() {
    for (auto& timer : held_) {
      if (timer) {
        timer->cancel();
      }
    }
    loop_.poll();
  }

private:
  DecodeQueue queue_; // outlives the requests on the loop, as the gallery's does
  boost::asio::io_context loop_;
  std::vector<std::string> outcomes_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> held_;
};

TEST(DecodeQueue, OneAddressHoldsAtMostHalfTheThreads) {
  Requests requests(4);
  const std::size_t a1 = requests.Enter("10.0.0.1");
  const std::size_t a2 = requests.Enter("10.0.0.1");
  const std::size_t a3 = requests.Enter("10.0.0.1");
  const std::size_t b1 = requests.Enter("10.0.0.2");
  const std::size_t b2 = requests.Enter("10.0.0.2");
  EXPECT_EQ(requests.Outcome(a1), "turn");
  EXPECT_EQ(requests.Outcome(a2), "turn");
  EXPECT_EQ(requests.Outcome(a3), ""); // waits, though a thread is free
  EXPECT_EQ(requests.Outcome(b1), "turn");
  EXPECT_EQ(requests.Outcome(b2), "turn");
  EXPECT_EQ(requests.Queue().Running(), 4u);
  requests.Release(a1);
  EXPECT_EQ(requests.Outcome(a3), "turn");
}

TEST(DecodeQueue, AFreeThreadGoesToTheAddressThatUsedThemLeast) {
  Requests requests(1);
  const std::size_t busy = requests.Enter("10.0.0.1");
  std::vector<std::size_t> more;
  for (int i = 0; i < 5; ++i) {
    more.push_back(requests.Enter("10.0.0.1"));
  }
  const std::size_t newcomer = requests.Enter("10.0.0.2");
  EXPECT_EQ(requests.Outcome(busy), "turn");
  EXPECT_EQ(requests.Queue().Waiting(), 6u);
  // 10.0.0.1 has used the thread: 10.0.0.2 comes next, though it came last.
  requests.RunFor(20ms);
  requests.Release(busy);
  EXPECT_EQ(requests.Outcome(newcomer), "turn");
  EXPECT_EQ(requests.Outcome(more[0]), "");
  requests.Release(newcomer);
  EXPECT_EQ(requests.Outcome(more[0]), "turn"); // then 10.0.0.1's, oldest first
  EXPECT_EQ(requests.Outcome(more[1]), "");
}

TEST(DecodeQueue, TheQueueAndAnAddressesPartOfItAreBounded) {
  Requests requests(1);
  requests.Enter("10.0.0.1");
  std::size_t refused = 0;
  for (std::size_t i = 0; i < DecodeQueue::kAddressQueue + 3; ++i) {
    refused += requests.Outcome(requests.Enter("10.0.0.1")) == "refused" ? 1u : 0u;
  }
  EXPECT_EQ(refused, 3u); // at once, not at their deadline
  for (std::size_t i = 0; requests.Queue().Waiting() < DecodeQueue::kQueue; ++i) {
    ASSERT_NE(requests.Outcome(requests.Enter("10.0.1." + std::to_string(i))), "refused");
  }
  EXPECT_EQ(requests.Outcome(requests.Enter("10.0.2.1")), "refused");
  EXPECT_EQ(requests.Queue().Waiting(), DecodeQueue::kQueue);
}

TEST(DecodeQueue, AWaitEndsAtItsDeadlineAndLeavesTheQueue) {
  Requests requests(1);
  const std::size_t busy = requests.Enter("10.0.0.1");
  const std::size_t waiting = requests.Enter("10.0.0.2", 50ms);
  for (const auto end = Clock::now() + 10s;
       requests.Outcome(waiting).empty() && Clock::now() < end;) {
    requests.RunFor(10ms);
  }
  EXPECT_EQ(requests.Outcome(waiting), "refused");
  EXPECT_EQ(requests.Queue().Waiting(), 0u);
  requests.Release(busy);
  EXPECT_EQ(requests.Queue().Running(), 0u);
}

ThumbnailCache::Entry bytes(std::size_t n) {
  return std::make_shared<const std::string>(n, 'x');
}

// "a07": three characters, so that a thumbnail of 997 bytes costs 1000 with its key.
std::string key(char kind, int i) {
  return kind + std::string(i < 10 ? "0" : "") + std::to_string(i);
}

// A visitor going through many previews pushes out its own older ones, not another's.
TEST(ThumbnailCache, TheAddressHoldingTheMostLosesItsOldestFirst) {
  ThumbnailCache cache(10 * 1000);
  for (int i = 0; i < 3; ++i) {
    cache.Insert(key('a', i), bytes(997), "10.0.0.1");
  }
  for (int i = 0; i < 30; ++i) {
    cache.Insert(key('b', i), bytes(997), "10.0.0.2");
    EXPECT_LE(cache.Bytes(), 10u * 1000);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(cache.Find(key('a', i), "10.0.0.1")) << i;
  }
  EXPECT_TRUE(cache.Find(key('b', 29), "10.0.0.2"));
  EXPECT_FALSE(cache.Find(key('b', 0), "10.0.0.2"));
  EXPECT_EQ(cache.Count(), 10u);
  // A thumbnail another address asks for becomes its own.
  EXPECT_TRUE(cache.Find(key('b', 29), "10.0.0.1"));
  cache.Insert(key('c', 0), bytes(997), "10.0.0.2");
  EXPECT_TRUE(cache.Find(key('b', 29), "10.0.0.1"));
  // Without addresses it is plain least recently used.
  ThumbnailCache plain(3 * 1000);
  for (int i = 0; i < 4; ++i) {
    plain.Insert(key('p', i), bytes(997));
    plain.Find(key('p', 0));
  }
  EXPECT_TRUE(plain.Find(key('p', 0)));
  EXPECT_FALSE(plain.Find(key('p', 1)));
  EXPECT_TRUE(plain.Find(key('p', 3)));
}

TEST(ThumbnailCache, WhatExpiresIsNotFound) {
  ThumbnailCache cache(10 * 1000);
  cache.Insert("gone", bytes(10), "", Clock::now() - 1ms);
  cache.Insert("kept", bytes(10), "", Clock::now() + 1h);
  EXPECT_FALSE(cache.Find("gone"));
  EXPECT_TRUE(cache.Find("kept"));
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_EQ(cache.Bytes(), 14u);
}

} // namespace
} // namespace picgallery
