/*
 * Blocks SIGINT and SIGTERM so that Wait can collect them; threads inherit the mask only if
 * started after the constructor runs.
 */
#include "service/stop_signals.h"

#include <pthread.h>

namespace picserver {

TStopSignals::TStopSignals() noexcept {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int TStopSignals::Wait() const noexcept {
  int signal = 0;
  sigwait(&signals_, &signal);
  return signal;
}

} // namespace picserver
