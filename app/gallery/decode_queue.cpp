#include "app/gallery/decode_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>

namespace picgallery {
namespace {

// Use below this is forgotten with its address once the address has nothing running or waiting.
constexpr double kNegligibleUsage = 0.001; // seconds

} // namespace

// A request waiting for its turn.  Its timer, on the request's event loop, ends the wait at the
// request's deadline, or at once when the queue cancels it to give the request its turn.
struct DecodeQueue::Waiter {
  explicit Waiter(const boost::asio::any_io_executor& executor) : timer(executor) {}
  boost::asio::steady_timer timer; // used on the request's event loop only
  std::string address;
  std::uint64_t order = 0;
  bool granted = false; // read and written under the queue's mutex
};

DecodeQueue::Turn::Turn(DecodeQueue& queue, std::string address)
    : queue_(&queue), address_(std::move(address)), since_(Clock::now()) {}

DecodeQueue::Turn::Turn(Turn&& other) noexcept
    : queue_(other.queue_), address_(std::move(other.address_)), since_(other.since_) {
  other.queue_ = nullptr;
}

DecodeQueue::Turn::~Turn() {
  if (queue_ != nullptr) {
    queue_->leave(address_, Clock::now() - since_);
  }
}

DecodeQueue::DecodeQueue(std::size_t threads)
    : threads_(std::max<std::size_t>(1, threads)),
      addressThreads_(std::max<std::size_t>(1, threads / 2)) {}

boost::asio::awaitable<std::optional<DecodeQueue::Turn>>
DecodeQueue::Enter(const std::string& address, Clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
  waiter->timer.expires_at(deadline);
  switch (enter(address, waiter)) {
  case Entry::Now:
    co_return Turn(*this, address);
  case Entry::Full:
    co_return std::nullopt;
  case Entry::Queued:
    break;
  }
  // Whatever way the wait ends (its turn, its deadline, or the request dropped as the gallery
  // stops), the waiter leaves the queue, and a turn it got and does not take is given back.
  struct Settled {
    DecodeQueue& queue;
    const std::shared_ptr<Waiter>& waiter;
    bool done = false;
    ~Settled() {
      if (!done && queue.settle(waiter)) {
        queue.leave(waiter->address, Clock::duration::zero());
      }
    }
  } settled{*this, waiter};
  co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  settled.done = true;
  if (settle(waiter)) {
    co_return Turn(*this, address);
  }
  co_return std::nullopt;
}

DecodeQueue::Entry DecodeQueue::enter(const std::string& address,
                                      const std::shared_ptr<Waiter>& waiter) {
  picserver::MutexLock lock(mutex_);
  Address& a = addresses_[address];
  if (running_ < threads_ && a.running < addressThreads_ && a.waiting.empty()) {
    ++running_;
    ++a.running;
    return Entry::Now;
  }
  if (waiting_ >= kQueue || a.waiting.size() >= kAddressQueue) {
    if (a.running == 0 && a.waiting.empty() && a.usage == 0) {
      addresses_.erase(address);
    }
    return Entry::Full;
  }
  waiter->address = address;
  waiter->order = order_++;
  a.waiting.push_back(waiter);
  ++waiting_;
  return Entry::Queued;
}

bool DecodeQueue::settle(const std::shared_ptr<Waiter>& waiter) {
  picserver::MutexLock lock(mutex_);
  if (waiter->granted) {
    return true;
  }
  const auto found = addresses_.find(waiter->address);
  if (found != addresses_.end()) {
    auto& waiting = found->second.waiting;
    const auto at = std::find(waiting.begin(), waiting.end(), waiter);
    if (at != waiting.end()) {
      waiting.erase(at);
      --waiting_;
    }
    const Address& a = found->second;
    if (a.running == 0 && a.waiting.empty() && usageNow(a, Clock::now()) < kNegligibleUsage) {
      addresses_.erase(found);
    }
  }
  return false;
}

void DecodeQueue::leave(const std::string& address, Clock::duration held) {
  picserver::MutexLock lock(mutex_);
  const auto now = Clock::now();
  Address& a = addresses_[address];
  --running_;
  --a.running;
  a.usage = usageNow(a, now) + std::chrono::duration<double>(held).count();
  a.usageAt = now;
  grant();
  forgetIdle();
}

double DecodeQueue::usageNow(const Address& a, Clock::time_point now) const {
  const double halfLives = std::chrono::duration<double>(now - a.usageAt) /
                           std::chrono::duration<double>(kUsageHalfLife);
  return a.usage * std::exp2(-halfLives);
}

void DecodeQueue::grant() {
  const auto now = Clock::now();
  while (running_ < threads_) {
    Address* best = nullptr;
    double bestUsage = 0;
    for (auto& [address, a] : addresses_) {
      if (a.waiting.empty() || a.running >= addressThreads_) {
        continue;
      }
      const double usage = usageNow(a, now);
      if (best == nullptr || usage < bestUsage ||
          (usage == bestUsage && a.waiting.front()->order < best->waiting.front()->order)) {
        best = &a;
        bestUsage = usage;
      }
    }
    if (best == nullptr) {
      return;
    }
    std::shared_ptr<Waiter> waiter = std::move(best->waiting.front());
    best->waiting.pop_front();
    --waiting_;
    ++best->running;
    ++running_;
    waiter->granted = true;
    // The timer belongs to the waiter's event loop: it is cancelled there.
    boost::asio::post(waiter->timer.get_executor(), [weak = std::weak_ptr<Waiter>(waiter)] {
      if (const auto w = weak.lock()) {
        w->timer.cancel();
      }
    });
  }
}

void DecodeQueue::forgetIdle() {
  const auto now = Clock::now();
  const bool crowded = addresses_.size() > kRemembered;
  std::erase_if(addresses_, [&](const auto& entry) {
    const Address& a = entry.second;
    return a.running == 0 && a.waiting.empty() && (crowded || usageNow(a, now) < kNegligibleUsage);
  });
}

std::size_t DecodeQueue::Running() const {
  picserver::MutexLock lock(mutex_);
  return running_;
}

std::size_t DecodeQueue::Waiting() const {
  picserver::MutexLock lock(mutex_);
  return waiting_;
}

} // namespace picgallery
