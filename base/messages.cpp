/*
 * Formats in two passes, measuring first and then writing; a failed or empty result gives an empty
 * string.
 */
#include "base/messages.h"

#include <cstdarg>
#include <cstdio>

namespace picserver {

std::string Format(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  // The measuring pass uses up args, so writing needs this copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.pop_back();
  }
  va_end(again);
  return text;
}

} // namespace picserver
