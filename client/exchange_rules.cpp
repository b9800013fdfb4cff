/*
 * Turns what happened to an attempt into a decision: whether an ended reply is whole, whether
 * another attempt follows and after what pause, and how the failure reads. The builders in failure
 * set the kind of a ProtocolError, and Attempts decides from that kind, the attempts left and
 * whether the caller can drop its bytes. Changing the kind a builder returns can therefore change
 * whether the request is repeated. Attempts also hands its state to the next ReplyCheck, which
 * needs it to judge an empty picture.
 */
#include "client/exchange_rules.h"

#include "base/messages.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <utility>

namespace picserver::client {
namespace {

using Kind = ProtocolError::Kind;

std::string describe(const ServerAddress& server) {
  return server.host + ":" + std::to_string(server.port);
}

std::string seconds(std::chrono::milliseconds ms) {
  char text[32];
  // %g drops trailing zeros: 10000 ms reads "10 s", 500 ms "0.5 s".
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms.count()) / 1000.0);
  return text;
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
  // The exponent is capped before the shift, so a high retry count cannot overflow it; the pauses
  // run 100, 200, 400, 800 and then 1000 ms.
  const std::chrono::milliseconds pause = kFirstRetryPause * (1 << std::min(before, 10));
  return std::min(pause, kLongestRetryPause);
}

} // namespace

void ReplyCheck::Add(std::string_view bytes) {
  // Only the final two bytes of a piece can matter, and a one-byte piece shifts the older byte
  // along, so a CR and LF that arrive in separate pieces are still seen as a pair.
  for (const char b : bytes.substr(bytes.size() > 2 ? bytes.size() - 2 : 0)) {
    last_[0] = last_[1];
    last_[1] = b;
  }
  count_ += bytes.size();
}

void ReplyCheck::Ended(const ServerAddress& server) const {
  switch (form_) {
  case ReplyForm::Any:
    return;
  case ReplyForm::Listing:
    if (!endsInCrLf()) {
      throw failure::ListCutShort(server);
    }
    return;
  case ReplyForm::Picture:
    // With two retries and no bytes in any attempt, the first two empty replies are failures and
    // the third is accepted as an empty picture.
    if (count_ == 0 && !lastAttempt_) {
      throw failure::EmptyReply(server);
    }
    if (count_ == 0 && earlierBytes_) {
      throw failure::EmptyAfterBytes(server);
    }
    return;
  }
}

void Attempts::next(const ProtocolError& failure) {
  // Counted before the notice, so the first retry is reported as 1 and the next Check sees the new
  // number.
  ++attempt_;
  if (retrying_) {
    retrying_(failure, attempt_, retries_);
  }
}

bool Attempts::AfterLookup(const ProtocolError& failure) {
  // A lookup draws on the same attempts as a connection, but leaves the pause count alone.
  if (failure.kind() != Kind::NoAnswer || Last()) {
    return false;
  }
  next(failure);
  return true;
}

std::optional<std::chrono::milliseconds>
Attempts::AfterFailure(const ProtocolError& failure, std::uint64_t received,
                       const std::function<bool()>& restart) {
  // Tested before restart is called, so the bytes the caller holds are not thrown away when no
  // further attempt can follow.
  if (!curable(failure.kind()) || Last()) {
    return std::nullopt;
  }
  if (received > 0) {
    // The bytes that came belong to a reply that failed: the caller throws them away, or the
    // failure is final.
    if (!restart || !restart()) {
      return std::nullopt;
    }
    // Stays set for the rest of the exchange, so that a later empty reply is not taken for an
    // empty picture.
    earlierBytes_ = true;
  }
  next(failure);
  if (!pausesBefore(failure.kind())) {
    // Zero still means go on; an empty optional would end the exchange.
    return std::chrono::milliseconds::zero();
  }
  // Only real pauses count: a refusal, a timeout and a refusal give 100, 0 and 200 ms.
  return retryPause(pauses_++);
}

Reply WholeReply(std::string bytes) {
  // Members in braces are initialised left to right, so Classify reads the bytes before they are
  // moved away.
  Reply reply{Classify(bytes), std::move(bytes)};
  if (reply.kind != ReplyKind::Data) {
    reply.bytes.clear();
  }
  return reply;
}

ServerAddress At(const ServerAddress& server, Endpoint endpoint) {
  ServerAddress where = server;
  where.host = std::move(endpoint.host);
  where.port = endpoint.port;
  return where;
}

bool IsAddress(const ServerAddress& server) {
  in_addr address{};
  return ::inet_pton(AF_INET, server.host.c_str(), &address) == 1;
}

sockaddr_in ResolveIPv4(const ServerAddress& server) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port);
  if (::inet_pton(AF_INET, server.host.c_str(), &addr.sin_addr) == 1) {
    return addr;
  }
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast of ai_addr to sockaddr_in valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(server.host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    throw failure::UnknownHost(server, ::gai_strerror(rc));
  }
  // Copied out before the list is freed; the first address found is used.
  addr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return addr;
}

ProtocolError SocketFailure(const ServerAddress& server, int error,
                            ProtocolError (*otherwise)(const ServerAddress&, int)) {
  // ECONNRESET during a connect thus becomes Reset and may be retried, where CannotConnect alone
  // would make it Io.
  return failure::IsReset(error) ? failure::ConnectionReset(server, error)
                                 : otherwise(server, error);
}

namespace failure {

ProtocolError UnknownHost(const ServerAddress& server, const std::string& why) {
  return {Kind::Io, Format(_("cannot find host %s: %s"), server.host.c_str(), why.c_str())};
}

ProtocolError CannotConnect(const ServerAddress& server, int error) {
  // Other connect errors, such as EHOSTUNREACH, become Io and are final.
  if (error == ECONNREFUSED) {
    return {Kind::Refused, Format(_("connection refused by %s (is the service switched on?)"),
                                  describe(server).c_str())};
  }
  return {Kind::Io,
          Format(_("cannot connect to %s: %s"), describe(server).c_str(), std::strerror(error))};
}

ProtocolError NoConnection(const ServerAddress& server) {
  // TRANSLATORS: the second %s is a time in seconds, such as "10 s".
  return {Kind::NoAnswer, Format(_("no connection to %s within %s"), describe(server).c_str(),
                                 seconds(server.timeout).c_str())};
}

ProtocolError CannotSend(const ServerAddress& server, int error) {
  return {Kind::Io,
          Format(_("cannot send to %s: %s"), describe(server).c_str(), std::strerror(error))};
}

ProtocolError NoReply(const ServerAddress& server) {
  return {Kind::NoAnswer, Format(_("the server gave no answer: nothing from %s within %s"),
                                 describe(server).c_str(), seconds(server.timeout).c_str())};
}

ProtocolError StoppedSending(const ServerAddress& server) {
  return {Kind::Stalled, Format(_("the server stopped sending: nothing more from %s within %s"),
                                describe(server).c_str(), seconds(server.timeout).c_str())};
}

ProtocolError CannotReceive(const ServerAddress& server, int error) {
  return {Kind::Io,
          Format(_("cannot receive from %s: %s"), describe(server).c_str(), std::strerror(error))};
}

bool IsReset(int error) {
  return error == ECONNRESET || error == ECONNABORTED || error == EPIPE;
}

ProtocolError ConnectionReset(const ServerAddress& server, int error) {
  return {Kind::Reset, Format(_("the connection to %s was reset: %s"), describe(server).c_str(),
                              std::strerror(error))};
}

ProtocolError ListCutShort(const ServerAddress& server) {
  return {Kind::CutShort,
          Format(_("the list was cut short: the reply from %s ended before its final CR LF"),
                 describe(server).c_str())};
}

ProtocolError EmptyReply(const ServerAddress& server) {
  return {Kind::CutShort,
          Format(_("the reply from %s was empty (an empty picture, or a connection ended early)"),
                 describe(server).c_str())};
}

ProtocolError EmptyAfterBytes(const ServerAddress& server) {
  return {Kind::CutShort, Format(_("the picture was cut short: the reply from %s was empty, "
                                   "though an earlier reply had begun it"),
                                 describe(server).c_str())};
}

ProtocolError LongerThan(const ServerAddress& server, std::uint64_t largest) {
  // MiB is used for whole multiples: 2147483648 reads "2048 MiB", 1572864 stays in bytes, and the
  // size test keeps 0 from reading "0 MiB".
  const std::string bound = largest >= (std::uint64_t{1} << 20) && largest % (1 << 20) == 0
                                ? std::to_string(largest >> 20) + " MiB"
                                : std::to_string(largest) + " bytes";
  // TRANSLATORS: the second %s is a size, such as "2048 MiB".
  return {Kind::Io, Format(_("the reply from %s is longer than the largest one taken (%s)"),
                           describe(server).c_str(), bound.c_str())};
}

} // namespace failure

} // namespace picserver::client
