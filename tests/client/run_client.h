// Runs the real picclient program and collects what it writes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace picclient::test {

struct Result {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs picclient with `args` in the folder `cwd`.  With `ptyStderr`, its standard error is a
// pseudo terminal, and `err` holds what reached the terminal.  Bounded: a run that lasts over a
// minute is killed and fails the test.
Result RunClient(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                 bool ptyStderr = false);

} // namespace picclient::test
