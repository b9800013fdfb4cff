#include "app/gallery/http/server.h"

#include "app/gallery/http/keyed_bound.h"
#include "app/gallery/http/limits.h"
#include "app/gallery/http/proxy_header.h"
#include "app/gallery/http/spool.h"
#include "base/mutex.h"
#include "client/timed_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iterator>
#include <limits>
#include <list>
#include <optional>
#include <sys/sendfile.h>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace picgallery::http {

using picserver::client::TimedSocket;
namespace {

namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// After the server decides to close a connection whose client may still be sending (a refused
// body, pipelined requests), it stops sending and reads what still comes for this long, at most
// this much, before it closes: closing with unread bytes would reset the connection and could
// destroy the response on its way.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024;
// Connections accepted in one go, when they come in a burst.
constexpr std::size_t kAcceptBurst = 256;
// How long the listening waits before it accepts again when the process has no descriptor left.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Connections open now, in all and by client (the key clientOf gives; a trusted proxy's own
// connections under proxyKey, which no client's key can be).
using ConnectionCount = KeyedBound<std::string>;

// A connection's place in the count, given back when the connection ends.
class CountedConnection {
public:
  CountedConnection(ConnectionCount& count, std::string key)
      : count_(count), key_(std::move(key)) {}
  ~CountedConnection() { count_.Give(key_, 1); }
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;

  // Counts the connection under `key` instead, within the bound for one key; false, counted as it
  // was, when `key` has no room.
  bool Recount(std::string key) {
    if (!count_.Move(key_, key, 1)) {
      return false;
    }
    key_ = std::move(key);
    return true;
  }

private:
  ConnectionCount& count_;
  std::string key_;
};

// The key under which a trusted proxy's own connections are counted.
std::string proxyKey(const std::string& address) {
  return "proxy " + address;
}

// A visitor's address as the log shows it, and the key of the bounds for each address: an IPv4
// address as it is (also one an IPv6 proxy maps into IPv6), an IPv6 one's key its /64 network.
struct Client {
  std::string shown;
  std::string key;
};
Client clientOf(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    const std::string v4 =
        asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return {v4, v4};
  }
  if (address.is_v6()) {
    return {address.to_string(),
            asio::ip::make_network_v6(address.to_v6(), 64).canonical().to_string()};
  }
  return {address.to_string(), address.to_string()};
}

// What ends a chunk's bytes.
constexpr std::string_view kChunkEnd = "\r\n";

// The line that begins a chunk of `size` bytes.
std::string chunkSize(std::size_t size) {
  char line[24];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  return line;
}

bool isParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

} // namespace

// The connections of one event loop that have no request under way, the longest idle first.
// Touched only on that loop.
using IdleList = std::list<Connection*>;

// One browser connection: its socket, its deadlines and the client's address.
struct Connection : TimedSocket {
  Connection(tcp::socket s, std::string address, IdleList& idleOnLoop, Spool* spoolTo,
             bool fromProxy)
      : TimedSocket(std::move(s)), remote(address), client(std::move(address)), idle(idleOnLoop),
        spool(spoolTo), viaProxy(fromProxy) {}

  // Writes every byte a serializer has (or, headAlone, its head), each piece within `perPiece`.
  template <class Serializer>
  asio::awaitable<bool> writeAll(Serializer& serializer, bool headAlone = false,
                                 Clock::duration perPiece = limits::kSendTimeout) {
    serializer.limit(limits::kWritePiece);
    serializer.split(headAlone);
    while (headAlone ? !serializer.is_header_done() : !serializer.is_done()) {
      arm(perPiece);
      const auto [ec, n] = co_await bhttp::async_write_some(socket, serializer, kTuple);
      if (ec) {
        co_return false;
      }
    }
    co_return true;
  }
  template <class Buffers> asio::awaitable<bool> writeBuffers(const Buffers& buffers) {
    arm(limits::kSendTimeout);
    const auto [ec, n] = co_await asio::async_write(socket, buffers, kTuple);
    co_return !ec;
  }

  // Writes `parts` one after the other: at once as far as the socket takes them, the rest from a
  // spool file when the spool has room for it (`dropped` is called once it is there), else from
  // memory.  Every wait for the client is cut after kSendTimeout without a byte taken.
  asio::awaitable<bool> writeSpooled(std::vector<asio::const_buffer> parts,
                                     std::function<void()> dropped) {
    std::size_t total = 0;
    for (const auto& part : parts) {
      total += part.size();
    }
    // What the socket takes now, without waiting.
    beast::buffers_suffix<std::vector<asio::const_buffer>> unsent(parts);
    std::size_t sent = 0;
    while (sent < total) {
      error_code ec;
      const std::size_t n = socket.write_some(unsent, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        break;
      }
      if (ec) {
        co_return false;
      }
      unsent.consume(n);
      sent += n;
    }
    if (sent == total) {
      co_return true;
    }
    std::vector<asio::const_buffer> rest;
    for (const auto part : unsent) {
      rest.push_back(part);
    }
    std::optional<Spool::File> file =
        spool != nullptr ? spool->Write(remote, rest) : std::optional<Spool::File>();
    if (!file) {
      // From memory, a piece at a time, each within the send deadline.
      while (sent < total) {
        const auto piece = beast::buffers_prefix(limits::kWritePiece, unsent);
        const std::size_t size = beast::buffer_bytes(piece);
        const bool ok = co_await writeBuffers(piece);
        if (!ok) {
          co_return false;
        }
        unsent.consume(size);
        sent += size;
      }
      co_return true;
    }
    dropped();
    off_t offset = 0;
    while (static_cast<std::size_t>(offset) < file->size()) {
      const ssize_t n = ::sendfile(socket.native_handle(), file->fd(), &offset,
                                   file->size() - static_cast<std::size_t>(offset));
      if (n > 0) {
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        co_return false;
      }
      arm(limits::kSendTimeout);
      const auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
      if (ec) {
        co_return false;
      }
    }
    co_return true;
  }

  // The client's address for the log, and its key in the bounds for each address (clientOf):
  // the peer's, or once its PROXY header is read the visitor's that it names.
  std::string remote;
  std::string client;
  // Its place in its loop's idle list while it has no request under way.
  IdleList& idle;
  IdleList::iterator idleAt;
  bool listed = false;
  Spool* const spool;  // none: nothing is spooled
  const bool viaProxy; // from a trusted proxy: it begins with a PROXY header
};

// A connection listed as idle while it waits for a request's first byte, and no longer.
class IdleWait {
public:
  explicit IdleWait(Connection& c) : c_(c) {
    c_.idleAt = c_.idle.insert(c_.idle.end(), &c_);
    c_.listed = true;
  }
  ~IdleWait() {
    if (c_.listed) {
      c_.idle.erase(c_.idleAt);
      c_.listed = false;
    }
  }
  IdleWait(const IdleWait&) = delete;
  IdleWait& operator=(const IdleWait&) = delete;

private:
  Connection& c_;
};

Responder::Responder(Connection& connection, const Request& request, bool mayKeepAlive,
                     const CommonFields& everyResponse)
    : connection_(connection), request_(request), headOnly_(request.method() == bhttp::verb::head),
      keepAlive_(mayKeepAlive && request.keep_alive()) {
  head_.version(request.version());
  head_.result(bhttp::status::ok);
  for (const auto& [name, value] : everyResponse) {
    head_.set(name, value);
  }
}

const std::string& Responder::remoteAddress() const noexcept {
  return connection_.client;
}

asio::awaitable<bool> Responder::Send(std::string_view body) {
  answered_ = true;
  head_.keep_alive(keepAlive_);
  head_.content_length(body.size());
  bool ok = false;
  if (headOnly_) {
    bhttp::response_serializer<bhttp::empty_body> serializer(head_);
    ok = co_await connection_.writeAll(serializer);
  } else {
    bhttp::response<bhttp::span_body<const char>> response(
        static_cast<const bhttp::response_header<>&>(head_));
    response.body() = {body.data(), body.size()};
    bhttp::response_serializer<bhttp::span_body<const char>> serializer(response);
    ok = co_await connection_.writeAll(serializer);
    bodyBytes_ = ok ? body.size() : 0;
  }
  failed_ = !ok;
  co_return ok;
}

asio::awaitable<bool> Responder::SendSpooled(std::string_view body, std::function<void()> dropped) {
  if (headOnly_) {
    co_return co_await Send(body);
  }
  answered_ = true;
  head_.keep_alive(keepAlive_);
  head_.content_length(body.size());
  // The head as a write of its own: it is small, and the body goes on from memory or a file.
  bhttp::response_serializer<bhttp::empty_body> serializer(head_);
  bool ok = co_await connection_.writeAll(serializer, true);
  if (ok) {
    std::vector<asio::const_buffer> parts(1, asio::const_buffer(body.data(), body.size()));
    ok = co_await connection_.writeSpooled(std::move(parts), dropped);
  }
  bodyBytes_ = ok ? body.size() : 0;
  failed_ = !ok;
  co_return ok;
}

asio::awaitable<bool> Responder::WriteSpooled(std::string_view piece,
                                              std::function<void()> dropped) {
  if (failed_ || headOnly_ || piece.empty()) {
    co_return !failed_;
  }
  const std::string size = chunked_ ? chunkSize(piece.size()) : std::string();
  std::vector<asio::const_buffer> parts;
  if (chunked_) {
    parts.emplace_back(size.data(), size.size());
  }
  parts.emplace_back(piece.data(), piece.size());
  if (chunked_) {
    parts.emplace_back(kChunkEnd.data(), kChunkEnd.size());
  }
  const std::size_t bytes = piece.size();
  const bool ok = co_await connection_.writeSpooled(std::move(parts), dropped);
  if (ok) {
    bodyBytes_ += bytes;
  }
  failed_ = !ok;
  co_return ok;
}

asio::awaitable<bool> Responder::SendHeadOnly() {
  answered_ = true;
  head_.keep_alive(keepAlive_);
  bhttp::response_serializer<bhttp::empty_body> serializer(head_);
  const bool ok = co_await connection_.writeAll(serializer);
  failed_ = !ok;
  co_return ok;
}

asio::awaitable<bool> Responder::BeginStream() {
  answered_ = true;
  if (head_.version() < 11) {
    keepAlive_ = false; // only the close can end a body of unknown length
  }
  head_.keep_alive(keepAlive_);
  if (!headOnly_ && head_.version() >= 11) {
    head_.chunked(true);
    chunked_ = true;
  }
  // The head alone: the serializer of an empty chunked body would write its last chunk too.
  bhttp::response_serializer<bhttp::empty_body> serializer(head_);
  const bool ok = co_await connection_.writeAll(serializer, true);
  failed_ = !ok;
  co_return ok;
}

asio::awaitable<bool> Responder::Write(std::string_view piece) {
  if (failed_ || headOnly_ || piece.empty()) {
    co_return !failed_;
  }
  bool ok = false;
  while (!piece.empty()) {
    const std::string_view part = piece.substr(0, limits::kWritePiece);
    const asio::const_buffer bytes(part.data(), part.size());
    if (chunked_) {
      ok = co_await connection_.writeBuffers(bhttp::make_chunk(bytes));
    } else {
      ok = co_await connection_.writeBuffers(bytes);
    }
    if (!ok) {
      break;
    }
    bodyBytes_ += part.size();
    piece.remove_prefix(part.size());
  }
  failed_ = !ok;
  co_return ok;
}

asio::awaitable<bool> Responder::EndStream() {
  if (failed_ || !chunked_) {
    co_return !failed_;
  }
  const bool ok = co_await connection_.writeBuffers(bhttp::make_chunk_last());
  failed_ = !ok;
  co_return ok;
}

void Responder::Abort() noexcept {
  failed_ = true;
  keepAlive_ = false;
}

struct Server::Impl {
  explicit Impl(Setup s) : setup(std::move(s)) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    idle.resize(threads);
    for (unsigned i = 0; i < threads; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
    }
  }

  asio::awaitable<void> listen();
  // A new connection: counted, or closed at once beyond the bounds; served on loop `loop`.  Near
  // the bound it has a connection with no request under way closed.
  void admit(tcp::socket socket, std::size_t loop);
  std::size_t nextLoop() { return acceptedCount++ % loops.size(); }
  // Closes the connection of loop `loop` that has been idle longest, if it has one; on that loop.
  void closeLongestIdle(std::size_t loop);
  bool trusts(std::uint32_t address) const {
    return std::any_of(setup.trustedProxies.begin(), setup.trustedProxies.end(),
                       [address](const auto& network) { return network.Contains(address); });
  }
  asio::awaitable<void> session(std::shared_ptr<Connection> connection, CountedConnection& counted);
  // What became of a trusted proxy's connection at its start.
  enum class ProxyStart {
    Taken,   // its header is read: the request follows
    Refused, // no header, a bad one, or one too late: answered with a refusal
    Closed,  // the proxy closed it, or its visitor has no room in the connection bound
  };
  // Reads the PROXY header a trusted proxy's connection begins with into `buffer` and takes it
  // out, leaving what follows; the visitor it names becomes the connection's client.
  asio::awaitable<ProxyStart> takeProxyHeader(Connection& connection, beast::flat_buffer& buffer,
                                              CountedConnection& counted);
  // Answers a request the server will not pass on, then the connection ends.
  asio::awaitable<void> refuse(Connection& connection, unsigned status, std::string_view text);
  // Stops sending, reads what the client still sends for a while, and closes.
  asio::awaitable<void> linger(Connection& connection);
  void logLine(const Connection& connection, std::string_view method, std::string_view target,
               unsigned version, unsigned status, std::uint64_t bytes) const {
    if (setup.log) {
      setup.log(LogEntry{connection.remote, method, target, version, status, bytes});
    }
  }

  const Setup setup;
  ConnectionCount count{limits::kMaxConnections,
                        limits::kMaxConnectionsPerAddress}; // before the loops: the connections
                                                            // give their place back as they end
  // The idle connections of each loop, before the loops: the connections leave them as they end.
  std::vector<IdleList> idle;
  // One event loop per thread: made here, run by Serve() and ended by it under stateMutex (Stop()
  // stops them under it as well).
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::size_t acceptedCount = 0; // the listening's own
  std::size_t closedCount = 0;   // the listening's own: loops asked to close an idle connection

  picserver::Mutex stateMutex; // guards serving and stopping
  std::condition_variable served;
  bool serving GUARDED_BY(stateMutex) = false;
  bool stopping GUARDED_BY(stateMutex) = false;
};

void Server::Impl::closeLongestIdle(std::size_t loop) {
  IdleList& list = idle[loop];
  if (list.empty()) {
    return;
  }
  Connection& c = *list.front();
  list.pop_front();
  c.listed = false;
  // Its wait for a request ends, and with it the connection; a request whose first bytes have
  // come already is answered.
  error_code ignored;
  c.socket.cancel(ignored);
}

void Server::Impl::admit(tcp::socket socket, std::size_t loop) {
  error_code peerError;
  const tcp::endpoint peer = socket.remote_endpoint(peerError);
  if (peerError || !peer.address().is_v4()) {
    return;
  }
  const bool viaProxy = trusts(peer.address().to_v4().to_uint());
  std::string address = peer.address().to_v4().to_string();
  // A proxy's connection is bound by the bound in all only: its visitors are counted once known.
  std::string key = viaProxy ? proxyKey(address) : address;
  const bool taken = count.Take(key, 1, viaProxy ? count.Total() : count.PerKey());
  if (count.Held() + limits::kSpareConnections > count.Total()) {
    // The loops in turn close their longest idle connection: room for the next one.
    const std::size_t closing = closedCount++ % loops.size();
    asio::post(*loops[closing], [this, closing] { closeLongestIdle(closing); });
  }
  if (!taken) {
    return; // closed at once: beyond the bounds
  }
  socket.set_option(tcp::no_delay(true), peerError);
  // Writes that do not wait: what the client does not take at once can go to the spool.
  socket.non_blocking(true, peerError);
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(address), idle[loop],
                                                 setup.spool, viaProxy);
  asio::co_spawn(
      *loops[loop],
      [](Impl& impl, std::shared_ptr<Connection> c, std::string from) -> asio::awaitable<void> {
        CountedConnection counted(impl.count, std::move(from));
        co_await impl.session(std::move(c), counted);
      }(*this, std::move(connection), std::move(key)),
      asio::detached);
}

asio::awaitable<void> Server::Impl::listen() {
  asio::steady_timer pause(acceptor->get_executor());
  acceptor->non_blocking(true);
  for (;;) {
    const std::size_t loop = nextLoop();
    auto [ec, socket] = co_await acceptor->async_accept(*loops[loop], kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
        co_return;
      }
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(kTuple);
      }
      continue;
    }
    admit(std::move(socket), loop);
    // The rest of a burst at once: one accept per turn of this loop would leave the connections
    // queued behind every ready connection of this thread, each turn.
    for (std::size_t more = 0; more < kAcceptBurst; ++more) {
      const std::size_t target = nextLoop();
      tcp::socket next(*loops[target]);
      acceptor->accept(next, ec);
      if (ec) {
        break;
      }
      admit(std::move(next), target);
    }
  }
}

asio::awaitable<Server::Impl::ProxyStart>
Server::Impl::takeProxyHeader(Connection& c, beast::flat_buffer& buffer,
                              CountedConnection& counted) {
  // The whole header within a head's deadline from the connection's start: a proxy sends it at
  // once, and a sender that trickles it holds the connection no longer than a head.
  c.arm(limits::kHeadDeadline);
  for (;;) {
    const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    const ProxyHeader header = ReadProxyHeader(bytes);
    switch (header.outcome) {
    case ProxyHeader::Outcome::Incomplete: {
      // What follows the header may come with it: it stays in the buffer for the request.
      const auto [ec, n] =
          co_await c.socket.async_read_some(buffer.prepare(limits::kMaxProxyHeaderBytes), kTuple);
      if (ec) {
        if (c.timedOut) {
          co_await refuse(c, 408, "The proxy's PROXY protocol header did not arrive in time.");
          co_return ProxyStart::Refused;
        }
        co_return ProxyStart::Closed;
      }
      buffer.commit(n);
      continue;
    }
    case ProxyHeader::Outcome::Invalid:
      co_await refuse(c, 400,
                      "A connection from this proxy must begin with a PROXY protocol header.");
      co_return ProxyStart::Refused;
    case ProxyHeader::Outcome::Local:
      break; // the proxy's own connection: it stays the client
    case ProxyHeader::Outcome::Proxied: {
      Client visitor = clientOf(header.visitor);
      if (!counted.Recount(visitor.key)) {
        co_return ProxyStart::Closed; // at once, as beyond the bound of a direct connection
      }
      c.remote = std::move(visitor.shown);
      c.client = std::move(visitor.key);
      break;
    }
    }
    buffer.consume(header.length);
    co_return ProxyStart::Taken;
  }
}

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Connection> connection,
                                            CountedConnection& counted) {
  Connection& c = *connection;
  beast::flat_buffer buffer;
  bool lingerFirst = true; // false: the connection ends at once
  const ProxyStart start =
      c.viaProxy ? co_await takeProxyHeader(c, buffer, counted) : ProxyStart::Taken;
  for (std::size_t answered = 0;
       start == ProxyStart::Taken && answered < limits::kMaxRequestsPerConnection; ++answered) {
    if (buffer.size() == 0) {
      // Idle: no request under way.  Near the connection bound it may be closed for a new one.
      c.arm(limits::kIdleTimeout);
      error_code ec;
      std::size_t n = 0;
      {
        const IdleWait listed(c);
        std::tie(ec, n) = co_await c.socket.async_read_some(buffer.prepare(4096), kTuple);
      }
      if (ec) {
        lingerFirst = false; // a timeout, the client's close, or closed for room: nothing to say
        break;
      }
      buffer.commit(n);
    }
    // The head's first byte is here: the whole head within its deadline.
    c.arm(limits::kHeadDeadline);
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits::kMaxHeadBytes));
    const auto [ec, n] = co_await bhttp::async_read_header(c.socket, buffer, parser, kTuple);
    if (ec) {
      if (c.timedOut) {
        co_await refuse(c, 408, "The request did not arrive in time.");
      } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        co_await refuse(c, 431, "The request's head is larger than the gallery takes.");
      } else if (isParseError(ec)) {
        co_await refuse(c, 400, "The request was malformed.");
      } else {
        lingerFirst = false; // the client closed or reset the connection mid-head
      }
      break;
    }
    const Request& request = parser.get();
    if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) >
        limits::kMaxHeaderLines) {
      co_await refuse(c, 431, "The request has more header lines than the gallery takes.");
      break;
    }
    // The gallery takes no request body: one would have to be read past, and a body left unread
    // would be taken for the next request.
    if (parser.chunked() || request.count(bhttp::field::transfer_encoding) != 0 ||
        parser.content_length().value_or(0) != 0) {
      co_await refuse(c, 413, "The gallery takes no request body.");
      break;
    }
    if (request.version() != 10 && request.version() != 11) {
      co_await refuse(c, 400, "The gallery speaks HTTP/1.0 and HTTP/1.1.");
      break;
    }
    Responder responder(c, request, answered + 1 < limits::kMaxRequestsPerConnection,
                        setup.everyResponse);
    std::string failure;
    try {
      co_await setup.handler(request, responder);
    } catch (const std::exception& e) {
      failure = std::string("The gallery failed: ") + e.what();
    }
    if (!responder.answered()) {
      co_await refuse(c, 500, failure.empty() ? "The gallery failed." : failure);
      break;
    }
    logLine(c, request.method_string(), request.target(), request.version(), responder.status(),
            responder.bodyBytes());
    if (!responder.keepsAlive()) {
      // A response cut short ends the connection at once; a whole one in an orderly way.
      lingerFirst = !responder.failed();
      break;
    }
  }
  if (start == ProxyStart::Closed) {
    lingerFirst = false;
  }
  if (lingerFirst) {
    co_await linger(c);
  }
  c.disarm();
  error_code ignored;
  c.socket.close(ignored);
}

asio::awaitable<void> Server::Impl::refuse(Connection& c, unsigned status, std::string_view text) {
  bhttp::response<bhttp::string_body> response(static_cast<bhttp::status>(status), 11);
  for (const auto& [name, value] : setup.everyResponse) {
    response.set(name, value);
  }
  response.set(bhttp::field::content_type, "text/html; charset=utf-8");
  response.set(bhttp::field::cache_control, "no-store");
  response.keep_alive(false);
  if (setup.refusal) {
    response.body() = setup.refusal(status, text);
  }
  response.prepare_payload();
  bhttp::response_serializer<bhttp::string_body> serializer(response);
  const bool ok = co_await c.writeAll(serializer, false, limits::kRefusalWriteTimeout);
  logLine(c, "-", "-", 11, status, ok ? response.body().size() : 0);
}

asio::awaitable<void> Server::Impl::linger(Connection& c) {
  if (!c.socket.is_open()) {
    co_return;
  }
  error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  c.arm(kLingerTime);
  char discard[4096];
  std::size_t read = 0;
  while (read < kLingerBytes) {
    const auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(discard), kTuple);
    if (ec) {
      break;
    }
    read += n;
  }
}

Server::Server(Setup setup) : impl_(std::make_unique<Impl>(std::move(setup))) {}

Server::~Server() {
  Stop();
}

std::uint16_t Server::Bind(const std::string& host, std::uint16_t port) {
  error_code ec;
  const auto address = asio::ip::make_address_v4(host, ec);
  if (ec) {
    return 0;
  }
  tcp::acceptor acceptor(*impl_->loops.front());
  const tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  // Only an address whose old connections linger is reused, so that a restart can bind at
  // once; never SO_REUSEPORT, which would let a second program share the port unnoticed.
  if (!ec) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    // The kernel grants at most net.core.somaxconn: the system's largest backlog.
    acceptor.listen(std::numeric_limits<int>::max(), ec);
  }
  if (ec) {
    return 0;
  }
  const std::uint16_t bound = acceptor.local_endpoint(ec).port();
  impl_->acceptor.emplace(std::move(acceptor));
  return ec ? 0 : bound;
}

void Server::Serve() {
  {
    picserver::MutexLock lock(impl_->stateMutex);
    if (impl_->stopping || !impl_->acceptor) {
      return;
    }
    impl_->serving = true;
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (auto& loop : impl_->loops) {
    busy.push_back(asio::make_work_guard(*loop));
  }
  asio::co_spawn(*impl_->loops.front(), impl_->listen(), asio::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->loops.size(); ++i) {
    threads.emplace_back([loop = impl_->loops[i].get()] { loop->run(); });
  }
  impl_->loops.front()->run();
  for (auto& thread : threads) {
    thread.join();
  }
  busy.clear();
  if (impl_->setup.loopsStopped) {
    impl_->setup.loopsStopped();
  }
  {
    // Every loop has stopped: the listening and the connections end with them.
    picserver::MutexLock lock(impl_->stateMutex);
    error_code ignored;
    impl_->acceptor->close(ignored);
    impl_->loops.clear();
    impl_->serving = false;
  }
  impl_->served.notify_all();
}

void Server::Stop() {
  picserver::MutexLock lock(impl_->stateMutex);
  impl_->stopping = true;
  if (impl_->serving) {
    for (auto& loop : impl_->loops) {
      loop->stop();
    }
  }
  while (impl_->serving) {
    lock.WaitUntil(impl_->served, Clock::now() + std::chrono::milliseconds(10));
  }
}

} // namespace picgallery::http
