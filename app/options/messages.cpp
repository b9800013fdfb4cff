#include "app/options/messages.h"

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <system_error>

#ifndef PICSERVER_LOCALE_DIR
#define PICSERVER_LOCALE_DIR "/usr/share/locale"
#endif

namespace picserver::options {

std::string CatalogueFolder() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside = program.parent_path() / "locale";
    if (std::filesystem::is_directory(beside, ec)) {
      return beside.string();
    }
  }
  return PICSERVER_LOCALE_DIR;
}

void SetUpMessages() {
  std::setlocale(LC_ALL, "");
  // Numbers are read and written the C way in every language: a decimal comma would make
  // "--timeout 0.5" unreadable and put commas into the numbers of texts that machines read.
  std::setlocale(LC_NUMERIC, "C");
  const std::string folder = CatalogueFolder();
  ::bindtextdomain(kTextDomain, folder.c_str());
  ::textdomain(kTextDomain);
}

std::string Format(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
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

} // namespace picserver::options
