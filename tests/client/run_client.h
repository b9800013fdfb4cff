// Runs the real picclient program and collects what it writes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace picclient::test {

struct Result {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs picclient with `args` in the folder `cwd`.  With `ptyStderr`, its standard error is a
// pseudo terminal, and `err` holds what reached the terminal.  `watchErr`, when given, is called
// with everything on standard error so far each time more of it arrives, while the program runs.
// Bounded: a run that lasts over a minute is killed and fails the test.
Result RunClient(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                 bool ptyStderr = false,
                 const std::function<void(const std::string& err)>& watchErr = {});

// The lines of a program's output, sorted (for a listing whose order is not the point).
std::vector<std::string> SortedLines(const std::string& text);

} // namespace picclient::test
