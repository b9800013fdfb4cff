/*
 * Spawns the client with standard output on a pipe and standard error on a pipe or a pseudo
 * terminal, then drains both in one poll loop, so that neither can fill up and block the child
 * while the other is being read. Once both streams have ended or the deadline has passed, the
 * child is reaped and its wait status becomes a single number. The watcher runs on the calling
 * thread, inside that loop, so reading pauses until it returns.
 */
#include "run_client.h"

#include "base/unique_fd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace picclient::test {
namespace {

using picserver::UniqueFd;

// Close-on-exec keeps these descriptors out of the child; the copies that dup2 makes at 1 and 2
// lack the flag and stay open there.
void makePipe(UniqueFd& read, UniqueFd& write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  read.reset(fds[0]);
  write.reset(fds[1]);
}

} // namespace

Result RunClient(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                 bool ptyStderr, const std::function<void(const std::string& err)>& watchErr) {
  UniqueFd outRead, outWrite, errRead, errWrite;
  makePipe(outRead, outWrite);
  if (ptyStderr) {
    int controller = -1;
    int terminal = -1;
    if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    errRead.reset(controller);
    errWrite.reset(terminal);
    ::fcntl(errRead.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(errWrite.get(), F_SETFD, FD_CLOEXEC);
  } else {
    makePipe(errRead, errWrite);
  }

  std::vector<std::string> argStrings{PICCLIENT_PATH};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  // The pointers refer into argStrings, which must not change or go away before the spawn.
  std::vector<char*> argv;
  for (auto& a : argStrings) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, PICCLIENT_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("posix_spawn failed");
  }
  // While a write end stays open here, the reads below would never see the end of the stream.
  outWrite.reset();
  errWrite.reset();

  Result result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
    // The 100 ms limit lets a silent child still meet the deadline check.
    if (::poll(fds, 2, 100) <= 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        if (i == 1 && watchErr) {
          watchErr(result.err);
        }
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so the other stream is drained alone.
        fds[i].fd = -1; // end of stream (a pseudo terminal reports EIO once the program is gone)
      }
    }
  }
  if (fds[0].fd >= 0 || fds[1].fd >= 0) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "picclient ran for over a minute and was killed";
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal follows the shell's convention: SIGKILL, 9, gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  // A final newline adds no empty line, and duplicates stay: "b\na\nb\n" gives a, b, b.
  for (std::string line; std::getline(in, line);) {
    result.push_back(line);
  }
  std::sort(result.begin(), result.end());
  return result;
}

} // namespace picclient::test
