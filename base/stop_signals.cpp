/*
 * Turns SIGINT and SIGTERM from interruptions into events that a thread collects by waiting, with
 * or without a time limit.
 */
#include "base/stop_signals.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>

namespace picserver {

TStopSignals::TStopSignals() noexcept {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  // Blocked signals stay pending until a wait takes them; unblocked, their default action would
  // end the process.
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int TStopSignals::Wait() const noexcept {
  int signal = 0;
  sigwait(&signals_, &signal);
  return signal;
}

int TStopSignals::WaitFor(std::chrono::milliseconds wait) const noexcept {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  // tv_nsec must stay below a billion: 1500 ms becomes 1 s and 500000000 ns.
  const timespec timeout{static_cast<time_t>(seconds.count()),
                         static_cast<long>((wait - seconds).count() * 1000000)};
  for (;;) {
    const int signal = sigtimedwait(&signals_, nullptr, &timeout);
    if (signal > 0) {
      return signal;
    }
    if (errno != EINTR) {
      return 0; // EAGAIN: the time is up
    }
  }
}

} // namespace picserver
