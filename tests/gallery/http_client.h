// A small blocking HTTP/1.1 client for the gallery's tests, on Boost.Beast's parser and
// serializer: requests and their responses over kept-alive connections, and raw bytes both ways
// for what no browser would send.  Every wait is bounded by a deadline; once a connection is made
// nothing here throws, a failure is a missing response or a false, with the reason in error().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace picgallery::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  Headers headers; // as they came, in order
  std::string body;
  bool keepAlive = false; // the connection may carry a next request
  // The value of the first header of that name (in any case); empty when there is none.
  std::string header(std::string_view name) const;
};

// The response that `bytes` begin with, its body decoded as far as they reach (for a response read
// only in part); nothing while its head is incomplete, or when the bytes are no HTTP response.
std::optional<Response> ParseBeginning(std::string_view bytes);

struct ConnectionOptions {
  std::string host = "127.0.0.1";
  // The local address to connect from (any of 127.0.0.0/8); empty: the system's choice.
  std::string source;
  // Bound of every call: the connect, a request with its whole response, a send, a read.
  std::chrono::milliseconds timeout{20000};
  // A response whose body is larger fails (Beast's parser stops at it).
  std::size_t bodyLimit = std::size_t{256} << 20;
  // The socket's receive buffer, set before the connect (0: the system's): the kernel then holds
  // no more than about that much of what the server sends while nothing is read.
  int receiveBuffer = 0;
};

// How the peer ended a stream read to its end.
enum class Ending { Closed, Reset, TimedOut };

// One TCP connection.  Not thread safe.
class Connection {
public:
  // Connects to port; throws std::runtime_error when that fails or takes past the timeout.
  explicit Connection(std::uint16_t port, ConnectionOptions options = {});
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;

  // Sends a request with a Host header and the given headers, then reads its response; nothing
  // when the connection fails or ends, or the timeout passes, first.
  std::optional<Response> request(std::string_view method, std::string_view target,
                                  const Headers& headers = {});
  std::optional<Response> get(std::string_view target, const Headers& headers = {}) {
    return request("GET", target, headers);
  }
  std::optional<Response> head(std::string_view target, const Headers& headers = {}) {
    return request("HEAD", target, headers);
  }

  // Raw access.  Every byte within the timeout; false when the peer closed or reset first.
  bool send(std::string_view bytes);
  // The next response on the connection, as the answer to a HEAD request when toHead.
  std::optional<Response> readResponse(bool toHead = false);
  // Everything that comes until the peer ends the stream or `wait` passes.
  struct Rest {
    std::string bytes;
    Ending ending = Ending::TimedOut;
  };
  Rest readToEnd(std::chrono::milliseconds wait);
  // Up to n bytes; fewer when the stream ends or nothing more comes within `wait`.
  std::string readUpTo(std::size_t n, std::chrono::milliseconds wait);
  // Ends the connection with a FIN, or with a reset (SO_LINGER 0).
  void close();
  void reset();
  bool open() const;
  int fd() const;
  // Why the last call failed.
  const std::string& error() const;
  // Whether the last request's connection ended before any byte of its response.
  bool endedUnanswered() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// A browser's way of asking: one kept-alive connection for every request, a new one whenever the
// server has ended the last (a request whose reused connection ends before any byte of the
// response is sent once more on a new one).  Not thread safe.
class Client {
public:
  explicit Client(std::uint16_t port, ConnectionOptions options = {});

  std::optional<Response> request(std::string_view method, std::string_view target,
                                  const Headers& headers = {});
  std::optional<Response> get(std::string_view target, const Headers& headers = {}) {
    return request("GET", target, headers);
  }
  std::optional<Response> head(std::string_view target, const Headers& headers = {}) {
    return request("HEAD", target, headers);
  }
  // Connections made so far.
  std::size_t connections() const { return connections_; }
  const std::string& error() const { return error_; }

private:
  std::uint16_t port_;
  ConnectionOptions options_;
  std::optional<Connection> connection_;
  std::size_t connections_ = 0;
  std::string error_;
};

} // namespace picgallery::test
