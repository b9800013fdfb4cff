// The window's rules for texts: the application title, the error report's full stop, the
// start-up failure text and the decoding of the service's Windows-1250 bytes.
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>

namespace picserver {

// The title from an executable's path: its file name up to the first ".", every character
// after the first one lower-cased.  "/opt/MY.APP.EXE" gives "My".
QString ApplicationTitle(const QString& executablePath);

// The title of this program, worked out from the running executable.
QString ApplicationTitle();

// The error report's text: a "." is appended when the last byte's code is above that of ".".
std::string ErrorReportText(std::string text);

// The text of the box shown when the window cannot be made:
// "Exception <type> in module <module> at <address>.\n<message, ending in ".">\n".
QString ApplicationErrorText(const QString& typeName, const QString& module, std::uint32_t address,
                             const QString& message);

// Windows-1250 bytes as text.  The five byte values that the code page leaves unassigned stand
// for the control characters of the same number.
QString FromWindows1250(std::string_view bytes);

// The failure kind of an exception without its namespace, for the start-up failure text.
QString ExceptionTypeName(const std::exception& e);

} // namespace picserver
