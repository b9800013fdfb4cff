// Memory for write collections and for the pieces of pictures sent piece by piece.  Filling fresh
// memory costs a page fault for every page of it, so large buffers go back to a pool after use and
// serve the next collection or piece of the same capacity.  The pool is bounded, and it gives its
// memory back to the system once it has lain unused for an idle while.
#pragma once

#include "base/mutex.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace picserver {

class TBufferPool;

// A block of uninitialised bytes with a size in use; move-only.  Returns its memory to its pool,
// if it has one, when it is destroyed.
class TCollectionBuffer {
public:
  TCollectionBuffer() = default;
  TCollectionBuffer(TCollectionBuffer&& other) noexcept;
  TCollectionBuffer& operator=(TCollectionBuffer&& other) noexcept;
  TCollectionBuffer(const TCollectionBuffer&) = delete;
  TCollectionBuffer& operator=(const TCollectionBuffer&) = delete;
  ~TCollectionBuffer();

  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  // Room for at least n bytes in all, keeping the bytes in use.  Throws std::bad_alloc.
  void reserve(std::size_t n);
  void append(const char* bytes, std::size_t n); // throws std::bad_alloc
  // The caller has written n bytes behind the ones in use (within the capacity).
  void grow(std::size_t n) noexcept { size_ += n; }
  void clear() noexcept { size_ = 0; }
  // Drops the first n bytes in use (n <= size()), moving the rest to the front.
  void dropFront(std::size_t n) noexcept;
  // Gives the memory back (to the pool, if any); the buffer is empty afterwards.
  void reset() noexcept;

private:
  friend class TBufferPool;
  TCollectionBuffer(TBufferPool* pool, char* data, std::size_t capacity, bool mapped) noexcept
      : pool_(pool), data_(data), capacity_(capacity), mapped_(mapped) {}

  TBufferPool* pool_ = nullptr;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false; // from mmap (large) rather than operator new (small)
};

// Thread safe.
class TBufferPool {
public:
  static constexpr std::size_t kMinPooled = 256 * 1024; // smaller buffers come from the heap
  static constexpr std::size_t kMaxPooledBytes = 160u * 1024 * 1024; // unless told otherwise
  static constexpr std::size_t kMaxPooledBuffers = 16;

  explicit TBufferPool(std::chrono::milliseconds idleTime = std::chrono::seconds(2));
  // The capacity of a buffer with room for n bytes: large ones come in whole steps of
  // kMinPooled, so that a pooled buffer serves any request of its step.
  static std::size_t CapacityFor(std::size_t n) noexcept;
  // The most bytes kept for reuse; what is kept beyond a lowered bound is freed.
  void MaxPooledBytes(std::size_t bytes) noexcept;
  ~TBufferPool();
  TBufferPool(const TBufferPool&) = delete;
  TBufferPool& operator=(const TBufferPool&) = delete;

  // An empty buffer with room for at least n bytes: a pooled one that fits, or new memory.
  // Throws std::bad_alloc.
  TCollectionBuffer Acquire(std::size_t n);
  // Frees the pooled buffers that have lain unused for the idle while.  Cheap when called often:
  // it looks at most a few times a second.
  void TrimIdle() noexcept;
  // Frees every pooled buffer.
  void Clear() noexcept;
  std::size_t PooledBytes() const;

  // Without a pool: plain memory, freed with the buffer.
  static TCollectionBuffer AcquireUnpooled(std::size_t n);

private:
  friend class TCollectionBuffer;
  struct Entry {
    char* data;
    std::size_t capacity;
    std::chrono::steady_clock::time_point released;
  };
  static TCollectionBuffer allocate(TBufferPool* pool, std::size_t n);
  static void free(char* data, std::size_t capacity, bool mapped) noexcept;
  void release(char* data, std::size_t capacity, bool mapped) noexcept;

  const std::chrono::milliseconds idleTime_;
  std::atomic<std::int64_t> nextTrim_{0}; // steady clock ticks; TrimIdle looks no earlier
  mutable Mutex mutex_;                   // guards the pooled buffers: free_ and their bounds
  std::vector<Entry> free_ GUARDED_BY(mutex_);
  std::size_t pooledBytes_ GUARDED_BY(mutex_) = 0;
  std::size_t maxPooledBytes_ GUARDED_BY(mutex_) = kMaxPooledBytes;
};

} // namespace picserver
