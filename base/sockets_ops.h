// The raw socket calls, on descriptors that someone else owns (Socket, a test's client).  Each
// resumes after signals and reports a failure as -1 (or an invalid descriptor) with errno set;
// none closes anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace picserver::sockets {

// A new IPv4 stream socket (close-on-exec), or -1.
int createTCP() noexcept;
int setReuseAddress(int fd) noexcept;
// Calls that wait for input (accept, recv) give up with EAGAIN after ms milliseconds.
int setReceiveTimeout(int fd, int ms) noexcept;
// ip empty: the IPv4 wildcard address.  EINVAL for an address that is not dotted IPv4.
int bindIPv4(int fd, const std::string& ip, std::uint16_t port) noexcept;
int listen(int fd, int backlog) noexcept;
// The bound local address as dotted text and port.
int localAddress(int fd, std::string& ip, std::uint16_t& port) noexcept;
// accept4 with close-on-exec; the accepted socket blocks.  -1 on failure (EAGAIN when the
// receive timeout has passed with no connection).  peerAddress, when given, receives the peer's
// IPv4 address in host byte order.
int accept(int fd, std::uint32_t* peerAddress = nullptr) noexcept;
void shutdownBoth(int fd) noexcept;
// 1 when readable (data, end of stream or error), 0 on timeout, -1 on failure.  timeoutMs < 0:
// no limit.
int waitReadable(int fd, int timeoutMs) noexcept;
ssize_t receive(int fd, void* buf, std::size_t len) noexcept;
// Never waits: -1 with EAGAIN when nothing is there yet.
ssize_t receiveNow(int fd, void* buf, std::size_t len) noexcept;
// Never raises SIGPIPE.
ssize_t send(int fd, const void* buf, std::size_t len) noexcept;
// Like send, but never waits: -1 with EAGAIN when the socket takes nothing now.
ssize_t sendNow(int fd, const void* buf, std::size_t len) noexcept;
// 1 when writable (room to send, or the sending direction shut down, or an error), 0 on timeout,
// -1 on failure.  timeoutMs < 0: no limit.
int waitWritable(int fd, int timeoutMs) noexcept;
// Ends the connection with a reset instead of the end of the stream: the peer's next receive
// fails, and bytes not yet sent are dropped.  The descriptor stays allocated.
int abortConnection(int fd) noexcept;
// The peer's IPv4 address in host byte order.
int peerAddress(int fd, std::uint32_t& address) noexcept;

} // namespace picserver::sockets
