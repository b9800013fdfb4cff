#include "client/exchange.h"

#include "base/socket.h"

#include <algorithm>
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
#include <thread>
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

// A reset of the connection, or what else `error` means where it happened.
ProtocolError socketFailure(const ServerAddress& server, int error,
                            ProtocolError (*otherwise)(const ServerAddress&, int)) {
  return failure::IsReset(error) ? failure::ConnectionReset(server, error)
                                 : otherwise(server, error);
}

[[noreturn]] void connectFailed(const ServerAddress& server, int err) {
  throw socketFailure(server, err, failure::CannotConnect);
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
      throw socketFailure(server, errno, failure::CannotSend);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One attempt: the request on a connection of its own, the reply into the sink.  Reads in
// pieces of a fixed size and waits at most the timeout for each.
template <class Sink>
void exchangeOnce(const ServerAddress& server, std::string_view request, Sink&& sink) {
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
      throw socketFailure(server, errno, failure::CannotReceive);
    }
    anyByte = true;
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

// What of one attempt's reply reached the caller: how many bytes, and the last two of them.
struct Received {
  std::uint64_t count = 0;
  char last[2] = {0, 0};
  void add(std::string_view bytes) {
    for (const char b : bytes.substr(bytes.size() > 2 ? bytes.size() - 2 : 0)) {
      last[0] = last[1];
      last[1] = b;
    }
    count += bytes.size();
  }
  bool endsInCrLf() const { return count >= 2 && last[0] == '\r' && last[1] == '\n'; }
};

// Throws when the attempt's reply, ended by the server, is not whole for its form.
void checkWhole(const ServerAddress& server, ReplyForm form, const Received& received,
                bool lastAttempt, bool earlierBytes) {
  switch (form) {
  case ReplyForm::Any:
    return;
  case ReplyForm::Listing:
    if (!received.endsInCrLf()) {
      throw failure::ListCutShort(server);
    }
    return;
  case ReplyForm::Picture:
    if (received.count == 0 && !lastAttempt) {
      throw failure::EmptyReply(server);
    }
    if (received.count == 0 && earlierBytes) {
      throw failure::EmptyAfterBytes(server);
    }
    return;
  }
}

// Whether asking again may cure the failure.
bool curable(Kind kind) {
  switch (kind) {
  case Kind::Refused:
  case Kind::NoAnswer:
  case Kind::Stalled:
  case Kind::Reset:
  case Kind::CutShort:
    return true;
  case Kind::Io:
    break;
  }
  return false;
}

// Whether the next attempt waits first: not after a timeout, which was the wait.
bool pausesBefore(Kind kind) {
  return kind == Kind::Refused || kind == Kind::Reset || kind == Kind::CutShort;
}

// The pause before the next attempt, when `before` pauses came earlier in the exchange.
std::chrono::milliseconds retryPause(int before) {
  const std::chrono::milliseconds pause = kFirstRetryPause * (1 << std::min(before, 10));
  return std::min(pause, kLongestRetryPause);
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

bool IsReset(int error) {
  return error == ECONNRESET || error == ECONNABORTED || error == EPIPE;
}

ProtocolError ConnectionReset(const ServerAddress& server, int error) {
  return {Kind::Reset,
          "the connection to " + describe(server) + " was reset: " + std::strerror(error)};
}

ProtocolError ListCutShort(const ServerAddress& server) {
  return {Kind::CutShort, "the list was cut short: the reply from " + describe(server) +
                              " ended before its final CR LF"};
}

ProtocolError EmptyReply(const ServerAddress& server) {
  return {Kind::CutShort, "the reply from " + describe(server) +
                              " was empty (an empty picture, or a connection ended early)"};
}

ProtocolError EmptyAfterBytes(const ServerAddress& server) {
  return {Kind::CutShort, "the picture was cut short: the reply from " + describe(server) +
                              " was empty, though an earlier reply had begun it"};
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

void Exchange(const ServerAddress& server, std::string_view line, const ReplyTarget& target,
              const RetryNotice& retrying) {
  std::string request(line);
  request += "\r\n";
  bool earlierBytes = false; // whether bytes of an earlier attempt reached the target
  int pauses = 0;
  for (int attempt = 0;; ++attempt) {
    const bool lastAttempt = attempt >= server.retries;
    ServerAddress where = server;
    if (server.locate) {
      try {
        Endpoint endpoint = server.locate();
        where.host = std::move(endpoint.host);
        where.port = endpoint.port;
      } catch (const ProtocolError& e) {
        // A lookup is asked again only when it found nothing in time: a name that is not
        // announced is no connection refused.
        if (e.kind() != Kind::NoAnswer || lastAttempt) {
          throw;
        }
        if (retrying) {
          retrying(e, attempt + 1, server.retries);
        }
        continue;
      }
    }
    Received received;
    try {
      exchangeOnce(where, request, [&](std::string_view bytes) {
        received.add(bytes);
        target.take(bytes);
      });
      checkWhole(where, target.form, received, lastAttempt, earlierBytes);
      return;
    } catch (const ProtocolError& e) {
      if (!curable(e.kind()) || lastAttempt) {
        throw;
      }
      if (received.count > 0) {
        // The bytes that came belong to a reply that failed: the caller throws them away, or
        // the failure is final.
        if (!target.restart || !target.restart()) {
          throw;
        }
        earlierBytes = true;
      }
      if (retrying) {
        retrying(e, attempt + 1, server.retries);
      }
      if (pausesBefore(e.kind())) {
        std::this_thread::sleep_for(retryPause(pauses++));
      }
    }
  }
}

void Exchange(const ServerAddress& server, std::string_view line, const ReplySink& sink,
              const RetryNotice& retrying) {
  Exchange(server, line, ReplyTarget{.take = sink}, retrying);
}

Reply Fetch(const ServerAddress& server, std::string_view line, const RetryNotice& retrying,
            ReplyForm form) {
  Reply reply;
  Exchange(server, line,
           ReplyTarget{.take = [&reply](std::string_view bytes) { reply.bytes += bytes; },
                       .restart =
                           [&reply] {
                             reply.bytes.clear();
                             return true;
                           },
                       .form = form},
           retrying);
  reply.kind = Classify(reply.bytes);
  if (reply.kind != ReplyKind::Data) {
    reply.bytes.clear();
  }
  return reply;
}

} // namespace picserver::client
