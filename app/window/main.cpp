// picserver: the window that switches the picture service on and off.
#include "app/window/application.h"
#include "app/window/close_on_signals.h"
#include "app/window/display.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// The handler that was in place before the one below.
QtMessageHandler previousHandler = nullptr;

// In place while the application object is made when Qt picks the platform itself: a fatal
// message there means that no platform could be opened after all (a Wayland socket that answers
// while Qt has no Wayland plugin, for one).  Ends the program with the no-display line instead of
// Qt's abort.
void noDisplayOnFatal(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    std::fputs(picserver::kNoDisplayText, stderr);
    std::fflush(nullptr);
    _exit(1);
  }
  if (previousHandler != nullptr) {
    previousHandler(type, context, text);
  }
}

} // namespace

int main(int /*argc*/, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!picserver::DisplayReachable()) {
    std::fputs(picserver::kNoDisplayText, stderr);
    return 1;
  }
  picserver::TCloseOnSignals closeOnSignals;

  const bool guardStart = !picserver::PlatformChosenByUser();
  if (guardStart) {
    previousHandler = qInstallMessageHandler(noDisplayOnFatal);
  }
  // The program takes no arguments: Qt sees the program's name only.
  int argumentCount = 1;
  QApplication app(argumentCount, argv);
  if (guardStart) {
    qInstallMessageHandler(previousHandler);
  }

  closeOnSignals.Watch();
  return picserver::RunApplication();
}
