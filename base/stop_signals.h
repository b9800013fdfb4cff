// The signals that end a program without a window: SIGINT and SIGTERM.
#pragma once

#include <chrono>
#include <csignal>

namespace picserver {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts afterwards,
// and ignores SIGPIPE.  Make it in main() before the first thread starts.
class TStopSignals {
public:
  TStopSignals() noexcept;
  // Waits until one of the two arrives; returns its number.
  int Wait() const noexcept;
  // Waits at most `wait` for one of them; returns its number, or 0 when none came.
  int WaitFor(std::chrono::milliseconds wait) const noexcept;
  // The two signals, for a program that reads them another way (a signalfd).
  const sigset_t& Signals() const noexcept { return signals_; }

private:
  sigset_t signals_;
};

} // namespace picserver
