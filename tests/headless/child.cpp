#include "child.h"

#include "base/socket.h"
#include "base/unique_fd.h"
#include "test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace picserver::test {
namespace {

// A file that is missing or cannot be opened gives an empty string, not an error.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

Child::Child(const std::filesystem::path& program, const std::filesystem::path& outputDir,
             std::vector<std::string> args, const std::filesystem::path& workingFolder,
             std::vector<std::string> environment)
    : out_(outputDir / "stdout"), err_(outputDir / "stderr") {
  // The spawn actions create the two files but not their folder, so it must exist first.
  std::filesystem::create_directories(outputDir);
  // Inserted before any pointer is taken: argv points into these strings, and a later insert could
  // move them.
  args.insert(args.begin(), program.string());
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The added entries come before the inherited ones, so a lookup that stops at the first match,
  // as getenv does, finds the added value of a repeated name.
  for (std::string& e : environment) {
    envp.push_back(e.data());
  }
  for (char** e = environ; *e != nullptr; ++e) {
    envp.push_back(*e);
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Actions run in order, so relative output paths are opened from the test's folder, while a
  // relative program path is looked up after the change of folder.
  if (!workingFolder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  }
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  // The check matters beyond a failed start: kill() with -1 would signal every process the test
  // may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::signal(int sig) const {
  if (pid_ > 0) {
    ::kill(pid_, sig);
  }
}

int Child::wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the number may go to another process, so it is forgotten here. A later wait()
      // skips the loop and returns the kept exit code.
      pid_ = -1;
      // A child ended by SIGKILL (9) gives 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exitCode_;
}

// While the child runs, this is what it has written so far.
std::string Child::out() const {
  return readFile(out_);
}
std::string Child::err() const {
  return readFile(err_);
}

std::uint16_t freePort() {
  // Below the range the system takes local ports from (for port 0 and for every outgoing
  // connection): other tests' listeners and clients, thousands at a time, never take one of
  // these between this pick and the program's own bind.
  unsigned ephemeralLow = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  const unsigned low = 10000;
  const unsigned high = std::max(low + 1000, std::min(ephemeralLow, 65536u));
  thread_local std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<unsigned> any(low, high - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(any(pick));
    // Free as the service binds it: the wildcard address, with SO_REUSEADDR.
    Socket probe = Socket::createTCP();
    if (probe.valid() && probe.setReuseAddress() == 0 && probe.bindIPv4("", port) == 0) {
      return port;
    }
  }
  throw std::runtime_error("no free port below the system's local port range");
}

bool accepts(std::uint16_t port) {
  try {
    Client probe(port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> listeningAddresses(std::uint16_t port) {
  // "  sl  local_address rem_address   st ...": the local address as the hex of the 32-bit value
  // in host order, a colon, the port in hex; state 0A is LISTEN.
  std::ifstream table("/proc/net/tcp");
  std::vector<std::string> addresses;
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    // Port 5050 stands in the table as 13BA.
    if (state != "0A" || colon == std::string::npos ||
        std::stoul(local.substr(colon + 1), nullptr, 16) != port) {
      continue;
    }
    in_addr addr{};
    addr.s_addr = static_cast<in_addr_t>(std::stoul(local.substr(0, colon), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    addresses.emplace_back(text);
  }
  return addresses;
}

namespace {

// What sock_diag tells of the IPv4 TCP socket listening on a port.
struct ListenQueues {
  int waiting; // connections in the accept queue
  int backlog; // the backlog it was granted
};

std::optional<ListenQueues> listenQueues(std::uint16_t port) {
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) {
    return std::nullopt;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } dump{};
  dump.header.nlmsg_len = sizeof dump;
  dump.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  dump.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  dump.request.sdiag_family = AF_INET;
  dump.request.sdiag_protocol = IPPROTO_TCP;
  // A bit mask with one bit for each state: TCP_LISTEN is 10, so bit 10 alone leaves out connected
  // sockets.
  dump.request.idiag_states = 1U << TCP_LISTEN;
  if (::send(diag.get(), &dump, sizeof dump, 0) != static_cast<ssize_t>(sizeof dump)) {
    return std::nullopt;
  }
  // The answer comes in datagrams of netlink messages, one inet_diag_msg per socket, until
  // NLMSG_DONE.  For a listening socket idiag_rqueue holds the connections in its accept queue
  // and idiag_wqueue the backlog it was granted.
  std::optional<ListenQueues> queues;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t received = ::recv(diag.get(), buffer.data(), buffer.size(), 0);
    if (received <= 0) {
      return std::nullopt;
    }
    std::size_t offset = 0;
    const auto size = static_cast<std::size_t>(received);
    while (offset + sizeof(nlmsghdr) <= size) {
      nlmsghdr header{};
      std::memcpy(&header, buffer.data() + offset, sizeof header);
      // A length below the header's own size could also keep offset from moving, and the loop
      // would never end.
      if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > size) {
        return std::nullopt;
      }
      if (header.nlmsg_type == NLMSG_DONE) {
        return queues;
      }
      if (header.nlmsg_type == NLMSG_ERROR) {
        return std::nullopt;
      }
      if (header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        inet_diag_msg socket{};
        std::memcpy(&socket, buffer.data() + offset + NLMSG_HDRLEN, sizeof socket);
        // The port is in network order here, unlike in /proc/net/tcp. The dump goes on after a
        // match, so with several listeners on the port the last one reported counts.
        if (ntohs(socket.id.idiag_sport) == port) {
          queues = ListenQueues{static_cast<int>(socket.idiag_rqueue),
                                static_cast<int>(socket.idiag_wqueue)};
        }
      }
      // Messages start on 4-byte boundaries: one of 97 bytes is followed by the next at 100.
      offset += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
}

} // namespace

std::optional<int> listenBacklog(std::uint16_t port) {
  const auto queues = listenQueues(port);
  return queues ? std::optional<int>(queues->backlog) : std::nullopt;
}

std::optional<int> notYetAccepted(std::uint16_t port) {
  const auto queues = listenQueues(port);
  return queues ? std::optional<int>(queues->waiting) : std::nullopt;
}

} // namespace picserver::test
