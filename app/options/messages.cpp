#include "app/options/messages.h"

#include <cerrno>
#include <clocale>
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

} // namespace picserver::options
