// Which picture names may become files.  The names' wire and local forms are the protocol
// library's (client/names.h).
#pragma once

#include <string_view>

namespace picclient {

// True when the name can be written as a file inside a folder without leaving it: not empty, not
// "." or "..", and without "/" or NUL.
bool IsSafeFileName(std::string_view name);

} // namespace picclient
