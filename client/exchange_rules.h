// What both ways of asking a picture server follow, the blocking one (Exchange, exchange.h) and
// the asynchronous one (AsyncExchange, async_exchange.h): when a reply that the server ended is
// whole for its form, which failures are asked again and after what pause, and how the server's
// host is found.  Whatever way a program waits, the same reply gets the same outcome.
#pragma once

#include "client/exchange.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <string_view>

namespace picserver::client {

// One attempt's reply as it arrives: its bytes counted, and its end checked against its form
// (ReplyForm says what a whole reply of each form looks like).
class ReplyCheck {
public:
  // `lastAttempt`: no retry follows this attempt; `earlierBytes`: bytes of an earlier attempt's
  // reply reached the caller.  A single attempt is the last one, with no earlier bytes.
  explicit ReplyCheck(ReplyForm form, bool lastAttempt = true, bool earlierBytes = false)
      : form_(form), lastAttempt_(lastAttempt), earlierBytes_(earlierBytes) {}

  void Add(std::string_view bytes);
  std::uint64_t Count() const noexcept { return count_; }
  // Called once the server has ended the reply: throws the failure of a reply that is not whole
  // for its form (failure::ListCutShort, EmptyReply, EmptyAfterBytes), naming `server`.
  void Ended(const ServerAddress& server) const;

private:
  bool endsInCrLf() const { return count_ >= 2 && last_[0] == '\r' && last_[1] == '\n'; }

  ReplyForm form_;
  bool lastAttempt_;
  bool earlierBytes_;
  std::uint64_t count_ = 0;
  char last_[2] = {0, 0}; // the last two bytes
};

// The attempts of one exchange: the first, and up to server.retries more after a failure that
// asking again may cure (see Exchange).  Tells `retrying` before each further attempt.
class Attempts {
public:
  Attempts(const ServerAddress& server, const RetryNotice& retrying)
      : retries_(server.retries), retrying_(retrying) {}

  // Whether this attempt is the last one allowed.
  bool Last() const noexcept { return attempt_ >= retries_; }
  // The check of this attempt's reply.
  ReplyCheck Check(ReplyForm form) const { return ReplyCheck(form, Last(), earlierBytes_); }

  // After server.locate failed with `failure`: true when it is asked again at once (it found
  // nothing in time, and an attempt remains), false when the failure ends the exchange.  A name
  // that is not announced is no connection refused.
  bool AfterLookup(const ProtocolError& failure);
  // After an attempt failed with `failure` once `received` bytes of its reply had reached the
  // caller: the pause before the next attempt (zero after a timeout, which was the wait), or
  // nothing when the failure ends the exchange.  Bytes that reached the caller are thrown away
  // first with `restart`; without it, or when it returns false, the failure is final.  What
  // `restart` throws is passed on.
  std::optional<std::chrono::milliseconds> AfterFailure(const ProtocolError& failure,
                                                        std::uint64_t received,
                                                        const std::function<bool()>& restart);

private:
  void next(const ProtocolError& failure);

  const int retries_;
  const RetryNotice& retrying_;
  int attempt_ = 0;
  int pauses_ = 0;            // pauses made so far
  bool earlierBytes_ = false; // bytes of an earlier attempt reached the caller
};

// A whole reply of these bytes: its kind, and the bytes for Data (none for the text replies).
Reply WholeReply(std::string bytes);

// The server at `endpoint`, where its locator found it.
ServerAddress At(const ServerAddress& server, Endpoint endpoint);

// Whether the server's host is an IPv4 address, which needs no lookup.
bool IsAddress(const ServerAddress& server);

// The server's IPv4 address and port: its host as an address, or looked up (IPv4 alone, as
// picture servers listen on IPv4 only; this blocks).  Throws failure::UnknownHost.
sockaddr_in ResolveIPv4(const ServerAddress& server);

// A failure of the socket: a reset of the connection (failure::ConnectionReset), or what else
// `error` means where it happened (`otherwise`: failure::CannotConnect, CannotSend or
// CannotReceive).
ProtocolError SocketFailure(const ServerAddress& server, int error,
                            ProtocolError (*otherwise)(const ServerAddress&, int));

} // namespace picserver::client
