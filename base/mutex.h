// A mutex that clang's thread-safety analysis (-Wthread-safety) understands, and the locks that
// take it.  Fields name the mutex that guards them (GUARDED_BY), functions the mutex they need
// held (REQUIRES); clang then checks every access at compile time.  Other compilers see plain
// std::mutex code: the annotations expand to nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define PICSERVER_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PICSERVER_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PICSERVER_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PICSERVER_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PICSERVER_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PICSERVER_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) PICSERVER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PICSERVER_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PICSERVER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PICSERVER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) PICSERVER_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PICSERVER_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace picserver {

// std::mutex as a capability.  Lock it through MutexLock.
class CAPABILITY("mutex") Mutex {
public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope.  It may let the mutex go and take it again in between, and it
// waits on condition variables: a wait releases the mutex and holds it again when it returns, as
// the analysis assumes of a call that neither takes nor releases.
class SCOPED_CAPABILITY MutexLock {
public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // Waits for a notification (or a spurious wake-up): callers loop on their condition.
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  // Like Wait, but returns false once the deadline has passed.
  bool WaitUntil(std::condition_variable& cv, std::chrono::steady_clock::time_point deadline) {
    return cv.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

private:
  std::unique_lock<std::mutex> lock_;
};

} // namespace picserver
