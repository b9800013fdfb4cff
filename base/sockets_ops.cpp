/*
 * Plain functions over the system's socket calls, working on a descriptor that the caller keeps
 * and closes. Waiting, receiving and sending share one loop that repeats a call cut short by a
 * signal, so their callers see only results and real failures. Addresses and ports are in host
 * byte order at this interface and are swapped just around the system calls.
 */
#include "base/sockets_ops.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace picserver::sockets {
namespace {

// Calls f until it reports something other than an interruption by a signal.
template <class F> auto resumingAfterSignals(F f) {
  // errno has a meaning only after a negative result, so n is tested first; 0 (end of stream, or a
  // poll that timed out) is returned as it is.
  for (;;) {
    auto n = f();
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

} // namespace

int createTCP() noexcept {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int setReuseAddress(int fd) noexcept {
  int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int setReceiveTimeout(int fd, int ms) noexcept {
  // tv_usec has to stay below one million, hence the split: 1500 ms becomes 1 s and 500000 µs.
  // With 0 ms the kernel sets no timeout at all.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int bindIPv4(int fd, const std::string& ip, std::uint16_t port) noexcept {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (ip.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    // inet_pton returns 0 for malformed text without setting errno, so it is set here for the
    // caller to read.
    errno = EINVAL;
    return -1;
  }
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

int listen(int fd, int backlog) noexcept {
  return ::listen(fd, backlog);
}

int localAddress(int fd, std::string& ip, std::uint16_t& port) noexcept {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // After a bind to port 0 this tells which port the kernel picked. On failure ip and port keep
  // their old values.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(addr.sin_port);
  return 0;
}

int accept(int fd, std::uint32_t* peerAddress) noexcept {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Setting close-on-exec within the call leaves no moment in which another thread's fork and exec
  // could inherit the new descriptor.
  const int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  if (accepted >= 0 && peerAddress != nullptr) {
    *peerAddress = ntohl(addr.sin_addr.s_addr);
  }
  return accepted;
}

void shutdownBoth(int fd) noexcept {
  ::shutdown(fd, SHUT_RDWR);
}

int waitReadable(int fd, int timeoutMs) noexcept {
  pollfd p{fd, POLLIN, 0};
  const int n = resumingAfterSignals([&] { return ::poll(&p, 1, timeoutMs); });
  // poll reports errors and hang-ups without being asked, so 1 can also mean a broken connection;
  // the next receive tells which.
  return n > 0 ? 1 : n;
}

ssize_t receive(int fd, void* buf, std::size_t len) noexcept {
  return resumingAfterSignals([&] { return ::recv(fd, buf, len, 0); });
}

ssize_t receiveNow(int fd, void* buf, std::size_t len) noexcept {
  return resumingAfterSignals([&] { return ::recv(fd, buf, len, MSG_DONTWAIT); });
}

ssize_t send(int fd, const void* buf, std::size_t len) noexcept {
  // With MSG_NOSIGNAL a closed connection shows as EPIPE. Fewer than len bytes may be taken, and
  // sending the rest is up to the caller.
  return resumingAfterSignals([&] { return ::send(fd, buf, len, MSG_NOSIGNAL); });
}

ssize_t sendNow(int fd, const void* buf, std::size_t len) noexcept {
  return resumingAfterSignals([&] { return ::send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

int waitWritable(int fd, int timeoutMs) noexcept {
  pollfd p{fd, POLLOUT, 0};
  const int n = resumingAfterSignals([&] { return ::poll(&p, 1, timeoutMs); });
  return n > 0 ? 1 : n;
}

int abortConnection(int fd) noexcept {
  // Dissolving the association of a connected TCP socket (connect to AF_UNSPEC) sends a reset,
  // as a close with a zero linger time would, without giving the descriptor up.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  return ::connect(fd, &unspecified, sizeof unspecified);
}

int peerAddress(int fd, std::uint32_t& address) noexcept {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  // Written only on success; a socket without a peer leaves address as it was.
  address = ntohl(addr.sin_addr.s_addr);
  return 0;
}

} // namespace picserver::sockets
