// SIGINT and SIGTERM end the window program the way closing its window does.
#pragma once

#include "base/stop_signals.h"
#include "base/unique_fd.h"

#include <QSocketNotifier>

#include <memory>

namespace picserver {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread started afterwards, and
// reads them from a signalfd on the UI thread: each closes every top-level window as if the user
// had closed it, so the program ends as after its window is closed (the service switched off,
// exit code 0).  Make it in main() before the application object, then call Watch() once the
// application object exists.  Not thread safe; UI thread only.
class TCloseOnSignals {
public:
  TCloseOnSignals();
  TCloseOnSignals(const TCloseOnSignals&) = delete;
  TCloseOnSignals& operator=(const TCloseOnSignals&) = delete;

  void Watch();

private:
  void closeWindows();

  const TStopSignals signals_;
  UniqueFd fd_; // the signalfd; none when it could not be made (the signals then stay pending)
  // Declared last: goes before the descriptor it watches.
  std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace picserver
