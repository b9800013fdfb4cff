// picserver: the window that switches the picture service on and off.
#include "app/window/application.h"

#include <QApplication>

#include <csignal>

int main(int /*argc*/, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // The program takes no arguments: Qt sees the program's name only.
  int argumentCount = 1;
  QApplication app(argumentCount, argv);
  return picserver::RunApplication();
}
