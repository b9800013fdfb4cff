// Helper of tools/start.sh: ends with exit code 0 when the window program finds a display to open
// its window on (or the user chose a Qt platform with QT_QPA_PLATFORM), 1 when it does not.
#include "app/window/display.h"

int main() {
  return picserver::DisplayReachable() ? 0 : 1;
}
