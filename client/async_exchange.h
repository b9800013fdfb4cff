// The asynchronous way to ask a picture server: the requests, replies, rules and failures of
// exchange.h, awaited in C++20 coroutines on a Boost.Asio event loop instead of a blocking thread,
// for programs that wait for many replies at once.  Every reply is checked against its form and
// fails with the same ProtocolError, the same text, as Exchange words it (exchange_rules.h is
// what both follow).
//
// Two levels:
// - AsyncExchange and AsyncFetch do what Exchange and Fetch do, retries included: a request and
//   its whole reply.
// - AsyncLocate and AsyncRequest are one attempt's steps, for a caller with a policy of its own
//   around them (which of its requests wait, which failures it remembers): find the server,
//   connect, send the line, then read the reply a piece at a time as the caller takes it, so that
//   a large reply is never held whole.
//
// What blocks (a server's locator, the lookup of a host name) runs on the executor that
// AsyncOptions::blocking names, never on the event loop.  An exchange's coroutine and its
// AsyncRequest are used on one event loop (one thread at a time).
#pragma once

#include "client/exchange.h"
#include "client/exchange_rules.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace picserver::client {

class TimedSocket;

// What an asynchronous exchange needs besides the server: where it may block, and the bounds of
// a whole reply beyond the timeout between its bytes.
struct AsyncOptions {
  // Where the server's locator and a host name's lookup run: a thread pool's executor.  Needed
  // for a server with a locator or a host that is no IPv4 address (std::invalid_argument
  // without it).
  boost::asio::any_io_executor blocking{};
  // With a rate, a reply has a deadline as a whole, not only between bytes: the timeout, plus the
  // time the bytes received so far take at this rate, from the request's start; past it the
  // reply fails as stalled.  0: only the timeout between bytes.
  std::size_t slowestBytesPerSecond = 0;
  // The most bytes a reply may have; one that goes on past it fails there
  // (failure::LongerThan).  0: no bound.
  std::uint64_t largest = 0;
  // The connection's receive buffer in bytes (SO_RCVBUF, set before it connects), for a reply of
  // which only the beginning is read: the server then sends about this much beyond what is read
  // before the connection's close stops it, not the megabytes the system's buffer would take.
  // 0: the system's.
  int receiveBuffer = 0;
};

// Where the server is for the next connection: the endpoint its locator finds now (called on
// options.blocking), or the server itself when it has none.  Throws what the locator throws.
boost::asio::awaitable<ServerAddress> AsyncLocate(const ServerAddress& server,
                                                  const AsyncOptions& options);

// One request on a connection of its own, and its reply.
class AsyncRequest {
public:
  using Clock = std::chrono::steady_clock;

  // Connects to `where` (a host name looked up on options.blocking), within where.timeout of
  // `begun` (the request's start, from which the whole reply's deadline counts too).  Throws
  // ProtocolError as Exchange does: failure::UnknownHost, CannotConnect (Refused for a refusal),
  // NoConnection, ConnectionReset.
  static boost::asio::awaitable<AsyncRequest> Connect(const ServerAddress& where,
                                                      const AsyncOptions& options,
                                                      Clock::time_point begun = Clock::now());

  AsyncRequest(AsyncRequest&& other) noexcept;
  AsyncRequest& operator=(AsyncRequest&& other) noexcept;
  ~AsyncRequest();

  // Sends `line` and CR LF, and waits for the reply's first byte or its end, within the timeout;
  // `check` is the reply's form and the attempt it belongs to.  Throws failure::NoReply,
  // CannotSend, ConnectionReset, CannotReceive.
  boost::asio::awaitable<void> Send(std::string_view line, ReplyCheck check);
  // Appends the reply's next bytes to `into`, at most `most`, each within the timeout; false once
  // the server has ended a reply that is whole for its form.  Throws failure::StoppedSending
  // (NoReply before any byte) after the timeout or past the whole reply's deadline,
  // ConnectionReset, CannotReceive, LongerThan, and for a reply that ended but is not whole,
  // what its check throws (failure::ListCutShort, ...).
  boost::asio::awaitable<bool> ReadSome(std::string& into, std::size_t most);

  // The reply's bytes received so far.
  std::uint64_t Received() const noexcept { return check_.Count(); }

private:
  AsyncRequest(std::shared_ptr<TimedSocket> socket, ServerAddress server, AsyncOptions options,
               Clock::time_point begun);
  void close() noexcept;

  std::shared_ptr<TimedSocket> socket_;
  ServerAddress server_;
  AsyncOptions options_;
  Clock::time_point begun_;
  ReplyCheck check_{ReplyForm::Any};
  bool ended_ = false;
};

// Exchange (exchange.h) awaited: the same attempts, retries, pauses, checks and failures, the
// reply's bytes handed to target.take as they arrive.
boost::asio::awaitable<void> AsyncExchange(const ServerAddress& server, std::string_view line,
                                           const ReplyTarget& target, const AsyncOptions& options,
                                           const RetryNotice& retrying = {});

// Fetch (exchange.h) awaited: the whole reply in memory, started over for each attempt.
boost::asio::awaitable<Reply> AsyncFetch(const ServerAddress& server, std::string_view line,
                                         const AsyncOptions& options,
                                         const RetryNotice& retrying = {},
                                         ReplyForm form = ReplyForm::Any);

} // namespace picserver::client
