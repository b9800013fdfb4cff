// The program from start to end, apart from making the application object.
#pragma once

#include "app/window/form1.h"

#include <functional>

namespace picserver {

// Makes and shows the window, runs the event loop until the window is closed, then ends the
// service.  Returns the exit code: 0 after a normal end, 1 when the window cannot be made (after
// the "Application Error" box has been dismissed).  When the service's switch-off at the end
// does not see its workers end within its wait, the process ends at once with code 0.
// prepare, when given, adjusts the window before it is shown.
int RunApplication(const std::function<void(TForm1&)>& prepare = {});

} // namespace picserver
