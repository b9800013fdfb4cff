// One request to a picture server and its reply, for any program that asks one: here the
// blocking way, which waits on the calling thread; async_exchange.h is the asynchronous way, on a
// Boost.Asio event loop.  Both follow the same rules (exchange_rules.h) and fail alike.
//
// The server answers a request line on a connection of its own and then closes it; the reply is
// raw bytes up to that close.  A request that fails on the server gets no reply at all and the
// connection stays open, so every wait is bounded by the timeout.  Nothing here prints or ends
// the program: failures are ProtocolError, and the caller decides what they mean to its user.
//
// Servers may stand behind a load balancer (HAProxy in TCP mode).  A host that dies under a
// request then shows as a connection reset, or, since the balancer passes no reset on, as an
// orderly end of the reply after no byte or after some; a balancer that restarts refuses
// connections; a host that freezes stops sending.  With retries, Exchange asks again after each
// of these (see Exchange), and the reply's form (ReplyForm) tells a reply cut short from a
// whole one where its bytes can.
#pragma once

#include "base/protocol.h"
#include "client/reply.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace picserver::client {

// Where a server is found at the moment: a host name or IPv4 address, and a port.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// Finds a server's endpoint anew, for a server known by something other than its address (a
// name announced on the network).  Throws ProtocolError when it cannot be found.
using Locator = std::function<Endpoint()>;

struct ServerAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = kDefaultPort;
  // Longest wait for the connection, for the first reply byte and between later reply bytes.
  std::chrono::milliseconds timeout{10000};
  // Further attempts after a failure that asking again may cure (see Exchange).
  int retries = 0;
  // When set, Exchange calls it before each connection (each attempt) and connects to the
  // endpoint it returns instead of host and port, so an address that changes is followed.
  Locator locate = nullptr;
};

// A timeout as a command line gives it, in seconds ("10", "0.5"): at least a millisecond and at
// most a day (poll() takes the wait in milliseconds as an int).  Nothing for any other text.
std::optional<std::chrono::milliseconds> ParseTimeout(const std::string& seconds);

// Why an exchange failed; what() says it in words, naming the server.
class ProtocolError : public std::runtime_error {
public:
  enum class Kind {
    Refused,  // the server's host refused the connection: nothing listens on the port
    NoAnswer, // no connection, or no reply byte at all, within the timeout
    Stalled,  // the reply began, then no further byte came within the timeout
    Io,       // anything else: an unknown host, the socket, a failed send or receive
    Reset,    // the connection was reset or aborted while the request or its reply was under way
    CutShort, // the reply ended in an orderly way, but its bytes show it is not whole
  };
  ProtocolError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

private:
  Kind kind_;
};

// The failures as Exchange words them, for callers that do the connection's I/O themselves.
// CannotSend and CannotReceive are Io whatever the error; Exchange words a reset with
// ConnectionReset instead (IsReset tells which errors are one).
namespace failure {
ProtocolError UnknownHost(const ServerAddress& server, const std::string& why);
ProtocolError CannotConnect(const ServerAddress& server, int error); // Refused for ECONNREFUSED
ProtocolError NoConnection(const ServerAddress& server);             // within the timeout
ProtocolError CannotSend(const ServerAddress& server, int error);
ProtocolError NoReply(const ServerAddress& server);        // no reply byte within the timeout
ProtocolError StoppedSending(const ServerAddress& server); // the reply began, then nothing more
ProtocolError CannotReceive(const ServerAddress& server, int error);
// ECONNRESET, ECONNABORTED or EPIPE on a send or a receive.
bool IsReset(int error);
// "the connection to HOST:PORT was reset: ...", Reset.
ProtocolError ConnectionReset(const ServerAddress& server, int error);
// A LST reply without its final CR LF (an empty one included): "the list was cut short", CutShort.
ProtocolError ListCutShort(const ServerAddress& server);
// A PIC reply of no byte while retries remain: an empty picture, or a connection that a balancer
// ended before the first byte, CutShort.
ProtocolError EmptyReply(const ServerAddress& server);
// A PIC reply of no byte after an earlier attempt's reply had begun: the picture is not empty,
// so this reply was cut short, CutShort.
ProtocolError EmptyAfterBytes(const ServerAddress& server);
// A reply that went on past the most bytes the caller takes (`largest`), Io.
ProtocolError LongerThan(const ServerAddress& server, std::uint64_t largest);
} // namespace failure

// Receives the reply's bytes as they arrive, in order.
using ReplySink = std::function<void(std::string_view bytes)>;

// What a whole reply to the request looks like, as far as its bytes can tell.
enum class ReplyForm {
  // Whatever came up to the server's close is the reply (a request line passed on unread).
  Any,
  // A LST reply: always ends in CR LF (an empty folder gives CR LF alone).  A reply of no byte or
  // without that end was cut short: failure::ListCutShort.
  Listing,
  // A PIC reply: any bytes, none included.  A reply of no byte is an empty picture, or a
  // connection that a balancer ended because its host went away: while retries remain it is
  // failure::EmptyReply and asked again; the last attempt's empty reply is the empty picture,
  // unless an earlier attempt had received bytes (failure::EmptyAfterBytes).  Without retries a
  // reply of no byte is the empty picture at once.  A reply cut short after some bytes by an
  // orderly close cannot be told from a smaller picture.
  Picture,
};

// Where Exchange puts the reply, and what it knows of it.
struct ReplyTarget {
  // Receives the reply's bytes as they arrive.  Required.
  ReplySink take;
  // Throws away every byte `take` has received so far, so that the reply of a further attempt
  // starts over from nothing.  Called only before asking again after a failed attempt whose bytes
  // reached `take` (before the RetryNotice).  Returns false when it cannot, because the bytes have
  // gone where they cannot be taken back (a stream written as it comes): that failure then ends
  // the exchange.  Without it, a failed attempt is asked again only while no byte reached `take`.
  // What it throws is passed on.
  std::function<bool()> restart = nullptr;
  ReplyForm form = ReplyForm::Any;
};

// Told before each further attempt: the failure that ended the last one, the number of this
// attempt's retry (1 for the first) and the retries allowed.
using RetryNotice = std::function<void(const ProtocolError& failure, int retry, int retries)>;

// The pause before asking again after a refusal, a reset or a reply cut short (a reset the
// balancer hid): kFirstRetryPause, doubled for each such pause, at most kLongestRetryPause, so
// that a host or balancer that is restarting is not hammered.  After a timeout (NoAnswer,
// Stalled) the next attempt starts at once: the timeout was the wait.
inline constexpr std::chrono::milliseconds kFirstRetryPause{100};
inline constexpr std::chrono::milliseconds kLongestRetryPause{1000};

// Connects, sends `line` followed by CR LF and hands every reply byte to `target.take` until the
// server ends the stream, then checks the reply against `target.form`.  An attempt that failed
// in a way asking again may cure is tried again, up to server.retries times:
//   Refused  the connection was refused (a server or balancer that is restarting);
//   NoAnswer no connection, or no reply byte, within the timeout;
//   Reset    the connection was reset or aborted;
//   Stalled  the reply began, then stalled;
//   CutShort the reply ended, but its form shows it cut short (see ReplyForm).
// Bytes of the failed attempt that reached `take` must be thrown away first: without
// `target.restart`, or when it returns false, such a failure ends the exchange.  Io failures (an
// unknown host, a socket that cannot be made) end it at once.  With server.locate, each attempt
// connects to the endpoint it returns then; a failed lookup is tried again only when it is
// NoAnswer.  Throws the last attempt's ProtocolError, and passes on what `target` throws.
void Exchange(const ServerAddress& server, std::string_view line, const ReplyTarget& target,
              const RetryNotice& retrying = {});

// Exchange into a sink that cannot start over, for any form of reply: a failed attempt is asked
// again only while no byte has reached the sink.
void Exchange(const ServerAddress& server, std::string_view line, const ReplySink& sink,
              const RetryNotice& retrying = {});

// A whole reply: its kind, and its bytes for Data (empty for the text replies).
struct Reply {
  ReplyKind kind = ReplyKind::Data;
  std::string bytes;
};

// Exchange that collects the whole reply in memory (and starts it over for each attempt).
Reply Fetch(const ServerAddress& server, std::string_view line, const RetryNotice& retrying = {},
            ReplyForm form = ReplyForm::Any);

} // namespace picserver::client
