/*
 * Forwards each socket operation to its counterpart in sockets, passing the descriptor that this
 * object holds. Results go back as they come, except in peerAddress, which folds failure into its
 * value.
 */
#include "base/socket.h"

#include "base/sockets_ops.h"

namespace picserver {

// The new descriptor goes straight into a UniqueFd, so it has an owner from the start. Failure is
// not reported separately: the caller has to examine the returned Socket.
Socket Socket::createTCP() noexcept {
  return Socket(UniqueFd(sockets::createTCP()));
}

int Socket::setReuseAddress() noexcept {
  return sockets::setReuseAddress(fd());
}

int Socket::setReceiveTimeout(int ms) noexcept {
  return sockets::setReceiveTimeout(fd(), ms);
}

int Socket::bindIPv4(const std::string& ip, std::uint16_t port) noexcept {
  return sockets::bindIPv4(fd(), ip, port);
}

int Socket::listen(int backlog) noexcept {
  return sockets::listen(fd(), backlog);
}

int Socket::localAddress(std::string& ip, std::uint16_t& port) const noexcept {
  return sockets::localAddress(fd(), ip, port);
}

// The accepted connection becomes a Socket of its own, and this one keeps its descriptor.
Socket Socket::accept(std::uint32_t* peerAddress) noexcept {
  return Socket(UniqueFd(sockets::accept(fd(), peerAddress)));
}

void Socket::shutdownBoth() noexcept {
  sockets::shutdownBoth(fd());
}

int Socket::waitReadable(int timeoutMs) const noexcept {
  return sockets::waitReadable(fd(), timeoutMs);
}

ssize_t Socket::receive(void* buf, std::size_t len) noexcept {
  return sockets::receive(fd(), buf, len);
}

ssize_t Socket::receiveNow(void* buf, std::size_t len) noexcept {
  return sockets::receiveNow(fd(), buf, len);
}

ssize_t Socket::send(const void* buf, std::size_t len) noexcept {
  return sockets::send(fd(), buf, len);
}

ssize_t Socket::sendNow(const void* buf, std::size_t len) noexcept {
  return sockets::sendNow(fd(), buf, len);
}

int Socket::waitWritable(int timeoutMs) const noexcept {
  return sockets::waitWritable(fd(), timeoutMs);
}

void Socket::abortConnection() noexcept {
  sockets::abortConnection(fd());
}

// Returns 0 when the lookup fails, so a caller cannot tell that from the address 0.0.0.0.
std::uint32_t Socket::peerAddress() const noexcept {
  std::uint32_t address = 0;
  return sockets::peerAddress(fd(), address) == 0 ? address : 0;
}

} // namespace picserver
