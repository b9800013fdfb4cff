/*
 * Hands out move-only byte buffers and keeps the large ones for reuse. Small blocks come from the
 * heap and go straight back to it; larger ones are mapped, and on reset or destruction return
 * through release to the free list, where Acquire looks for an equal capacity. The mutex guards
 * that list and its byte count, which change together. Idle memory is unmapped only when TrimIdle
 * or Clear is called.
 */
#include "service/buffer_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <malloc.h>
#include <new>
#include <sys/mman.h>
#include <utility>

namespace picserver {
namespace {

std::int64_t ticks(std::chrono::steady_clock::time_point t) {
  return t.time_since_epoch().count();
}

} // namespace

// The source is left with null data, so its destructor releases nothing and the block has one
// owner.
TCollectionBuffer::TCollectionBuffer(TCollectionBuffer&& other) noexcept
    : pool_(other.pool_), data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)),
      mapped_(other.mapped_) {}

TCollectionBuffer& TCollectionBuffer::operator=(TCollectionBuffer&& other) noexcept {
  if (this != &other) {
    // The old block must go back before its pointer is overwritten; the self-check keeps this from
    // releasing the very block being moved.
    reset();
    pool_ = other.pool_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = other.mapped_;
  }
  return *this;
}

TCollectionBuffer::~TCollectionBuffer() {
  reset();
}

void TCollectionBuffer::reset() noexcept {
  if (data_ != nullptr) {
    if (pool_ != nullptr) {
      pool_->release(data_, capacity_, mapped_);
    } else {
      TBufferPool::free(data_, capacity_, mapped_);
    }
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void TCollectionBuffer::reserve(std::size_t n) {
  if (n <= capacity_) {
    return;
  }
  // Grows at least by half, so that appending piece by piece stays linear.
  const std::size_t want = std::max(n, capacity_ + capacity_ / 2);
  // If this throws, the old buffer is still intact. The move assignment at the end releases the
  // old block.
  TCollectionBuffer bigger =
      pool_ != nullptr ? pool_->Acquire(want) : TBufferPool::AcquireUnpooled(want);
  if (size_ > 0) {
    std::memcpy(bigger.data_, data_, size_);
  }
  bigger.size_ = size_;
  *this = std::move(bigger);
}

void TCollectionBuffer::dropFront(std::size_t n) noexcept {
  // The two ranges may overlap, which memcpy does not allow.
  std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

void TCollectionBuffer::append(const char* bytes, std::size_t n) {
  if (n == 0) {
    return;
  }
  reserve(size_ + n);
  std::memcpy(data_ + size_, bytes, n);
  size_ += n;
}

TBufferPool::TBufferPool(std::chrono::milliseconds idleTime) : idleTime_(idleTime) {}

// Mapped buffers handed out by Acquire keep a raw pointer to the pool, so it must outlive them.
TBufferPool::~TBufferPool() {
  Clear();
}

std::size_t TBufferPool::CapacityFor(std::size_t n) noexcept {
  // With steps of 262144, a request for 300000 bytes gets 2 steps, 524288; one for 1000 stays
  // 1000.
  return n < kMinPooled ? n : (n + kMinPooled - 1) / kMinPooled * kMinPooled;
}

void TBufferPool::MaxPooledBytes(std::size_t bytes) noexcept {
  {
    MutexLock lock(mutex_);
    maxPooledBytes_ = bytes;
  }
  // PooledBytes and Clear lock the mutex themselves, so the lock above has ended. Going over the
  // new bound empties the whole pool, not just the excess.
  if (PooledBytes() > bytes) {
    Clear();
  }
}

TCollectionBuffer TBufferPool::allocate(TBufferPool* pool, std::size_t n) {
  if (n < kMinPooled) {
    // The null pool sends small blocks back to the heap. For n = 0 one byte is allocated, yet the
    // capacity stays 0.
    return TCollectionBuffer(nullptr, new char[std::max<std::size_t>(n, 1)], n, false);
  }
  const std::size_t capacity = CapacityFor(n);
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    throw std::bad_alloc();
  }
  return TCollectionBuffer(pool, static_cast<char*>(p), capacity, true);
}

void TBufferPool::free(char* data, std::size_t capacity, bool mapped) noexcept {
  if (mapped) {
    ::munmap(data, capacity);
  } else {
    delete[] data;
  }
}

TCollectionBuffer TBufferPool::AcquireUnpooled(std::size_t n) {
  return allocate(nullptr, n);
}

TCollectionBuffer TBufferPool::Acquire(std::size_t n) {
  if (n >= kMinPooled) {
    // Only a buffer of the request's own capacity: what holds it is counted by that capacity.
    const std::size_t capacity = CapacityFor(n);
    MutexLock lock(mutex_);
    const auto same = std::find_if(free_.begin(), free_.end(),
                                   [&](const Entry& e) { return e.capacity == capacity; });
    if (same != free_.end()) {
      TCollectionBuffer buffer(this, same->data, same->capacity, true);
      // Taken off the count and the list under one lock, so no other thread can get the same
      // block.
      pooledBytes_ -= same->capacity;
      free_.erase(same);
      return buffer;
    }
  }
  return allocate(this, n);
}

void TBufferPool::release(char* data, std::size_t capacity, bool mapped) noexcept {
  if (!mapped) {
    free(data, capacity, mapped);
    return;
  }
  {
    MutexLock lock(mutex_);
    if (free_.size() < kMaxPooledBuffers && pooledBytes_ + capacity <= maxPooledBytes_) {
      // push_back may run out of memory, and this method must not throw: the block is then
      // unmapped below. The count rises only after the entry is stored.
      try {
        free_.push_back(Entry{data, capacity, std::chrono::steady_clock::now()});
        pooledBytes_ += capacity;
        return;
      } catch (...) {
      }
    }
  }
  free(data, capacity, mapped);
}

void TBufferPool::TrimIdle() noexcept {
  const auto now = std::chrono::steady_clock::now();
  if (ticks(now) < nextTrim_.load(std::memory_order_relaxed)) {
    return;
  }
  // Relaxed order is enough, as this time only limits how often the list is examined; the mutex
  // protects the list itself.
  nextTrim_.store(ticks(now + std::chrono::milliseconds(250)), std::memory_order_relaxed);
  std::vector<Entry> idle;
  bool emptied = false;
  {
    MutexLock lock(mutex_);
    if (free_.empty()) {
      return;
    }
    try {
      // Room for every entry is reserved first, so the copying below cannot throw after this. On
      // failure the pool stays as it was until a later call.
      idle.reserve(free_.size());
    } catch (...) {
      return;
    }
    const auto stale = [&](const Entry& e) { return now - e.released >= idleTime_; };
    // Copied before remove_if, which leaves unspecified values in the tail it cuts off.
    std::copy_if(free_.begin(), free_.end(), std::back_inserter(idle), stale);
    free_.erase(std::remove_if(free_.begin(), free_.end(), stale), free_.end());
    for (const Entry& e : idle) {
      pooledBytes_ -= e.capacity;
    }
    emptied = free_.empty() && !idle.empty();
  }
  // Unmapping happens outside the lock, so other threads need not wait for it.
  for (const Entry& e : idle) {
    free(e.data, e.capacity, true);
  }
  if (emptied) {
    // The heap may hold freed memory from the busy time as well: give it back too.
    ::malloc_trim(0);
  }
}

void TBufferPool::Clear() noexcept {
  std::vector<Entry> all;
  {
    MutexLock lock(mutex_);
    // The swap leaves the pool empty and usable at once, while the old blocks are unmapped without
    // the lock.
    all.swap(free_);
    pooledBytes_ = 0;
  }
  for (const Entry& e : all) {
    free(e.data, e.capacity, true);
  }
}

std::size_t TBufferPool::PooledBytes() const {
  MutexLock lock(mutex_);
  return pooledBytes_;
}

} // namespace picserver
