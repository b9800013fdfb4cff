/*
 * Turns stop signals into closed windows: a Qt notifier wakes the event loop when the signalfd has
 * something to read.
 */
#include "app/window/close_on_signals.h"

#include <QApplication>

#include <sys/signalfd.h>
#include <unistd.h>

namespace picserver {

TCloseOnSignals::TCloseOnSignals()
    : fd_(signalfd(-1, &signals_.Signals(), SFD_NONBLOCK | SFD_CLOEXEC)) {}

void TCloseOnSignals::Watch() {
  if (!fd_.valid() || notifier_) {
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [this] { closeWindows(); });
}

void TCloseOnSignals::closeWindows() {
  signalfd_siginfo info{};
  // Empties the non-blocking descriptor, or the notifier would fire again; several waiting signals
  // cause one close.
  while (read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  QApplication::closeAllWindows();
}

} // namespace picserver
