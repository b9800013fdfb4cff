// The gallery's HTTP/1.1 server: listening, the bounds on connections, and every connection's
// life — reading request heads within their limits, refusing what breaks them, keep-alive and
// pipelined requests answered in order, responses written with a deadline for every piece.
//
// Event-driven on Boost.Asio: one event loop per thread, each connection a coroutine on one of
// them, so a connection that waits costs memory, not a thread.  What a request is answered with
// is the Handler's; the server adds nothing to a response but its framing.
#pragma once

#include "app/options/ipv4_network.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace picgallery::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A request as the handler gets it: its head; requests carry no body.
using Request = beast::http::request<beast::http::empty_body>;
// A response's status and fields (its body is the Responder's to send).
using ResponseHead = beast::http::response<beast::http::empty_body>;

struct Connection;
class Spool;
// Header fields that every response carries, refusals included (security policies and such).
using CommonFields = std::vector<std::pair<std::string, std::string>>;

// How a handler answers one request: set the head, then either Send a whole body, or stream one
// with BeginStream, Write and EndStream.  Each returns false when the client is gone or was cut;
// the handler then stops.  A handler that answers nothing gets a 500 sent for it.
class Responder {
public:
  // mayKeepAlive: false for the last request a connection may carry.
  Responder(Connection& connection, const Request& request, bool mayKeepAlive,
            const CommonFields& everyResponse);

  ResponseHead& head() noexcept { return head_; }
  // The request this answers.
  const Request& request() const noexcept { return request_; }
  // HEAD request: the head is sent with the length a body would have, and no body.
  bool headOnly() const noexcept { return headOnly_; }
  // The client as the bounds for each address count it: its IPv4 address, or the /64 network of
  // an IPv6 one (a host is given a /64 of its own, and may take any address in it); behind a
  // trusted proxy the visitor's.
  const std::string& remoteAddress() const noexcept;

  // The head with Content-Length, then the body.
  asio::awaitable<bool> Send(std::string_view body);
  // The head alone, with neither body nor length (304).
  asio::awaitable<bool> SendHeadOnly();
  // The head without a length: chunked on HTTP/1.1, on HTTP/1.0 the connection's close ends the
  // body.
  asio::awaitable<bool> BeginStream();
  asio::awaitable<bool> Write(std::string_view piece);

  // Send and Write for bytes that need not stay in memory while a slow client takes them: what
  // the client does not take at once is written to a spool file (Setup::spool, while it has room)
  // and sent from there, `dropped` being called once the bytes are no longer read, so that the
  // caller may let go of them; without room they are sent from memory as Send and Write do.
  asio::awaitable<bool> SendSpooled(std::string_view body, std::function<void()> dropped);
  asio::awaitable<bool> WriteSpooled(std::string_view piece, std::function<void()> dropped);
  asio::awaitable<bool> EndStream();
  // Ends a stream that cannot be finished: the connection is closed without the body's end, so
  // the client sees the response as incomplete.
  void Abort() noexcept;

  bool answered() const noexcept { return answered_; }
  bool keepsAlive() const noexcept { return keepAlive_ && !failed_; }
  bool failed() const noexcept { return failed_; }
  unsigned status() const noexcept { return head_.result_int(); }
  std::uint64_t bodyBytes() const noexcept { return bodyBytes_; }

private:
  asio::awaitable<bool> writeHead(bool streamed);

  Connection& connection_;
  const Request& request_;
  ResponseHead head_;
  bool headOnly_;
  bool keepAlive_;
  bool chunked_ = false;
  bool answered_ = false;
  bool failed_ = false;
  std::uint64_t bodyBytes_ = 0;
};

using Handler = std::function<asio::awaitable<void>(const Request&, Responder&)>;

// The body of a refusal the server makes itself (400, 408, 413, 431, 500): a page in the
// handler's look.
using RefusalPage = std::function<std::string(unsigned status, std::string_view text)>;

// One line per request answered or refused: the client's address (behind a trusted proxy the
// visitor's, as its PROXY header gives it), the request line (as far as it was read), the status
// and the body bytes sent.
struct LogEntry {
  const std::string& remote;
  std::string_view method;
  std::string_view target;
  unsigned version; // 11 for HTTP/1.1
  unsigned status;
  std::uint64_t bodyBytes;
};
using AccessLog = std::function<void(const LogEntry&)>;

struct Setup {
  Handler handler;
  RefusalPage refusal;
  AccessLog log;
  CommonFields everyResponse;
  // Called once every event loop has stopped, before the connections' coroutines end: work that
  // would resume one of them ends here.
  std::function<void()> loopsStopped;
  // Where response bytes that wait for a slow client go (SendSpooled, WriteSpooled); none: they
  // stay in memory.  It outlives the server.
  Spool* spool = nullptr;
  // Proxies that pass visitors on (HAProxy's send-proxy-v2): a connection from one of these
  // networks must begin with a PROXY protocol header (proxy_header.h), complete within the
  // deadline of a request head counted from the connection's start, or it is refused (400, or
  // 408 when too late).  The visitor it names is then the client: in the bounds for each address
  // (a visitor beyond the connection bound is closed at once), the handlers' remoteAddress() and
  // the log.  The proxy's own connections (a health check's LOCAL header, or the time before the
  // header) count against the bound in all, not against the bound for one address.  From any
  // other address a PROXY header is no HTTP request and refused as such.
  std::vector<picserver::options::Ipv4Network> trustedProxies;
};

class Server {
public:
  explicit Server(Setup setup);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on an IPv4 address and port (0: any free port) with the system's largest backlog;
  // returns the port, or 0 when the address cannot be listened on.
  std::uint16_t Bind(const std::string& host, std::uint16_t port);
  // Answers connections until Stop(), on the calling thread and threads of its own (one event
  // loop each).
  void Serve();
  // Ends Serve(): the listening and every connection are closed.  Thread safe; a Serve() that
  // starts after it returns at once.
  void Stop();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace picgallery::http
