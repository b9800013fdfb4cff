/*
 * Runs a request and its reply as coroutines, with every network wait bounded by a deadline armed
 * on the socket. One attempt goes in a fixed order: locate the server, connect, send the line,
 * then read pieces until the server ends the stream. AsyncExchange repeats that sequence as its
 * Attempts object decides, and AsyncFetch collects the pieces in memory. Lookups that block are
 * moved to the executor given in the options, while socket errors and expired deadlines become
 * ProtocolError failures.
 */
#include "client/async_exchange.h"

#include "client/timed_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <utility>

namespace picserver::client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Operations awaited with this return their error code instead of throwing, so the code after them
// can disarm the deadline and ask whether it had passed before choosing a failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The pieces AsyncExchange reads a reply in, as Exchange does.
constexpr std::size_t kPiece = 64 * 1024;

// The errno of a failed socket operation; EIO for what is no system error.
int errnoOf(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? ec.value() : EIO;
}

// What `call` returns, called on options.blocking; what it throws is thrown here.  The call is
// copied for the blocking thread: the copy lives as long as the job, whatever becomes of this
// coroutine.  (GCC 12 destroys a temporary of a co_await expression twice when the awaited
// operation throws: here and in the callers, what is passed on through a co_await is named.)
template <class Result, class Call>
asio::awaitable<Result> onBlocking(const AsyncOptions& options, const Call& call) {
  // An executor that was never set tests false; spawning on it could not work, so the missing
  // option is reported here.
  if (!options.blocking) {
    throw std::invalid_argument("an asynchronous exchange that must look its server up needs an "
                                "executor to block on");
  }
  auto job = [call]() -> asio::awaitable<Result> { co_return call(); };
  // The awaiting coroutine is suspended, not its thread, so the event loop serves others
  // meanwhile.
  co_return co_await asio::co_spawn(options.blocking, std::move(job), asio::use_awaitable);
}

} // namespace

asio::awaitable<ServerAddress> AsyncLocate(const ServerAddress& server,
                                           const AsyncOptions& options) {
  // Without a locator there is nothing to block on, so options.blocking may be unset.
  if (!server.locate) {
    co_return server;
  }
  Endpoint found = co_await onBlocking<Endpoint>(options, server.locate);
  co_return At(server, std::move(found));
}

AsyncRequest::AsyncRequest(std::shared_ptr<TimedSocket> socket, ServerAddress server,
                           AsyncOptions options, Clock::time_point begun)
    : socket_(std::move(socket)), server_(std::move(server)), options_(std::move(options)),
      begun_(begun) {}

// The moved-from request has a null socket_, so its destructor closes nothing.
AsyncRequest::AsyncRequest(AsyncRequest&& other) noexcept = default;

AsyncRequest& AsyncRequest::operator=(AsyncRequest&& other) noexcept {
  if (this != &other) {
    // The connection being replaced is disarmed and closed before its pointer is overwritten.
    close();
    socket_ = std::move(other.socket_);
    server_ = std::move(other.server_);
    options_ = std::move(other.options_);
    begun_ = other.begun_;
    check_ = other.check_;
    ended_ = other.ended_;
  }
  return *this;
}

AsyncRequest::~AsyncRequest() {
  close();
}

// Does nothing without a socket, so it may run after a move or a second time. The error code
// overload keeps a failing close from throwing out of a noexcept function.
void AsyncRequest::close() noexcept {
  if (socket_) {
    socket_->disarm();
    boost::system::error_code ignored;
    socket_->socket.close(ignored);
    socket_.reset();
  }
}

asio::awaitable<AsyncRequest> AsyncRequest::Connect(const ServerAddress& where,
                                                    const AsyncOptions& options,
                                                    Clock::time_point begun) {
  sockaddr_in address{};
  // A numeric address is converted right here and needs no blocking executor; only a host name
  // goes there, with its own copy of the server.
  if (IsAddress(where)) {
    address = ResolveIPv4(where);
  } else {
    const auto lookup = [host = where] { return ResolveIPv4(host); };
    address = co_await onBlocking<sockaddr_in>(options, lookup);
  }
  const tcp::endpoint endpoint(asio::ip::address_v4(ntohl(address.sin_addr.s_addr)), where.port);
  auto timed = std::make_shared<TimedSocket>(tcp::socket(co_await asio::this_coro::executor));
  // The buffer size has to be set before the handshake, in which TCP settles its window scaling,
  // so the socket is opened by hand here. Otherwise async_connect opens it.
  if (options.receiveBuffer > 0) {
    boost::system::error_code ec;
    timed->socket.open(tcp::v4(), ec);
    if (!ec) {
      timed->socket.set_option(asio::socket_base::receive_buffer_size(options.receiveBuffer), ec);
    }
    if (ec) {
      throw failure::CannotConnect(where, ec.value());
    }
  }
  // Counted from begun, not from now, so a lookup uses up part of the time: with a timeout of 5 s
  // and a lookup of 2 s, 3 s remain to connect.
  timed->arm(begun + where.timeout);
  const auto [error] = co_await timed->socket.async_connect(endpoint, kTuple);
  timed->disarm();
  if (error) {
    // The deadline is asked about first, because the error code of an operation it ended does not
    // name the timeout.
    if (timed->timedOut) {
      throw failure::NoConnection(where);
    }
    throw SocketFailure(where, errnoOf(error), failure::CannotConnect);
  }
  co_return AsyncRequest(std::move(timed), where, options, begun);
}

asio::awaitable<void> AsyncRequest::Send(std::string_view line, ReplyCheck check) {
  check_ = check;
  // The copy lives in the coroutine's frame, so the buffer stays in place until the write has
  // finished.
  const std::string request = std::string(line) + "\r\n";
  TimedSocket& s = *socket_;
  // The line and the reply's first byte, within the timeout.
  s.arm(Clock::now() + server_.timeout);
  {
    const auto [error, n] = co_await asio::async_write(s.socket, asio::buffer(request), kTuple);
    if (error) {
      s.disarm();
      if (s.timedOut) {
        throw failure::NoReply(server_);
      }
      throw SocketFailure(server_, errnoOf(error), failure::CannotSend);
    }
  }
  // This wait takes no bytes: the first one stays in the socket for ReadSome. An end of stream
  // wakes it too, and is also left for ReadSome to judge.
  const auto [error] = co_await s.socket.async_wait(tcp::socket::wait_read, kTuple);
  s.disarm();
  if (error) {
    if (s.timedOut) {
      throw failure::NoReply(server_);
    }
    throw SocketFailure(server_, errnoOf(error), failure::CannotReceive);
  }
}

asio::awaitable<bool> AsyncRequest::ReadSome(std::string& into, std::size_t most) {
  // After the end, further calls return false without touching the socket.
  if (ended_) {
    co_return false;
  }
  TimedSocket& s = *socket_;
  // Each read waits at most the timeout; the whole reply's deadline grows with what has come.
  auto deadline = Clock::now() + server_.timeout;
  // Example: with a timeout of 10 s, a rate of 1000 bytes per second and 5000 bytes received, the
  // reply may last until 15 s after begun_. The earlier of this and the single read's deadline
  // counts.
  if (options_.slowestBytesPerSecond > 0) {
    const auto allowed = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(Received()) / static_cast<double>(options_.slowestBytesPerSecond)));
    deadline = std::min(deadline, begun_ + server_.timeout + allowed);
  }
  s.arm(deadline);
  const std::size_t before = into.size();
  // The string is grown to give the read its room and cut back afterwards to what came, so earlier
  // content stays in front. The caller must leave the string alone until the read completes.
  into.resize(before + most);
  const auto [error, n] =
      co_await s.socket.async_read_some(asio::buffer(into.data() + before, most), kTuple);
  s.disarm();
  into.resize(before + n);
  check_.Add(std::string_view(into).substr(before));
  // A reply of exactly the largest size passes; one byte more fails, even if the server would have
  // ended there.
  if (options_.largest > 0 && Received() > options_.largest) {
    throw failure::LongerThan(server_, options_.largest);
  }
  if (!error) {
    co_return true;
  }
  // An orderly close arrives as this error. Whether the reply may end here is up to check_, which
  // throws if it is not whole.
  if (error == asio::error::eof) {
    ended_ = true;
    check_.Ended(server_);
    co_return false;
  }
  if (s.timedOut) {
    throw Received() > 0 ? failure::StoppedSending(server_) : failure::NoReply(server_);
  }
  throw SocketFailure(server_, errnoOf(error), failure::CannotReceive);
}

// The parameters are references and are used again after each suspension, so what they refer to
// must outlive the awaited exchange.
asio::awaitable<void> AsyncExchange(const ServerAddress& server, std::string_view line,
                                    const ReplyTarget& target, const AsyncOptions& options,
                                    const RetryNotice& retrying) {
  const std::string request(line);
  Attempts attempts(server, retrying);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // (A coroutine cannot wait inside a catch block: each failure is kept and handled after it.)
    std::optional<ProtocolError> failure;
    // Located anew in each round, so a retry can follow a server that has moved.
    ServerAddress where;
    try {
      where = co_await AsyncLocate(server, options);
    } catch (const ProtocolError& e) {
      failure = e;
    }
    if (failure) {
      // A lookup worth repeating goes straight to the next round, past the pause at the loop's
      // end.
      if (!attempts.AfterLookup(*failure)) {
        throw *failure;
      }
      continue;
    }
    std::uint64_t taken = 0; // bytes that reached target.take
    try {
      // begun defaults to the time of this call, so each attempt has a deadline of its own.
      // Leaving the try block destroys the request, which closes the connection before any pause.
      AsyncRequest asked = co_await AsyncRequest::Connect(where, options);
      co_await asked.Send(request, attempts.Check(target.form));
      std::string piece;
      for (bool more = true; more;) {
        piece.clear();
        more = co_await asked.ReadSome(piece, kPiece);
        // Bytes are passed on before the loop tests more, so none that came with the last call are
        // lost. When ReadSome throws, its piece is neither handed over nor counted.
        if (!piece.empty()) {
          taken += piece.size();
          target.take(piece);
        }
      }
      co_return;
    } catch (const ProtocolError& e) {
      failure = e;
    }
    // Bytes already handed over cannot be taken back here, so the decision gets their count and
    // the target's restart. No value means giving up; zero means trying again at once.
    const auto wait = attempts.AfterFailure(*failure, taken, target.restart);
    if (!wait) {
      throw *failure;
    }
    if (*wait > std::chrono::milliseconds::zero()) {
      pause.expires_after(*wait);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
}

asio::awaitable<Reply> AsyncFetch(const ServerAddress& server, std::string_view line,
                                  const AsyncOptions& options, const RetryNotice& retrying,
                                  ReplyForm form) {
  std::string bytes;
  // Both lambdas refer to bytes in this coroutine's frame, which lasts until the exchange below is
  // done. Restart can always agree, since nothing has left this function yet.
  const ReplyTarget target{.take = [&bytes](std::string_view piece) { bytes += piece; },
                           .restart =
                               [&bytes] {
                                 bytes.clear();
                                 return true;
                               },
                           .form = form};
  co_await AsyncExchange(server, line, target, options, retrying);
  co_return WholeReply(std::move(bytes));
}

} // namespace picserver::client
