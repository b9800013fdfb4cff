#include "service/thread_cache.h"

#include <algorithm>
#include <memory>
#include <new>
#include <pthread.h>

namespace picserver {

struct TWorkerThreadCache::Start {
  TWorkerThreadCache* cache;
  Job job;
  void* arg;
};

TWorkerThreadCache::TWorkerThreadCache(std::size_t stackSize, std::chrono::milliseconds idleTime,
                                       ThreadStart startThread)
    : stackSize_(stackSize), startThread_(startThread), idleTime_(idleTime) {}

TWorkerThreadCache::~TWorkerThreadCache() {
  MutexLock lock(mutex_);
  endParked();
  // The threads use this object until they have counted themselves out.
  while (threads_ != 0) {
    lock.Wait(ended_);
  }
}

void TWorkerThreadCache::endParked() noexcept {
  parking_ = false;
  for (Slot* slot : parked_) {
    slot->end = true;
    slot->wake.notify_one();
  }
  parked_.clear();
}

bool TWorkerThreadCache::Run(Job job, void* arg) noexcept {
  {
    MutexLock lock(mutex_);
    parking_ = true;
    if (!parked_.empty()) {
      Slot* slot = parked_.back();
      parked_.pop_back();
      slot->job = job;
      slot->arg = arg;
      slot->wake.notify_one();
      return true;
    }
    ++threads_; // counted before it exists, so that the destructor waits for it
  }
  // Owned here until the new thread takes it over.
  std::unique_ptr<Start> start(new (std::nothrow) Start{this, job, arg});
  bool started = false;
  pthread_attr_t attr;
  if (start != nullptr && pthread_attr_init(&attr) == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stackSize_);
    pthread_t thread;
    started = startThread_(&thread, &attr, &TWorkerThreadCache::threadMain, start.get()) == 0;
    pthread_attr_destroy(&attr);
  }
  if (started) {
    start.release();
  } else {
    start.reset();
    MutexLock lock(mutex_);
    --threads_;
    ended_.notify_all();
  }
  return started;
}

void* TWorkerThreadCache::threadMain(void* arg) noexcept {
  const Start start = *std::unique_ptr<Start>(static_cast<Start*>(arg));
  Slot slot;
  slot.job = start.job;
  slot.arg = start.arg;
  start.cache->serve(slot);
  return nullptr;
}

void TWorkerThreadCache::serve(Slot& slot) noexcept {
  MutexLock lock(mutex_);
  for (;;) {
    Job job = slot.job;
    void* arg = slot.arg;
    slot.job = nullptr;
    lock.Unlock();
    job(arg);
    lock.Lock();
    if (!parking_) {
      break;
    }
    parked_.push_back(&slot);
    const auto deadline = std::chrono::steady_clock::now() + idleTime_;
    bool gotJob = true;
    while (slot.job == nullptr && !slot.end) {
      if (!lock.WaitUntil(slot.wake, deadline)) {
        gotJob = slot.job != nullptr || slot.end;
        break;
      }
    }
    if (!gotJob) { // idle for the whole while: leave the cache
      parked_.erase(std::find(parked_.begin(), parked_.end(), &slot));
      break;
    }
    if (slot.job == nullptr) { // told to end (and already taken off the parked list)
      break;
    }
  }
  --threads_;
  // Notified under the lock: the cache may be destroyed as soon as the lock is released, and
  // this thread touches nothing of it after that.
  ended_.notify_all();
}

void TWorkerThreadCache::EndParked(std::chrono::milliseconds wait) noexcept {
  MutexLock lock(mutex_);
  endParked();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (threads_ != 0 && lock.WaitUntil(ended_, deadline)) {
  }
}

std::size_t TWorkerThreadCache::ParkedCount() const {
  MutexLock lock(mutex_);
  return parked_.size();
}

std::size_t TWorkerThreadCache::ThreadCount() const {
  MutexLock lock(mutex_);
  return threads_;
}

std::chrono::milliseconds TWorkerThreadCache::IdleTime() const {
  MutexLock lock(mutex_);
  return idleTime_;
}

void TWorkerThreadCache::IdleTime(std::chrono::milliseconds idleTime) {
  MutexLock lock(mutex_);
  idleTime_ = idleTime;
}

} // namespace picserver
