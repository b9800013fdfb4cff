/*
 * Asks a server over a fresh TCP connection, on the calling thread, and streams the reply to the
 * caller, trying again where the shared rules allow. Exchange picks the endpoint, runs
 * exchangeOnce and catches its ProtocolError; Attempts keeps what lasts from one attempt to the
 * next, while a new ReplyCheck counts the bytes of the current one. Fetch is the same loop with a
 * sink that can be emptied.
 */
#include "client/exchange.h"

#include "base/socket.h"
#include "client/exchange_rules.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <utility>

namespace picserver::client {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = ProtocolError::Kind;

int setBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return -1;
  }
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

[[noreturn]] void connectFailed(const ServerAddress& server, int err) {
  throw SocketFailure(server, err, failure::CannotConnect);
}

// A connected, blocking socket; the connect itself is bounded by the timeout.
Socket connectTo(const ServerAddress& server) {
  const sockaddr_in addr = ResolveIPv4(server);
  Socket socket = Socket::createTCP();
  if (!socket.valid() || setBlocking(socket.fd(), false) != 0) {
    throw ProtocolError(Kind::Io, std::string("cannot create a socket: ") + std::strerror(errno));
  }
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      connectFailed(server, errno);
    }
    // The deadline is fixed once, so a wait broken by a signal resumes with what remains: of 10000
    // ms, an interruption after 4000 leaves 6000.
    const auto deadline = Clock::now() + server.timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd pfd{socket.fd(), POLLOUT, 0};
      // Once nothing is left, poll is not called: a negative timeout would make it wait without
      // end.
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
    // Writable means only that the connect has finished, well or badly; SO_ERROR holds its
    // outcome, zero for success.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    if (err != 0) {
      connectFailed(server, err);
    }
  }
  // sendAll takes a negative result for a failure, so a full send buffer must block rather than
  // report EAGAIN.
  if (setBlocking(socket.fd(), true) != 0) {
    throw ProtocolError(Kind::Io, std::string("cannot set up the socket: ") + std::strerror(errno));
  }
  return socket;
}

void sendAll(Socket& socket, std::string_view bytes, const ServerAddress& server) {
  while (!bytes.empty()) {
    const ssize_t n = socket.send(bytes.data(), bytes.size());
    if (n < 0) {
      throw SocketFailure(server, errno, failure::CannotSend);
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
    // A failed wait is turned into -1 so that it shares the receive's error path; errno must reach
    // SocketFailure untouched.
    const ssize_t n = ready < 0 ? -1 : socket.receive(buf, sizeof buf);
    if (n == 0) {
      return; // the server has ended the reply
    }
    if (n < 0) {
      throw SocketFailure(server, errno, failure::CannotReceive);
    }
    anyByte = true;
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

} // namespace

std::optional<std::chrono::milliseconds> ParseTimeout(const std::string& seconds) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(seconds.c_str(), &end);
  // "10s" fails on the leftover text; strtod accepts "nan", which would pass both range tests and
  // needs isfinite to stop it.
  if (seconds.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0.001 ||
      value > 86400) {
    return std::nullopt;
  }
  // Rounded, not cut: "0.0016" gives 2 ms.
  return std::chrono::milliseconds(std::llround(value * 1000.0));
}

void Exchange(const ServerAddress& server, std::string_view line, const ReplyTarget& target,
              const RetryNotice& retrying) {
  std::string request(line);
  request += "\r\n";
  Attempts attempts(server, retrying);
  for (;;) {
    ServerAddress where = server;
    if (server.locate) {
      try {
        where = At(server, server.locate());
      } catch (const ProtocolError& e) {
        if (!attempts.AfterLookup(e)) {
          throw;
        }
        continue;
      }
    }
    // Made after the lookup, since a failed lookup uses up an attempt and the check keeps the
    // value Last() has now.
    ReplyCheck check = attempts.Check(target.form);
    try {
      exchangeOnce(where, request, [&](std::string_view bytes) {
        check.Add(bytes);
        target.take(bytes);
      });
      // Inside the try, so that a reply found cut short takes the same path to a retry as a socket
      // failure.
      check.Ended(where);
      return;
    } catch (const ProtocolError& e) {
      const auto pause = attempts.AfterFailure(e, check.Count(), target.restart);
      if (!pause) {
        throw;
      }
      std::this_thread::sleep_for(*pause);
    }
  }
}

void Exchange(const ServerAddress& server, std::string_view line, const ReplySink& sink,
              const RetryNotice& retrying) {
  Exchange(server, line, ReplyTarget{.take = sink}, retrying);
}

// The buffer can always be emptied, so a reply that broke off midway may be asked for again;
// WholeReply sees the bytes only after an attempt has succeeded.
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
  return WholeReply(std::move(reply.bytes));
}

} // namespace picserver::client
