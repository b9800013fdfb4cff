// The socket layer: a move-only owner of one socket descriptor and the few calls the server and
// its connections make on it.  Calls report failures as errno values; the layers above turn them
// into failure kinds.  The calls themselves are in sockets_ops.h; the descriptor's owner is a
// UniqueFd.
#pragma once

#include "base/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>

namespace picserver {

// RAII handle for a socket descriptor: closes it exactly once, in the destructor.
class Socket {
public:
  Socket() = default;
  explicit Socket(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  // A new IPv4 stream socket (close-on-exec).  Returns an invalid Socket and sets errno on failure.
  static Socket createTCP() noexcept;

  bool valid() const noexcept { return fd_.valid(); }
  int fd() const noexcept { return fd_.get(); }
  int release() noexcept { return fd_.release(); }
  void close() noexcept { fd_.reset(); }

  // Each returns 0 or -1 with errno set.
  int setReuseAddress() noexcept;
  // Calls that wait for input (accept, recv) give up with EAGAIN after ms milliseconds.
  int setReceiveTimeout(int ms) noexcept;
  // ip empty: the IPv4 wildcard address.  EINVAL for an address that is not dotted IPv4.
  int bindIPv4(const std::string& ip, std::uint16_t port) noexcept;
  int listen(int backlog) noexcept;
  // The bound local address as dotted text and port.
  int localAddress(std::string& ip, std::uint16_t& port) const noexcept;

  // accept4 with close-on-exec; the accepted socket blocks.  Invalid Socket + errno on failure
  // (EAGAIN when the receive timeout has passed with no connection).  peerAddress, when given,
  // receives the peer's IPv4 address in host byte order.
  Socket accept(std::uint32_t* peerAddress = nullptr) noexcept;

  // Shuts both directions: the peer gets the end of stream after what was sent, and a call blocked
  // on this socket in another thread returns at once.  The descriptor stays allocated.
  void shutdownBoth() noexcept;

  // Waits until the socket is readable (data, end of stream or error).  timeoutMs < 0: no limit.
  // Returns 1 when readable, 0 on timeout, -1 with errno on failure; resumes after signals.
  int waitReadable(int timeoutMs) const noexcept;
  // recv/send that resume after signals; send never raises SIGPIPE.
  ssize_t receive(void* buf, std::size_t len) noexcept;
  // Like receive, but never waits: -1 with EAGAIN when nothing is there yet.
  ssize_t receiveNow(void* buf, std::size_t len) noexcept;
  ssize_t send(const void* buf, std::size_t len) noexcept;
  // Like send, but never waits: -1 with EAGAIN when the socket takes nothing now.
  ssize_t sendNow(const void* buf, std::size_t len) noexcept;
  // Waits until the socket takes bytes again (or its sending direction is shut down, or it
  // failed).  timeoutMs < 0: no limit.  Returns 1 when writable, 0 on timeout, -1 with errno on
  // failure; resumes after signals.
  int waitWritable(int timeoutMs) const noexcept;
  // Ends the connection with a reset: the peer sees a failure, never the end of the stream, and
  // bytes not yet sent are dropped.  The descriptor stays allocated.
  void abortConnection() noexcept;
  // The peer's IPv4 address in host byte order; 0 when there is none.
  std::uint32_t peerAddress() const noexcept;

private:
  UniqueFd fd_;
};

} // namespace picserver
