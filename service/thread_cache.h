// Threads for the server's workers, kept for reuse: a thread whose job has returned parks, and
// the next job runs on a parked thread instead of a new one.  The cache never limits: when no
// thread is parked a new one is made at once.  A parked thread ends after an idle while, and
// every parked thread ends at EndParked and with the cache.
#pragma once

#include "base/mutex.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <pthread.h>
#include <vector>

namespace picserver {

class TWorkerThreadCache {
public:
  using Job = void (*)(void* arg) noexcept;
  // Starts a thread, as pthread_create does.
  using ThreadStart = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

  // stackSize: of every thread made; idleTime: how long a parked thread waits for a job;
  // startThread: what starts a thread (tests give one that can fail).
  TWorkerThreadCache(std::size_t stackSize, std::chrono::milliseconds idleTime,
                     ThreadStart startThread = &pthread_create);
  // Ends the parked threads and waits until every thread, running or parked, has ended.
  ~TWorkerThreadCache();
  TWorkerThreadCache(const TWorkerThreadCache&) = delete;
  TWorkerThreadCache& operator=(const TWorkerThreadCache&) = delete;

  // Thread safe.  Runs job(arg) on a parked thread, or on a new one when none is parked.  Returns
  // false, without running it, when no thread can be made.
  bool Run(Job job, void* arg) noexcept;
  // Thread safe.  Ends every parked thread; threads that are running a job end when it returns,
  // until the next Run.  Waits up to `wait` for all threads of the cache to have ended.
  void EndParked(std::chrono::milliseconds wait) noexcept;

  // Thread safe.
  std::size_t ParkedCount() const;
  std::size_t ThreadCount() const;
  std::chrono::milliseconds IdleTime() const;
  void IdleTime(std::chrono::milliseconds idleTime);

private:
  // One thread's mailbox; lives on that thread's stack.  Guarded by the cache's mutex_ while the
  // thread is parked (the analysis cannot name another object's mutex: the rule is checked by
  // hand).
  struct Slot {
    std::condition_variable wake;
    Job job = nullptr;
    void* arg = nullptr;
    bool end = false;
  };
  struct Start;
  static void* threadMain(void* start) noexcept;
  // Wakes every parked thread to end, and lets no finished one park until the next Run.
  void endParked() noexcept REQUIRES(mutex_);
  void serve(Slot& slot) noexcept;

  const std::size_t stackSize_;
  const ThreadStart startThread_;
  mutable Mutex mutex_; // guards everything below, and every Slot of a parked thread
  std::condition_variable ended_;
  std::chrono::milliseconds idleTime_ GUARDED_BY(mutex_);
  // Last parked at the back: it is taken first, its stack is warm.
  std::vector<Slot*> parked_ GUARDED_BY(mutex_);
  std::size_t threads_ GUARDED_BY(mutex_) = 0; // threads made and not yet ended
  // false from EndParked to the next Run: finished threads end.
  bool parking_ GUARDED_BY(mutex_) = true;
};

} // namespace picserver
