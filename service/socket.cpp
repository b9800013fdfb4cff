/*
 * Owns one IPv4 TCP descriptor and closes it on destruction or when another socket is moved in.
 * Failures come back as the system's own result, with the reason in errno. The poll, receive and
 * send calls repeat after EINTR, so their callers do not see a signal as a failure.
 */
#include "service/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace picserver {

Socket& Socket::operator=(Socket&& other) noexcept {
  // Moving a socket onto itself would otherwise close its descriptor and leave -1.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

Socket::~Socket() {
  close();
}

Socket Socket::createTCP() noexcept {
  return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

int Socket::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::close() noexcept {
  if (fd_ >= 0) {
    // The descriptor is gone after close() even when it reports EINTR: never retry.
    ::close(fd_);
    fd_ = -1;
  }
}

int Socket::setReuseAddress() noexcept {
  int one = 1;
  return ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int Socket::setReceiveTimeout(int ms) noexcept {
  // 1500 ms becomes 1 s and 500000 µs; 0 means receives wait without limit.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int Socket::bindIPv4(const std::string& ip, std::uint16_t port) noexcept {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (ip.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    // inet_pton returns 0 for malformed text without setting errno.
    errno = EINVAL;
    return -1;
  }
  return ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

int Socket::listen(int backlog) noexcept {
  return ::listen(fd_, backlog);
}

int Socket::localAddress(std::string& ip, std::uint16_t& port) const noexcept {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(addr.sin_port);
  return 0;
}

Socket Socket::accept() noexcept {
  // A failed accept, EINTR included, yields a Socket holding -1.
  return Socket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

void Socket::shutdownBoth() noexcept {
  ::shutdown(fd_, SHUT_RDWR);
}

int Socket::waitReadable(int timeoutMs) const noexcept {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n >= 0 || errno != EINTR) {
      // Hangup and error conditions also give 1, so a receive must follow to tell them from data;
      // 0 is a timeout.
      return n > 0 ? 1 : n;
    }
  }
}

ssize_t Socket::receive(void* buf, std::size_t len) noexcept {
  for (;;) {
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

ssize_t Socket::receiveNow(void* buf, std::size_t len) noexcept {
  for (;;) {
    // With nothing queued this gives -1 and EAGAIN, while 0 means the peer has finished sending.
    ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

ssize_t Socket::send(const void* buf, std::size_t len) noexcept {
  for (;;) {
    // A closed peer gives EPIPE instead of SIGPIPE; fewer than len bytes may be taken.
    ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

} // namespace picserver
