// What the tests read about their own process: descriptors, threads and whether they sleep,
// resident memory, CPU time, and whether a sanitizer slows it down.
#pragma once

#include "base/sanitizers.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace picserver::test {

using picserver::kUnderSanitizer;

// Entries of a /proc/self folder (the folder's own descriptor counts in /proc/self/fd).
inline std::size_t countEntries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++n;
  }
  return n;
}
inline std::size_t openDescriptors() {
  return countEntries("/proc/self/fd");
}
inline std::size_t threadCount() {
  return countEntries("/proc/self/task");
}

// The calling thread's id in the kernel: what asleep() takes.
inline pid_t threadId() {
  return ::gettid();
}

// The state letter of a thread's stat file (/proc/PID/task/TID/stat); 0 when it cannot be read.
inline char taskState(const std::filesystem::path& stat) {
  // "TID (NAME) STATE ...": the name may hold spaces and parentheses, the state follows the last
  // parenthesis.
  std::ifstream in(stat);
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '\0';
}

// True when a thread of this process sleeps in the kernel until something wakes it: it waits in a
// blocking read, send, poll or accept, for a lock or a condition, in a join or a sleep.  False
// while it runs, is ready to run, or is gone.  A thread that a test has seen run up to a blocking
// call and now finds asleep has reached that call.
inline bool asleep(pid_t thread) {
  return taskState("/proc/self/task/" + std::to_string(thread) + "/stat") == 'S';
}

// True when every thread of this process but the calling one sleeps (see asleep): whatever the
// others were doing, they have got as far as it takes them.
inline bool everyOtherThreadAsleep() {
  const pid_t self = threadId();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t thread = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    if (thread != self && !asleep(thread) &&
        std::filesystem::exists(entry.path())) { // one that has just ended counts as asleep
      return false;
    }
  }
  return true;
}

// A value of /proc/PID/status in bytes ("VmRSS:" resident now, "VmHWM:" the peak so far); 0 when
// the process is gone.
inline std::int64_t statusBytes(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  while (status >> name) {
    if (name == key) {
      std::int64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

// True when every thread of the process sleeps (see asleep): none of them has anything to do.
inline bool everyThreadAsleep(pid_t pid) {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const char state = taskState(entry.path() / "stat");
    if (state != 'S' && state != '\0') { // a thread that has just ended counts as asleep
      return false;
    }
  }
  return !ec;
}

inline std::int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// The most resident memory the process has had since it started or since the last
// resetPeakResident().
inline std::int64_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      std::int64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}
// Lets the peak start again from what is resident now; false when the system does not allow it.
inline bool resetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// CPU time of every thread of the process so far.
inline std::chrono::nanoseconds processCpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Sets one soft limit and puts the old one back when it goes out of scope.
class SoftLimit {
public:
  SoftLimit(int resource, rlim_t soft) : resource_(resource) {
    ::getrlimit(resource_, &saved_);
    rlimit changed = saved_;
    changed.rlim_cur = soft;
    ok_ = ::setrlimit(resource_, &changed) == 0;
  }
  ~SoftLimit() { ::setrlimit(resource_, &saved_); }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;
  bool ok() const { return ok_; }
  rlim_t hard() const { return saved_.rlim_max; }

private:
  int resource_;
  rlimit saved_{};
  bool ok_ = false;
};

inline rlim_t hardLimit(int resource) {
  rlimit l{};
  ::getrlimit(resource, &l);
  return l.rlim_max;
}

} // namespace picserver::test
