#include "app/window/close_on_signals.h"

#include <QApplication>

#include <sys/signalfd.h>
#include <unistd.h>

namespace picserver {

TCloseOnSignals::TCloseOnSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  fd_ = signalfd(-1, &signals_, SFD_NONBLOCK | SFD_CLOEXEC);
}

TCloseOnSignals::~TCloseOnSignals() {
  notifier_.reset();
  if (fd_ >= 0) {
    close(fd_);
  }
}

void TCloseOnSignals::Watch() {
  if (fd_ < 0 || notifier_) {
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [this] { closeWindows(); });
}

void TCloseOnSignals::closeWindows() {
  signalfd_siginfo info{};
  while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  QApplication::closeAllWindows();
}

} // namespace picserver
