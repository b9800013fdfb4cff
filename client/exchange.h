// One request to a picture server and its reply, for any program that asks one.
//
// The server answers a request line on a connection of its own and then closes it; the reply is
// raw bytes up to that close.  A request that fails on the server gets no reply at all and the
// connection stays open, so every wait is bounded by the timeout.  Nothing here prints or ends
// the program: failures are ProtocolError, and the caller decides what they mean to its user.
#pragma once

#include "client/reply.h"
#include "service/protocol.h"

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
  // Further attempts when the server gives no answer within the timeout.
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
    Io,       // anything else: an unknown host, the socket, a failed send or receive (a reset)
  };
  ProtocolError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

private:
  Kind kind_;
};

// The failures as Exchange words them, for callers that do the connection's I/O themselves.
namespace failure {
ProtocolError UnknownHost(const ServerAddress& server, const std::string& why);
ProtocolError CannotConnect(const ServerAddress& server, int error); // Refused for ECONNREFUSED
ProtocolError NoConnection(const ServerAddress& server);             // within the timeout
ProtocolError CannotSend(const ServerAddress& server, int error);
ProtocolError NoReply(const ServerAddress& server);        // no reply byte within the timeout
ProtocolError StoppedSending(const ServerAddress& server); // the reply began, then nothing more
ProtocolError CannotReceive(const ServerAddress& server, int error);
} // namespace failure

// Receives the reply's bytes as they arrive, in order.
using ReplySink = std::function<void(std::string_view bytes)>;

// Told before each further attempt: the failure that ended the last one, the number of this
// attempt's retry (1 for the first) and the retries allowed.
using RetryNotice = std::function<void(const ProtocolError& failure, int retry, int retries)>;

// Connects, sends `line` followed by CR LF and hands every reply byte to `sink` until the server
// ends the stream.  A NoAnswer failure is tried again up to server.retries times (nothing has
// reached the sink then); any other failure ends it.  With server.locate, each attempt connects
// to the endpoint it returns then.  Throws ProtocolError, and passes on what the sink throws.
void Exchange(const ServerAddress& server, std::string_view line, const ReplySink& sink,
              const RetryNotice& retrying = {});

// A whole reply: its kind, and its bytes for Data (empty for the text replies).
struct Reply {
  ReplyKind kind = ReplyKind::Data;
  std::string bytes;
};

// Exchange that collects the whole reply in memory.
Reply Fetch(const ServerAddress& server, std::string_view line, const RetryNotice& retrying = {});

} // namespace picserver::client
