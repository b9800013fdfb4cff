/*
 * Tests whether a name stays inside its folder.
 */
#include "app/client/file_names.h"

namespace picclient {

bool IsSafeFileName(std::string_view name) {
  // The explicit length 2 keeps the NUL in the searched set.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

} // namespace picclient
