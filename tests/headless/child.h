// Running picserverd as its users do: a started program with its arguments, a working folder,
// added environment variables, and its standard output and error caught in files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace picserver::test {

struct ChildSetup {
  std::vector<std::string> args;        // after the program's name
  std::filesystem::path workingFolder;  // empty: the test's own
  std::vector<std::string> environment; // "NAME=value", added to the test's own
};

// Killed and reaped if still running when the object goes.
class Child {
public:
  // outputDir receives the files "stdout" and "stderr"; it is created when missing.  args follow
  // the program's name; workingFolder empty: the test's own; environment: "NAME=value" entries
  // added to the test's own.
  Child(const std::filesystem::path& program, const std::filesystem::path& outputDir,
        std::vector<std::string> args = {}, const std::filesystem::path& workingFolder = {},
        std::vector<std::string> environment = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0 || exitCode_ >= 0; }
  // The process while it runs; -1 once it has ended and been waited for.
  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit code (128 + the signal's number after a signal), or -1 when it has not ended within
  // the wait.
  int wait(std::chrono::milliseconds timeout);
  std::string out() const;
  std::string err() const;

private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
  std::filesystem::path out_, err_;
};

// A TCP port that was free a moment ago on every IPv4 address, picked at random below the range
// of local ports the system hands out, so that no other socket takes it meanwhile.
std::uint16_t freePort();

// True when something accepts a connection on 127.0.0.1:port.
bool accepts(std::uint16_t port);

// The IPv4 addresses (dotted) that listen on a TCP port, read from /proc/net/tcp.
std::vector<std::string> listeningAddresses(std::uint16_t port);

// The backlog that the IPv4 TCP socket listening on port was granted (the Send-Q column of
// `ss -ltn`), asked of the kernel through sock_diag; nullopt when nothing listens there.
std::optional<int> listenBacklog(std::uint16_t port);

// The connections that wait in the accept queue of the IPv4 TCP socket listening on port, made
// but not yet taken by the program (the Recv-Q column of `ss -ltn`); nullopt when nothing listens
// there.
std::optional<int> notYetAccepted(std::uint16_t port);

} // namespace picserver::test
