// The gallery behind a trusted proxy, over real loopback sockets: the proxy is whatever connects
// from 127.0.0.2 (the gallery trusts 127.0.0.2/32), and sends the PROXY protocol headers a proxy
// would; anyone else connects from 127.0.0.1.
#include "app/discovery/discovery.h"
#include "app/gallery/gallery.h"
#include "app/options/ipv4_network.h"
#include "http_client.h"
#include "process_probe.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <mutex>
#include <thread>

namespace picgallery {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::Connection;
using test::ConnectionOptions;
using test::Ending;
using Clock = std::chrono::steady_clock;

constexpr const char* kProxy = "127.0.0.2";
constexpr const char* kOther = "127.0.0.1";
constexpr std::size_t kPerAddress = 1024; // the gallery's bound of connections for one address

const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);
const std::string kRequest = "GET /static/icon.svg HTTP/1.1\r\nHost: gallery\r\n\r\n";
// The same, and the connection's end after its answer.
const std::string kLastRequest =
    "GET /static/icon.svg HTTP/1.1\r\nHost: gallery\r\nConnection: close\r\n\r\n";

std::string bigEndian16(std::size_t value) {
  return {static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}

// A version 2 PROXY header for a TCP connection of `visitor` (IPv4 or IPv6) to the proxy, with
// `padding` bytes of a TLV of no meaning after the addresses.
std::string v2Header(const std::string& visitor, std::uint16_t port, std::size_t padding = 0) {
  const bool ipv6 = visitor.find(':') != std::string::npos;
  std::string addresses(ipv6 ? 32 : 8, '\0');
  inet_pton(ipv6 ? AF_INET6 : AF_INET, visitor.c_str(), addresses.data());
  inet_pton(ipv6 ? AF_INET6 : AF_INET, ipv6 ? "2001:db8::1" : "192.0.2.1",
            addresses.data() + addresses.size() / 2);
  std::string rest = addresses + bigEndian16(port) + bigEndian16(8080);
  if (padding > 0) {
    rest += "\x04"s + bigEndian16(padding - 3) + std::string(padding - 3, 'p');
  }
  return kSignature + (ipv6 ? "\x21\x21"s : "\x21\x11"s) + bigEndian16(rest.size()) + rest;
}

const std::string kLocal = kSignature + "\x20\x00\x00\x00"s;

ConnectionOptions from(const char* source, std::chrono::milliseconds timeout = 10s) {
  ConnectionOptions options;
  options.source = source;
  options.timeout = timeout;
  return options;
}

// A gallery on an ephemeral loopback port, trusting 127.0.0.2, its access log recorded; in front
// of a picture server over an empty folder (nothing here asks for a picture).
class ProxiedGallery : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // The bound test opens more than a thousand connections, and the gallery as many.
    static const picserver::test::SoftLimit descriptors(RLIMIT_NOFILE,
                                                        picserver::test::hardLimit(RLIMIT_NOFILE));
  }

  ProxiedGallery() : served_(folder_.path()), gallery_(options(served_.port()), record()) {
    port_ = gallery_.Bind();
    serving_ = std::thread([this] { gallery_.Serve(); });
  }
  ~ProxiedGallery() override {
    gallery_.Stop();
    serving_.join();
  }

  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // The access log's line for a request, once it is written; empty when none comes.
  std::string logLineOf(const std::string& what) {
    std::string found;
    picserver::test::eventually([&] {
      for (const std::string& line : log()) {
        if (line.find(what) != std::string::npos) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Sends `bytes` from `source` on a new connection and reads the response and the end.
  struct Answer {
    std::optional<test::Response> response;
    Ending ending = Ending::TimedOut;
    std::string error;
  };
  Answer exchange(const char* source, const std::string& bytes) {
    Answer answer;
    Connection c(port_, from(source));
    if (!c.send(bytes)) {
      answer.error = c.error();
      answer.ending = Ending::Reset; // ended before it took the bytes
      return answer;
    }
    answer.response = c.readResponse();
    answer.error = c.error();
    answer.ending = c.readToEnd(5s).ending;
    return answer;
  }

  std::uint16_t port_ = 0;
  std::uint16_t serverPort() { return served_.port(); }

  static Options options(std::uint16_t server) {
    Options o;
    o.listenHost = "127.0.0.1";
    o.listenPort = 0;
    o.server.host = "127.0.0.1";
    o.server.port = server;
    o.trustedProxies = {picserver::options::ParseIpv4Network("--trusted-proxy", "127.0.0.2")};
    return o;
  }

private:
  LogSink record() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    };
  }

  std::mutex mutex_; // guards log_
  std::vector<std::string> log_;
  picserver::test::TempDir folder_;
  picserver::test::ServedFolder served_;
  Gallery gallery_;
  std::thread serving_;
};

TEST_F(ProxiedGallery, TheLogShowsTheVisitorThatTheHeaderNames) {
  const struct {
    const char* what;
    std::string header;
    const char* shown; // in the log line
  } cases[] = {
      {"v2 over IPv4", v2Header("203.0.113.9", 40001), " 203.0.113.9 "},
      {"v2 over IPv6", v2Header("2001:db8:5::9", 40002), " 2001:db8:5::9 "},
      {"v2 of an IPv4 visitor mapped into IPv6", v2Header("::ffff:203.0.113.10", 40003),
       " 203.0.113.10 "},
      {"v2 with extensions", v2Header("203.0.113.11", 40004, 300), " 203.0.113.11 "},
      {"v1 TCP4", "PROXY TCP4 198.51.100.20 192.0.2.1 40005 8080\r\n", " 198.51.100.20 "},
      {"v1 TCP6", "PROXY TCP6 2001:db8:6::20 2001:db8::1 40006 8080\r\n", " 2001:db8:6::20 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two requests on the connection: the header names the visitor of both.
    Connection proxy(port_, from(kProxy));
    const std::string target = "/static/icon.svg?case=" + std::to_string(&c - cases);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: gallery\r\n\r\n";
    ASSERT_TRUE(proxy.send(c.header + request)) << proxy.error();
    const auto first = proxy.readResponse();
    ASSERT_TRUE(first) << proxy.error();
    EXPECT_EQ(first->status, 200);
    const auto second = proxy.get("/static/gallery.css");
    ASSERT_TRUE(second) << proxy.error();
    EXPECT_EQ(second->status, 200);
    const std::string line = logLineOf("\"GET " + target + " ");
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    EXPECT_EQ(line.find(" 127.0.0.2 "), std::string::npos) << line;
  }
  // The header may come in pieces, the request with its last one.
  Connection pieces(port_, from(kProxy));
  const std::string header = v2Header("203.0.113.12", 40007);
  for (std::size_t at = 0; at < header.size(); at += 5) {
    ASSERT_TRUE(pieces.send(
        header.substr(at, 5) +
        (at + 5 >= header.size() ? "GET /static/icon.svg?pieces HTTP/1.1\r\n\r\n" : "")));
    std::this_thread::sleep_for(5ms);
  }
  const auto answer = pieces.readResponse();
  ASSERT_TRUE(answer) << pieces.error();
  EXPECT_NE(logLineOf("\"GET /static/icon.svg?pieces ").find(" 203.0.113.12 "), std::string::npos);
}

TEST_F(ProxiedGallery, AHealthChecksLocalHeaderIsTheProxysOwnConnection) {
  for (const std::string& header : {kLocal, "PROXY UNKNOWN\r\n"s}) {
    const Answer answer = exchange(kProxy, header + "GET /static/icon.svg?local HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(answer.response) << answer.error;
    EXPECT_EQ(answer.response->status, 200);
  }
  const std::string line = logLineOf("\"GET /static/icon.svg?local ");
  EXPECT_NE(line.find(" 127.0.0.2 "), std::string::npos) << line;
}

TEST_F(ProxiedGallery, ATrustedProxyWithoutAValidHeaderGets400AndTheEnd) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a request without a header", kRequest},
      {"a request after a v1 header with LF alone",
       "PROXY TCP4 198.51.100.1 192.0.2.1 1 2\n" + kRequest},
      {"a v2 PROXY header of a UNIX socket", kSignature + "\x21\x31\x00\x00"s + kRequest},
      {"a v2 PROXY header of UDP",
       kSignature + "\x21\x12\x00\x0C"s + std::string(12, '\0') + kRequest},
      {"a v2 header of version 1",
       kSignature + "\x11\x11\x00\x0C"s + std::string(12, '\0') + kRequest},
      {"a v2 header longer than taken", v2Header("203.0.113.9", 1, 5000) + kRequest},
      {"a v2 header that claims 64 KiB", kSignature + "\x21\x11\xFF\xFF"s + kRequest},
      {"a v1 line of more than 107 bytes",
       "PROXY UNKNOWN " + std::string(200, 'x') + "\r\n" + kRequest},
      {"TLS", "\x16\x03\x01\x00\x05hello"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = exchange(kProxy, c.bytes);
    ASSERT_TRUE(answer.response) << answer.error;
    EXPECT_EQ(answer.response->status, 400);
    EXPECT_NE(answer.response->body.find("PROXY protocol header"), std::string::npos)
        << answer.response->body;
    EXPECT_NE(answer.ending, Ending::TimedOut) << "the connection stayed open";
  }
  // The refusals are logged as the proxy's.
  EXPECT_NE(logLineOf("\"- - HTTP/1.1\" 400 ").find(" 127.0.0.2 "), std::string::npos);
}

TEST_F(ProxiedGallery, FromAnUntrustedAddressAProxyHeaderIsABadRequest) {
  for (const std::string& header :
       {v2Header("203.0.113.9", 40001), "PROXY TCP4 203.0.113.9 192.0.2.1 40001 8080\r\n"s}) {
    const Answer answer = exchange(kOther, header + kLastRequest);
    ASSERT_TRUE(answer.response) << answer.error;
    EXPECT_EQ(answer.response->status, 400);
    EXPECT_NE(answer.ending, Ending::TimedOut) << "the connection stayed open";
  }
  // And its plain requests are its own.
  const Answer plain = exchange(kOther, "GET /static/icon.svg?plain HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(plain.response) << plain.error;
  EXPECT_EQ(plain.response->status, 200);
  EXPECT_NE(logLineOf("\"GET /static/icon.svg?plain ").find(" 127.0.0.1 "), std::string::npos);
  for (const std::string& line : log()) {
    EXPECT_EQ(line.find("203.0.113.9"), std::string::npos) << line;
  }
}

TEST_F(ProxiedGallery, AHeaderTrickledSlowerThanTheHeadDeadlineIsCut) {
  // 200 bytes at one every 100 ms would take 20 s: the head's deadline (10 s from the
  // connection's start) cuts it first, with a 408 and the end.
  const std::string header = v2Header("203.0.113.9", 40001, 172);
  ASSERT_EQ(header.size(), 200u);
  // A proxy's connection that sends nothing at all meets the same deadline.
  Connection silent(port_, from(kProxy, 30s));
  Connection slow(port_, from(kProxy, 30s));
  const auto start = Clock::now();
  std::size_t sent = 0;
  std::string answer;
  for (; sent < header.size(); ++sent) {
    if (!slow.send(header.substr(sent, 1))) {
      break;
    }
    answer += slow.readUpTo(4096, 100ms);
    if (!answer.empty()) {
      break;
    }
  }
  const auto took = Clock::now() - start;
  answer += slow.readToEnd(5s).bytes;
  EXPECT_LT(sent, header.size()) << "the whole header went in";
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer.substr(0, 80);
  EXPECT_GE(took, 10s - 100ms) << "cut before the deadline";
  EXPECT_FALSE(slow.readToEnd(5s).ending == Ending::TimedOut) << "the connection stayed open";
  const auto rest = silent.readToEnd(20s);
  EXPECT_TRUE(rest.bytes.starts_with("HTTP/1.1 408 ")) << rest.bytes.substr(0, 80);
  EXPECT_NE(rest.ending, Ending::TimedOut);
}

TEST_F(ProxiedGallery, TheConnectionBoundCountsEachVisitorNotTheProxy) {
  // The proxy passes on the bound's worth of connections of one visitor, each answered once and
  // kept alive, so that every header has been read.
  std::vector<Connection> visitor;
  for (std::size_t i = 0; i < kPerAddress; ++i) {
    visitor.emplace_back(port_, from(kProxy));
    ASSERT_TRUE(
        visitor.back().send(v2Header("203.0.113.9", static_cast<std::uint16_t>(i + 1)) + kRequest))
        << i;
    const auto answer = visitor.back().readResponse();
    ASSERT_TRUE(answer && answer->status == 200) << i << ": " << visitor.back().error();
  }
  // One more of that visitor is closed at once, unanswered.
  const Answer beyond = exchange(kProxy, v2Header("203.0.113.9", 60000) + kLastRequest);
  EXPECT_FALSE(beyond.response) << beyond.response->status;
  EXPECT_NE(beyond.ending, Ending::TimedOut);
  // Another visitor through the same proxy (which has more than the bound for one address open
  // now), the proxy's own health check and an IPv6 visitor: all answered.
  for (const std::string& header :
       {v2Header("203.0.113.10", 1), kLocal, v2Header("2001:db8:7::1", 1)}) {
    const Answer other = exchange(kProxy, header + kLastRequest);
    ASSERT_TRUE(other.response) << other.error;
    EXPECT_EQ(other.response->status, 200);
  }
  // IPv6 visitors are counted by their /64: one that takes the bound with many addresses of its
  // network gets no more with yet another.
  std::vector<Connection> network;
  for (std::size_t i = 0; i < kPerAddress; ++i) {
    network.emplace_back(port_, from(kProxy));
    ASSERT_TRUE(
        network.back().send(v2Header("2001:db8:8::" + std::to_string(i + 1), 1) + kRequest));
    const auto answer = network.back().readResponse();
    ASSERT_TRUE(answer && answer->status == 200) << i << ": " << network.back().error();
  }
  const Answer sameNetwork = exchange(kProxy, v2Header("2001:db8:8::ffff:1", 2) + kLastRequest);
  EXPECT_FALSE(sameNetwork.response);
  const Answer nextNetwork = exchange(kProxy, v2Header("2001:db8:9::1", 2) + kLastRequest);
  ASSERT_TRUE(nextNetwork.response) << nextNetwork.error;
  EXPECT_EQ(nextNetwork.response->status, 200);
  // Once one of the visitor's connections has ended, it is answered again.
  visitor.front().close();
  bool answered = false;
  for (const auto end = Clock::now() + 10s; !answered && Clock::now() < end;) {
    const Answer again = exchange(kProxy, v2Header("203.0.113.9", 60001) + kLastRequest);
    answered = again.response && again.response->status == 200;
  }
  EXPECT_TRUE(answered);
}

// A picture server on this machine's loopback is named to a visitor from elsewhere by this
// machine's host name, never by a loopback address (which would be the visitor's own machine): in
// the page, its title, the list and the words of a failure; a visitor on this machine is told the
// address as given.
TEST_F(ProxiedGallery, AVisitorFromElsewhereIsToldNoLoopbackAddress) {
  const std::string host = picserver::discovery::HostName();
  ASSERT_FALSE(host.empty()) << "this machine has no host name";
  const std::string given = "127.0.0.1:" + std::to_string(serverPort());
  const std::string shown = host + ":" + std::to_string(serverPort());
  // A gallery in front of a picture server that is not there, for a failure's words.
  std::uint16_t closed = 0;
  {
    picserver::test::Listener taken;
    closed = taken.port();
  }
  Gallery failing(options(closed));
  const std::uint16_t failingPort = failing.Bind();
  std::thread serving([&failing] { failing.Serve(); });
  const struct {
    const char* what;
    std::uint16_t port;
    std::string path;
    int status;
    std::string visitor; // empty: a connection of this machine's own, not through the proxy
    std::string expected;
  } cases[] = {
      {"the page", port_, "/", 200, "203.0.113.9", "<title>Pictures on " + shown + "</title>"},
      {"the list", port_, "/api/pictures", 200, "198.51.100.4", "\"server\":\"" + shown + "\""},
      {"IPv6", port_, "/", 200, "2001:db8:5::9", "on <span class=\"server\">" + shown},
      {"a failure", failingPort, "/", 502, "203.0.113.9", host + ":" + std::to_string(closed)},
      {"a visitor on this machine through the proxy", port_, "/", 200, "127.0.0.1",
       "<title>Pictures on " + given + "</title>"},
      {"a visitor on this machine", port_, "/", 200, "",
       "<title>Pictures on " + given + "</title>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection(c.port, from(c.visitor.empty() ? kOther : kProxy));
    ASSERT_TRUE(connection.send((c.visitor.empty() ? "" : v2Header(c.visitor, 40001)) + "GET " +
                                c.path + " HTTP/1.1\r\nHost: gallery\r\n\r\n"));
    const auto res = connection.readResponse();
    ASSERT_TRUE(res) << connection.error();
    EXPECT_EQ(res->status, c.status);
    EXPECT_NE(res->body.find(c.expected), std::string::npos) << res->body;
    if (!c.visitor.empty() && c.visitor != "127.0.0.1") {
      EXPECT_EQ(res->body.find("127.0.0.1"), std::string::npos) << res->body;
    }
  }
  failing.Stop();
  serving.join();
}

} // namespace
} // namespace picgallery
