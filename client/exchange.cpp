#include "client/exchange.h"

#include "service/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <utility>

namespace picserver::client {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = ProtocolError::Kind;

std::string describe(const ServerAddress& server) {
  return server.host + ":" + std::to_string(server.port);
}

std::string seconds(std::chrono::milliseconds ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms.count()) / 1000.0);
  return text;
}

sockaddr_in resolve(const ServerAddress& server) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port);
  if (::inet_pton(AF_INET, server.host.c_str(), &addr.sin_addr) == 1) {
    return addr;
  }
  // Picture servers listen on IPv4 only: look up IPv4 addresses alone.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(server.host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    throw failure::UnknownHost(server, ::gai_strerror(rc));
  }
  addr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return addr;
}

int setBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return -1;
  }
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

[[noreturn]] void connectFailed(const ServerAddress& server, int err) {
  throw failure::CannotConnect(server, err);
}

// A connected, blocking socket; the connect itself is bounded by the timeout.
Socket connectTo(const ServerAddress& server) {
  const sockaddr_in addr = resolve(server);
  Socket socket = Socket::createTCP();
  if (!socket.valid() || setBlocking(socket.fd(), false) != 0) {
    throw ProtocolError(Kind::Io, std::string("cannot create a socket: ") + std::strerror(errno));
  }
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      connectFailed(server, errno);
    }
    const auto deadline = Clock::now() + server.timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd pfd{socket.fd(), POLLOUT, 0};
      const int ready = left <= 0 ? 0 : ::poll(&pfd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready == 0) {
        throw failure::NoConnection(server);
      }
      if (ready < 0) {
        connectFailed(server, errno);
      }
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    if (err != 0) {
      connectFailed(server, err);
    }
  }
  if (setBlocking(socket.fd(), true) != 0) {
    throw ProtocolError(Kind::Io, std::string("cannot set up the socket: ") + std::strerror(errno));
  }
  return socket;
}

void sendAll(Socket& socket, std::string_view bytes, const ServerAddress& server) {
  while (!bytes.empty()) {
    const ssize_t n = socket.send(bytes.data(), bytes.size());
    if (n < 0) {
      throw failure::CannotSend(server, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One attempt: the request on a connection of its own, the reply into the sink.  Reads in
// pieces of a fixed size and waits at most the timeout for each.
void exchangeOnce(const ServerAddress& server, std::string_view request, const ReplySink& sink) {
  Socket socket = connectTo(server);
  sendAll(socket, request, server);
  const int timeoutMs = static_cast<int>(server.timeout.count());
  bool anyByte = false;
  char buf[65536];
  for (;;) {
    const int ready = socket.waitReadable(timeoutMs);
    if (ready == 0) {
      throw anyByte ? failure::StoppedSending(server) : failure::NoReply(server);
    }
    const ssize_t n = ready < 0 ? -1 : socket.receive(buf, sizeof buf);
    if (n == 0) {
      return; // the server has ended the reply
    }
    if (n < 0) {
      throw failure::CannotReceive(server, errno);
    }
    anyByte = true;
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

} // namespace

namespace failure {

ProtocolError UnknownHost(const ServerAddress& server, const std::string& why) {
  return {Kind::Io, "cannot find host " + server.host + ": " + why};
}

ProtocolError CannotConnect(const ServerAddress& server, int error) {
  if (error == ECONNREFUSED) {
    return {Kind::Refused,
            "connection refused by " + describe(server) + " (is the service switched on?)"};
  }
  return {Kind::Io, "cannot connect to " + describe(server) + ": " + std::strerror(error)};
}

ProtocolError NoConnection(const ServerAddress& server) {
  return {Kind::NoAnswer,
          "no connection to " + describe(server) + " within " + seconds(server.timeout)};
}

ProtocolError CannotSend(const ServerAddress& server, int error) {
  return {Kind::Io, "cannot send to " + describe(server) + ": " + std::strerror(error)};
}

ProtocolError NoReply(const ServerAddress& server) {
  return {Kind::NoAnswer, "the server gave no answer: nothing from " + describe(server) +
                              " within " + seconds(server.timeout)};
}

ProtocolError StoppedSending(const ServerAddress& server) {
  return {Kind::Stalled, "the server stopped sending: nothing more from " + describe(server) +
                             " within " + seconds(server.timeout)};
}

ProtocolError CannotReceive(const ServerAddress& server, int error) {
  return {Kind::Io, "cannot receive from " + describe(server) + ": " + std::strerror(error)};
}

} // namespace failure

std::optional<std::chrono::milliseconds> ParseTimeout(const std::string& seconds) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(seconds.c_str(), &end);
  if (seconds.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0.001 ||
      value > 86400) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::llround(value * 1000.0));
}

void Exchange(const ServerAddress& server, std::string_view line, const ReplySink& sink,
              const RetryNotice& retrying) {
  std::string request(line);
  request += "\r\n";
  for (int attempt = 0;; ++attempt) {
    try {
      if (server.locate) {
        ServerAddress located = server;
        Endpoint endpoint = server.locate();
        located.host = std::move(endpoint.host);
        located.port = endpoint.port;
        exchangeOnce(located, request, sink);
        return;
      }
      exchangeOnce(server, request, sink);
      return;
    } catch (const ProtocolError& e) {
      // Only a request that got nothing back can be sent again without the sink noticing.
      if (e.kind() != Kind::NoAnswer || attempt >= server.retries) {
        throw;
      }
      if (retrying) {
        retrying(e, attempt + 1, server.retries);
      }
    }
  }
}

Reply Fetch(const ServerAddress& server, std::string_view line, const RetryNotice& retrying) {
  Reply reply;
  Exchange(
      server, line, [&reply](std::string_view bytes) { reply.bytes += bytes; }, retrying);
  reply.kind = Classify(reply.bytes);
  if (reply.kind != ReplyKind::Data) {
    reply.bytes.clear();
  }
  return reply;
}

} // namespace picserver::client
