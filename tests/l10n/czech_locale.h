// The locale cs_CZ.UTF-8 for the programs a test starts: the system's when it has one, else made
// with localedef, into the system's locales when the test may write them, else into a temporary
// folder that LOCPATH then names for the programs.
#pragma once

#include "test_support.h"

#include <memory>
#include <string>
#include <vector>

namespace picserver::test {

class CzechLocale {
public:
  // The one of this process, looked for (and made) at the first call.
  static const CzechLocale& Get();

  bool available() const { return problem_.empty(); }
  // Why there is none.
  const std::string& problem() const { return problem_; }
  // What a program's environment needs for the locale: LOCPATH when it was made for the test.
  std::vector<std::string> environment() const;

private:
  CzechLocale();
  std::string problem_;
  std::unique_ptr<TempDir> folder_; // the locale made here, when it was
};

} // namespace picserver::test
