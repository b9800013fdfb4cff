/*
 * Speaks HTTP/1.1 and raw bytes over a non-blocking IPv4 socket while looking synchronous to the
 * caller: a transfer is tried first, and poll() waits only when the socket would block. A client's
 * request goes through its kept connection, where Beast serializes it and parses the answer over a
 * stream bound to one deadline. The socket, the bytes read too far and the last error live in one
 * state per connection, so raw reads take the buffered bytes before they touch the socket. How a
 * request failed decides whether the client sends it again on a new connection.
 */
#include "http_client.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace picgallery::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A response head larger than this fails to parse: the gallery's are a few hundred bytes.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// What one raw read takes from the socket at most.
constexpr std::size_t kReadChunk = 64 * 1024;

// Milliseconds left until the deadline, as poll() takes them: 0 once it has passed.
int millisecondsLeft(Clock::time_point deadline) {
  // Rounded up: with 0.4 ms left this gives 1, where rounding down would give 0 and end the wait
  // early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits until the socket is ready for `events`; false when the deadline passes first.  An error
// on the socket counts as ready: the next call on it reports the error.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew each round, so a signal that interrupts poll() does not
    // lengthen the wait.
    const int n = ::poll(&p, 1, millisecondsLeft(deadline));
    if (n != 0) {
      if (n > 0 || errno != EINTR) {
        return true;
      }
      continue;
    }
    return false;
  }
}

// Call it right after the failed system call, before another one overwrites errno.
error_code lastSystemError() {
  return {errno, boost::system::system_category()};
}

// One buffer per call is enough, as a "some" operation may transfer less than it was given. Empty
// ones are skipped because a transfer of 0 bytes makes no progress.
template <class Buffer, class Buffers> Buffer firstNonEmpty(const Buffers& buffers) {
  for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
       ++it) {
    const Buffer buffer(*it);
    if (buffer.size() > 0) {
      return buffer;
    }
  }
  return {};
}

// A non-blocking socket as Beast's synchronous stream: every read and write waits with poll()
// for the socket, up to one deadline.
class DeadlineStream {
public:
  DeadlineStream(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  template <class Buffers> std::size_t read_some(const Buffers& buffers, error_code& ec) {
    const auto buffer = firstNonEmpty<net::mutable_buffer>(buffers);
    const std::size_t n = transfer(buffer.size(), POLLIN, ec,
                                   [&] { return ::recv(fd_, buffer.data(), buffer.size(), 0); });
    // recv gives 0 when the peer has ended its stream, but a read into no space gives 0 too; only
    // the first is an end of file.
    if (!ec && n == 0 && buffer.size() > 0) {
      ec = net::error::eof;
    }
    return n;
  }
  template <class Buffers> std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) {
      throw boost::system::system_error(ec);
    }
    return n;
  }

  template <class Buffers> std::size_t write_some(const Buffers& buffers, error_code& ec) {
    const auto buffer = firstNonEmpty<net::const_buffer>(buffers);
    return transfer(buffer.size(), POLLOUT, ec,
                    [&] { return ::send(fd_, buffer.data(), buffer.size(), MSG_NOSIGNAL); });
  }
  template <class Buffers> std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) {
      throw boost::system::system_error(ec);
    }
    return n;
  }

private:
  // One recv or send of `size` bytes (nothing for none), waiting with poll() for `events` while
  // the socket would block, up to the deadline.
  template <class Call>
  std::size_t transfer(std::size_t size, short events, error_code& ec, const Call& call) {
    ec = {};
    if (size == 0) {
      return 0;
    }
    for (;;) {
      // The call comes before the wait, so bytes that are already there are delivered even when
      // the deadline has passed. After a wait it is tried again, and may find the socket blocked
      // once more.
      const ssize_t n = call();
      if (n >= 0) {
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = lastSystemError();
        return 0;
      }
      if (!waitReady(fd_, events, deadline_)) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }

  int fd_;
  Clock::time_point deadline_;
};

Response toResponse(http::response<http::string_body>&& message) {
  Response response;
  response.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.keepAlive = message.keep_alive();
  response.body = std::move(message.body());
  return response;
}

in_addr ipv4(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
    throw std::runtime_error("not an IPv4 address: " + text);
  }
  return address;
}

} // namespace

// A header with an empty value and a missing one give the same result.
std::string Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) {
      return value;
    }
  }
  return {};
}

std::optional<Response> ParseBeginning(std::string_view bytes) {
  http::response_parser<http::string_body> parser;
  // Without eager the parser stops after the head and leaves the body undecoded.
  parser.eager(true);
  parser.header_limit(kHeaderLimit);
  // Lifts Beast's default bound on a response body.
  parser.body_limit(boost::none);
  while (!bytes.empty() && !parser.is_done()) {
    error_code ec;
    const std::size_t used = parser.put(net::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    // The parser may take some bytes and still ask for more, so what is left is offered again
    // until it takes nothing.
    if (ec == http::error::need_more && used > 0) {
      continue;
    }
    if (ec && ec != http::error::need_more) {
      return std::nullopt;
    }
    break;
  }
  // Only the head must be complete; a body that breaks off is returned as far as it was decoded.
  if (!parser.is_header_done()) {
    return std::nullopt;
  }
  return toResponse(parser.release());
}

struct Connection::State {
  ConnectionOptions options;
  std::string host; // the Host header's value
  int fd = -1;
  beast::flat_buffer buffer; // bytes read past the last response
  // Holds the text of the last failure; a later success does not clear it.
  std::string error;
  bool unanswered = false;

  ~State() { closeSocket(); }
  // Setting fd to -1 makes a second call do nothing, so a descriptor number the system has since
  // given to something else is not closed.
  void closeSocket() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  Clock::time_point deadline() const { return Clock::now() + options.timeout; }
  void fail(const std::string& what, const error_code& ec) { error = what + ": " + ec.message(); }
  std::optional<Response> read(bool toHead, Clock::time_point deadline);
  // Moves what the last response left in the buffer to the end of `to`, n bytes at most.
  void takeBuffered(std::string& to, std::size_t n) {
    const std::size_t taken = std::min(n, buffer.size());
    const auto* bytes = static_cast<const char*>(buffer.data().data());
    to.append(bytes, taken);
    buffer.consume(taken);
  }
};

Connection::Connection(std::uint16_t port, ConnectionOptions options)
    : state_(std::make_unique<State>()) {
  // The state exists before anything below can throw, so its destructor closes the socket when the
  // constructor fails.
  State& s = *state_;
  s.options = std::move(options);
  s.host = s.options.host + ":" + std::to_string(port);
  const auto deadline = s.deadline();
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.fd < 0) {
    throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  if (s.options.receiveBuffer > 0) {
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &s.options.receiveBuffer,
                 sizeof s.options.receiveBuffer);
  }
  // A request goes out in more than one write: without this the second waits for the server's
  // delayed acknowledgement of the first (some 40 ms a request), as a browser's never does.
  const int noDelay = 1;
  ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  if (!s.options.source.empty()) {
    // The port stays 0, which lets the system choose one.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = ipv4(s.options.source);
    if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      throw std::runtime_error("bind to " + s.options.source + ": " + std::strerror(errno));
    }
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr = ipv4(s.options.host);
  int failure = 0;
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    failure = errno;
  }
  if (failure == EINPROGRESS) {
    // Made once the socket is writable; SO_ERROR then says how it went.
    socklen_t length = sizeof failure;
    // The socket also counts as ready when the connect was refused, so readiness alone proves
    // nothing. On success getsockopt replaces EINPROGRESS with 0.
    if (!waitReady(s.fd, POLLOUT, deadline)) {
      failure = ETIMEDOUT;
    } else if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
      failure = errno;
    }
  }
  if (failure != 0) {
    throw std::runtime_error("connect to " + s.host + ": " + std::strerror(failure));
  }
}

// Defaulted here and not in the header, where State is an incomplete type that unique_ptr could
// not delete.
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

std::optional<Response> Connection::request(std::string_view method, std::string_view target,
                                            const Headers& headers) {
  State& s = *state_;
  // One deadline covers both halves: with a timeout of 20 s, a request that takes 15 s to send
  // leaves 5 s for its response.
  const auto deadline = s.deadline();
  http::request<http::empty_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, s.host);
  for (const auto& [name, value] : headers) {
    // Inserting keeps repeated names as separate fields. A Host among the headers is therefore
    // added to the one set above and does not replace it.
    req.insert(name, value);
  }
  DeadlineStream stream(s.fd, deadline);
  error_code ec;
  http::write(stream, req, ec);
  if (ec) {
    // Other failures, such as a timeout, leave this false, so the client does not repeat the
    // request.
    s.unanswered = ec == net::error::broken_pipe || ec == net::error::connection_reset;
    s.fail("sending the request", ec);
    return std::nullopt;
  }
  return s.read(method == "HEAD", deadline);
}

std::optional<Response> Connection::State::read(bool toHead, Clock::time_point until) {
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(std::uint64_t{options.bodyLimit});
  // A response to HEAD may say Content-Length: 500 and send no body; without this the parser would
  // wait for those 500 bytes.
  parser.skip(toHead);
  DeadlineStream stream(fd, until);
  error_code ec;
  http::read(stream, buffer, parser, ec);
  if (ec) {
    // Beast reports end_of_stream when the stream ends before a message begins; an end in the
    // middle of one is a different error and does not count as unanswered.
    unanswered = !parser.got_some() &&
                 (ec == http::error::end_of_stream || ec == net::error::connection_reset);
    fail("reading the response", ec);
    return std::nullopt;
  }
  unanswered = false;
  return toResponse(parser.release());
}

std::optional<Response> Connection::readResponse(bool toHead) {
  return state_->read(toHead, state_->deadline());
}

// One deadline bounds all the pieces together. The unanswered flag keeps its earlier value.
bool Connection::send(std::string_view bytes) {
  DeadlineStream stream(state_->fd, state_->deadline());
  error_code ec;
  while (!bytes.empty()) {
    const std::size_t n = stream.write_some(net::buffer(bytes.data(), bytes.size()), ec);
    if (ec) {
      state_->fail("sending", ec);
      return false;
    }
    bytes.remove_prefix(n);
  }
  return true;
}

Connection::Rest Connection::readToEnd(std::chrono::milliseconds wait) {
  Rest rest;
  // Parsing a response may have read beyond its end; those bytes come first in the stream.
  state_->takeBuffered(rest.bytes, state_->buffer.size());
  // Set once for the whole read, so a peer that keeps sending small pieces cannot extend it.
  DeadlineStream stream(state_->fd, Clock::now() + wait);
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    error_code ec;
    const std::size_t n = stream.read_some(net::buffer(chunk), ec);
    rest.bytes.append(chunk.data(), n);
    if (ec == net::error::eof) {
      rest.ending = Ending::Closed;
      return rest;
    }
    if (ec) {
      // Every error but the timeout and the end of file handled above is reported as Reset.
      rest.ending = ec == beast::error::timeout ? Ending::TimedOut : Ending::Reset;
      state_->fail("reading to the end", ec);
      return rest;
    }
  }
}

std::string Connection::readUpTo(std::size_t n, std::chrono::milliseconds wait) {
  std::string got;
  state_->takeBuffered(got, n);
  while (got.size() < n) {
    // Made anew each round, so `wait` bounds each pause and not the total: with 100 ms, a piece
    // every 80 ms keeps the loop going until n bytes are there.
    DeadlineStream stream(state_->fd, Clock::now() + wait);
    const std::size_t have = got.size();
    // For n = 100000 the first read has room for 65536 bytes and, if that fills, the second for
    // 34464.
    got.resize(have + std::min(kReadChunk, n - have));
    error_code ec;
    const std::size_t r = stream.read_some(net::buffer(got.data() + have, got.size() - have), ec);
    // Cuts off the filler that the read did not overwrite; after an error r is 0 and all of it
    // goes.
    got.resize(have + r);
    if (ec) {
      state_->fail("reading", ec);
      break;
    }
  }
  return got;
}

void Connection::close() {
  state_->closeSocket();
}

void Connection::reset() {
  if (state_->fd >= 0) {
    // Must be set before the close: with a linger time of 0, closing drops unsent data and sends a
    // reset.
    const linger hard{1, 0};
    ::setsockopt(state_->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  state_->closeSocket();
}

// Tells only whether this side has closed; the peer ending the connection does not change it.
bool Connection::open() const {
  return state_->fd >= 0;
}

// The connection still owns the descriptor, which is -1 after a close.
int Connection::fd() const {
  return state_->fd;
}

const std::string& Connection::error() const {
  return state_->error;
}

bool Connection::endedUnanswered() const {
  return state_->unanswered;
}

Client::Client(std::uint16_t port, ConnectionOptions options)
    : port_(port), options_(std::move(options)) {}

// Connects on the first request, not in the constructor. The loop runs twice at most: a repeat
// starts without a connection, so `reused` is then false and a second failure is final.
std::optional<Response> Client::request(std::string_view method, std::string_view target,
                                        const Headers& headers) {
  for (;;) {
    const bool reused = connection_.has_value();
    if (!reused) {
      try {
        // The options are copied, as later connections need them too. If the connect throws,
        // connection_ stays empty and the count is unchanged.
        connection_.emplace(port_, options_);
        ++connections_;
      } catch (const std::exception& e) {
        error_ = e.what();
        return std::nullopt;
      }
    }
    auto response = connection_->request(method, target, headers);
    if (response) {
      if (!response->keepAlive) {
        connection_.reset();
      }
      return response;
    }
    // Copied before the reset below, which destroys the string it refers to.
    error_ = connection_->error();
    // A server may end an idle connection just as the next request leaves; on a new connection the
    // same failure is a real one.
    const bool again = reused && connection_->endedUnanswered();
    // Dropped after a timeout too, or a late response could be taken for the answer to the next
    // request.
    connection_.reset();
    if (!again) {
      return std::nullopt;
    }
  }
}

} // namespace picgallery::test
