#include "czech_locale.h"

#include "child.h"

#include <chrono>
#include <clocale>
#include <filesystem>
#include <locale.h>
#include <unistd.h>

namespace picserver::test {
namespace {

constexpr const char* kName = "cs_CZ.UTF-8";
constexpr const char* kLocaledef = "/usr/bin/localedef";

// Whether the locale can be set, with LOCPATH as it is now.
bool usable() {
  const locale_t locale = ::newlocale(LC_ALL_MASK, kName, nullptr);
  if (locale == nullptr) {
    return false;
  }
  ::freelocale(locale);
  return true;
}

// Runs localedef for the Czech locale into `target` (a locale name: the system's locales; a path:
// a folder of its own); its exit code, -1 when it did not end within the wait.
int localedef(const std::string& target, const std::filesystem::path& log) {
  Child child(kLocaledef, log, {"-i", "cs_CZ", "-f", "UTF-8", target});
  return child.wait(std::chrono::minutes(2));
}

} // namespace

const CzechLocale& CzechLocale::Get() {
  static const CzechLocale locale;
  return locale;
}

CzechLocale::CzechLocale() {
  ::unsetenv("LOCPATH"); // the system's locales first
  if (usable()) {
    return;
  }
  if (!std::filesystem::exists(kLocaledef)) {
    problem_ = std::string(kLocaledef) + " is missing (package libc-bin)";
    return;
  }
  if (!std::filesystem::exists("/usr/share/i18n/locales/cs_CZ")) {
    problem_ = "the locale's source /usr/share/i18n/locales/cs_CZ is missing (package locales)";
    return;
  }
  folder_ = std::make_unique<TempDir>();
  // Into the system's locales, where every later run finds it, when this user may write them;
  // else into a folder of the test's own.  (localedef may end with 1 after mere warnings: what
  // counts is whether the locale can be set afterwards.)
  if (::access("/usr/lib/locale", W_OK) == 0) {
    localedef(kName, folder_->path() / "system");
    if (usable()) {
      folder_.reset();
      return;
    }
  }
  const std::filesystem::path made = folder_->path() / "locales";
  std::filesystem::create_directories(made);
  const int code = localedef((made / kName).string(), folder_->path() / "own");
  ::setenv("LOCPATH", made.c_str(), 1);
  if (!usable()) {
    problem_ = "localedef could not make it (exit code " + std::to_string(code) + ")";
    ::unsetenv("LOCPATH");
  }
}

std::vector<std::string> CzechLocale::environment() const {
  if (!folder_ || !available()) {
    return {};
  }
  return {"LOCPATH=" + (folder_->path() / "locales").string()};
}

} // namespace picserver::test
