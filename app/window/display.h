// Whether the window program has a display to open its window on.  Qt ends the process with an
// abort when it finds no platform it can open, so the question is asked before the application
// object is made.
#pragma once

namespace picserver {

// The one line written to standard error when there is no display; the program then ends with
// exit code 1.
inline constexpr char kNoDisplayText[] =
    "picserver: no display to open the window on; the window needs a graphical session (X11 or "
    "Wayland). On a machine without one, run the headless program picserverd instead.\n";

// True when the user chose a Qt platform (QT_QPA_PLATFORM is set and not empty: it is taken as
// it is), or when the X display named by DISPLAY accepts a connection, or when the Wayland
// socket named by WAYLAND_DISPLAY accepts one.  Every connection opened to find out is closed
// again before it returns.
bool DisplayReachable();

// True when QT_QPA_PLATFORM is set and not empty.
bool PlatformChosenByUser();

} // namespace picserver
