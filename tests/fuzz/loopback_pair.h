// A connected pair of stream sockets for the fuzz targets: the accepted end for the code under
// test, the other end for the fuzzer's peer.  Either TCP on 127.0.0.1, or a local socket pair
// where the number of connections a run makes would use up the ports (a server that closes first
// leaves its end in TIME_WAIT).
#pragma once

#include "base/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>

namespace picserver::fuzz {

struct LoopbackPair {
  Socket accepted;
  Socket peer;

  enum class Kind { Tcp, Local };

  // Aborts when no pair can be made: that is the machine's fault, not a finding.
  explicit LoopbackPair(Kind kind = Kind::Tcp) {
    if (kind == Kind::Local) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::abort();
      }
      accepted = Socket(UniqueFd(fds[0]));
      peer = Socket(UniqueFd(fds[1]));
      return;
    }
    static Socket listener = [] {
      Socket s = Socket::createTCP();
      if (s.bindIPv4("127.0.0.1", 0) != 0 || s.listen(16) != 0) {
        std::abort();
      }
      return s;
    }();
    static const std::uint16_t port = [] {
      std::string ip;
      std::uint16_t p = 0;
      listener.localAddress(ip, p);
      return p;
    }();
    peer = Socket::createTCP();
    // Small chunks go out at once instead of waiting for the delayed acknowledgement of the last.
    int one = 1;
    ::setsockopt(peer.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // libFuzzer's timer signal may interrupt the calls: the connection goes on being made.
    if (::connect(peer.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      if (err == EINTR) {
        pollfd p{peer.fd(), POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        socklen_t len = sizeof err;
        ::getsockopt(peer.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
      }
      if (err != 0) {
        std::fprintf(stderr, "connect: %s\n", std::strerror(err));
        std::abort();
      }
    }
    do {
      accepted = listener.accept();
    } while (!accepted.valid() && errno == EINTR);
    if (!accepted.valid()) {
      std::perror("accept");
      std::abort();
    }
  }

  // The peer sends every byte; aborts when it cannot.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = peer.send(bytes.data(), bytes.size());
      if (n <= 0) {
        std::abort();
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Ends the peer, with a reset on TCP: neither end is left in TIME_WAIT.
  void resetPeer() {
    linger l{1, 0};
    ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    peer.close();
  }
};

} // namespace picserver::fuzz
