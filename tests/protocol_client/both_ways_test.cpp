// The protocol client's two ways to wait, the blocking Exchange and the asynchronous
// AsyncExchange, against the same server behaviours on ephemeral loopback ports: they follow one
// set of rules, so each behaviour gives both the same reply or the same failure, word for word.
// Then what only the asynchronous way has: the locator called away from the event loop, a reply
// read a piece at a time, the whole reply's deadline and its bound in bytes.
#include "client/async_exchange.h"
#include "client/exchange.h"
#include "client/reply.h"
#include "peer.h"
#include "test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace picserver::client {
namespace {

namespace asio = boost::asio;
using Kind = ProtocolError::Kind;
using picserver::test::Listener;
using namespace std::chrono_literals;

const std::string kMissingReply = std::string(kPictureMissing) + "\r\n";
const std::string kUnknownReply = std::string(kUnknownCommand) + "\r\n";
const std::string kJpegStart("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);

ServerAddress loopback(std::uint16_t port, int retries) {
  return {.host = "127.0.0.1", .port = port, .timeout = 200ms, .retries = retries};
}

// Runs the coroutine that `make` makes on an event loop of its own (this thread), with a thread
// to block on; gives what it returns, throws what it throws.
template <class Make> auto onLoop(Make make) {
  asio::io_context loop;
  asio::thread_pool blocking(1);
  const AsyncOptions options{.blocking = blocking.get_executor()};
  auto done = asio::co_spawn(loop, make(options), asio::use_future);
  loop.run();
  return done.get();
}

// How one exchange ended: its reply, or its failure's kind and words; and the failures
// announced before each retry.
struct Outcome {
  std::optional<ReplyKind> kind; // a reply of this kind
  std::string bytes;             // its bytes
  std::optional<Kind> failure;   // else this failure
  std::string text;              // in these words
  std::vector<Kind> notices;

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out) {
  if (o.kind) {
    *out << "a reply of kind " << static_cast<int>(*o.kind) << ", " << o.bytes.size() << " bytes";
  } else {
    *out << "failure " << static_cast<int>(o.failure.value_or(Kind::Io)) << " \"" << o.text << "\"";
  }
  *out << ", " << o.notices.size() << " retries";
}

// The outcome of `fetch`, given the notice that records the retries.
Outcome outcomeOf(const std::function<Reply(const RetryNotice&)>& fetch) {
  Outcome outcome;
  const RetryNotice notice = [&outcome](const ProtocolError& e, int, int) {
    outcome.notices.push_back(e.kind());
  };
  try {
    Reply reply = fetch(notice);
    outcome.kind = reply.kind;
    outcome.bytes = std::move(reply.bytes);
  } catch (const ProtocolError& e) {
    outcome.failure = e.kind();
    outcome.text = e.what();
  }
  return outcome;
}

Outcome blockingWay(const ServerAddress& server, const std::string& line, ReplyForm form) {
  return outcomeOf([&](const RetryNotice& notice) { return Fetch(server, line, notice, form); });
}

Outcome asynchronousWay(const ServerAddress& server, const std::string& line, ReplyForm form) {
  return outcomeOf([&](const RetryNotice& notice) {
    return onLoop([&](const AsyncOptions& options) {
      return AsyncFetch(server, line, options, notice, form);
    });
  });
}

// Each way against the same behaviour, without retries and with two: the same outcome, the
// outcome the rules say (the reply, or the failure as failure:: words it for that server), and
// the same requests at the server.
TEST(ProtocolClientBothWays, EachBehaviourHasOneOutcome) {
  const std::string picture = kJpegStart + test::patternBytes(200'000);
  struct Case {
    const char* server;
    std::optional<std::vector<Script>> scripts; // nothing: a port that refuses
    std::string line;
    ReplyForm form;
    std::optional<ReplyKind> kind;                  // a reply of this kind, with these bytes
    std::string bytes;                              //
    ProtocolError (*failure)(const ServerAddress&); // else this failure
    ProtocolError (*socketFailure)(const ServerAddress&, int) = nullptr; // or this, of an errno
    int error = 0;
  } cases[] = {
      {"a whole listing", std::vector{Script{{"a.jpg,", "b.jpg\r\n"}}}, "LST", ReplyForm::Listing,
       ReplyKind::Data, "a.jpg,b.jpg\r\n", nullptr},
      {"an empty folder's listing", std::vector{Script{{"\r\n"}}}, "LST", ReplyForm::Listing,
       ReplyKind::Data, "\r\n", nullptr},
      {"a listing without its CR LF", std::vector{Script{{"a.jpg,b.jpg,c.j"}}}, "LST",
       ReplyForm::Listing, std::nullopt, "", failure::ListCutShort},
      {"a listing ended after its CR", std::vector{Script{{"a.jpg\r"}}}, "LST", ReplyForm::Listing,
       std::nullopt, "", failure::ListCutShort},
      {"an empty listing reply", std::vector{Script{{}}}, "LST", ReplyForm::Listing, std::nullopt,
       "", failure::ListCutShort},
      {"no such picture", std::vector{Script{{kMissingReply}}}, "PIC a.jpg", ReplyForm::Picture,
       ReplyKind::PictureMissing, "", nullptr},
      {"an unknown request", std::vector{Script{{kUnknownReply}}}, "XYZ", ReplyForm::Any,
       ReplyKind::UnknownCommand, "", nullptr},
      {"a picture", std::vector{Script{{kJpegStart, picture.substr(kJpegStart.size())}}},
       "PIC a.jpg", ReplyForm::Picture, ReplyKind::Data, picture, nullptr},
      {"an empty picture", std::vector{Script{{}}}, "PIC a.jpg", ReplyForm::Picture,
       ReplyKind::Data, "", nullptr},
      {"resets mid-picture", std::vector{Script{{kJpegStart}, End::Reset}}, "PIC a.jpg",
       ReplyForm::Picture, std::nullopt, "", nullptr, failure::ConnectionReset, ECONNRESET},
      {"resets at once", std::vector{Script{{}, End::Reset}}, "PIC a.jpg", ReplyForm::Picture,
       std::nullopt, "", nullptr, failure::ConnectionReset, ECONNRESET},
      {"stalls after some bytes", std::vector{Script{{kJpegStart}, End::Hold}}, "PIC a.jpg",
       ReplyForm::Picture, std::nullopt, "", failure::StoppedSending},
      {"never answers", std::vector{Script{{}, End::Hold}}, "LST", ReplyForm::Listing, std::nullopt,
       "", failure::NoReply},
      {"refuses", std::nullopt, "LST", ReplyForm::Listing, std::nullopt, "", nullptr,
       failure::CannotConnect, ECONNREFUSED},
  };
  for (const Case& c : cases) {
    for (const int retries : {0, 2}) {
      SCOPED_TRACE(std::string(c.server) + ", retries " + std::to_string(retries));
      std::vector<Outcome> outcomes;
      std::vector<std::vector<std::string>> requests;
      for (const auto way : {&blockingWay, &asynchronousWay}) {
        std::optional<Listener> refusing;
        std::optional<Peer> peer;
        const std::uint16_t port =
            c.scripts ? peer.emplace(*c.scripts).port()
                      : refusing.emplace(Listener::Options{.listen = false}).port();
        const ServerAddress server = loopback(port, retries);
        Outcome outcome = way(server, c.line, c.form);
        // What the rules say, for this server: the notices are compared between the ways.
        Outcome expected;
        expected.kind = c.kind;
        expected.bytes = c.bytes;
        if (c.failure != nullptr || c.socketFailure != nullptr) {
          const ProtocolError e =
              c.failure != nullptr ? c.failure(server) : c.socketFailure(server, c.error);
          expected.failure = e.kind();
          expected.text = e.what();
        }
        expected.notices = outcome.notices;
        EXPECT_EQ(outcome, expected);
        if (retries == 0) {
          EXPECT_TRUE(outcome.notices.empty());
        }
        if (peer) {
          // The last request may still be on its way to the peer's list.
          test::eventually([&] { return peer->requests().size() > outcome.notices.size(); }, 2s);
          requests.push_back(peer->requests());
        }
        // The outcome without its server's port, which differs between the two runs.
        if (!outcome.text.empty()) {
          const std::string at = "127.0.0.1:" + std::to_string(port);
          const auto where = outcome.text.find(at);
          ASSERT_NE(where, std::string::npos) << outcome.text;
          outcome.text.replace(where, at.size(), "SERVER");
        }
        outcomes.push_back(std::move(outcome));
      }
      EXPECT_EQ(outcomes[0], outcomes[1]);
      if (!requests.empty()) {
        EXPECT_EQ(requests[0], requests[1]);
        EXPECT_EQ(requests[0],
                  std::vector<std::string>(outcomes[0].notices.size() + 1, c.line + "\r"));
      }
    }
  }
}

// With a locator, both ways look the server up again for every attempt, and ask again after a
// failed lookup only when it found nothing in time.
TEST(ProtocolClientBothWays, ALocatorIsAskedAlike) {
  Listener refusing({.listen = false});
  struct Case {
    const char* locator;
    std::optional<Kind> lookupFails; // nothing: it finds the refusing port
    Kind failure;
    int lookups;
  } cases[] = {
      {"finds a port that refuses", std::nullopt, Kind::Refused, 3},
      {"finds nothing in time", Kind::NoAnswer, Kind::NoAnswer, 3},
      {"finds no such name", Kind::Refused, Kind::Refused, 1},
      {"cannot look", Kind::Io, Kind::Io, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locator);
    for (const auto way : {&blockingWay, &asynchronousWay}) {
      std::atomic<int> lookups{0};
      ServerAddress server = loopback(0, 2);
      server.locate = [&]() -> Endpoint {
        ++lookups;
        if (c.lookupFails) {
          throw ProtocolError(*c.lookupFails, "lookup failed");
        }
        return {"127.0.0.1", refusing.port()};
      };
      const Outcome outcome = way(server, "LST", ReplyForm::Listing);
      EXPECT_EQ(outcome.failure, c.failure);
      EXPECT_EQ(lookups, c.lookups);
      EXPECT_EQ(outcome.notices.size(), static_cast<std::size_t>(c.lookups == 1 ? 0 : 2));
    }
  }
}

// The locator blocks (a lookup on the network): the asynchronous way calls it on the executor
// given to block on, never on the event loop, which goes on meanwhile.
TEST(ProtocolClientAsync, TheLocatorRunsAwayFromTheEventLoop) {
  Peer peer({Script{{"a.jpg\r\n"}}});
  std::thread::id located;
  ServerAddress server = loopback(0, 0);
  server.locate = [&]() -> Endpoint {
    located = std::this_thread::get_id();
    return {"127.0.0.1", peer.port()};
  };
  const Reply reply = onLoop([&](const AsyncOptions& options) {
    return AsyncFetch(server, "LST", options, {}, ReplyForm::Listing);
  });
  EXPECT_EQ(reply.bytes, "a.jpg\r\n");
  EXPECT_NE(located, std::thread::id());
  EXPECT_NE(located, std::this_thread::get_id());
}

// A server of the test's own for the bounds of a whole reply: after the request line it sends
// `piece` every `every` until the client goes or the server ends.
class Trickler {
public:
  Trickler(std::string piece, std::chrono::milliseconds every)
      : piece_(std::move(piece)), every_(every) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (listener_.socket().waitReadable(20) <= 0) {
          continue;
        }
        Socket peer = listener_.accept();
        char c = 0;
        while (!stop_ && peer.waitReadable(5000) > 0 && peer.receive(&c, 1) == 1 && c != '\n') {
        }
        while (!stop_ && ::send(peer.fd(), piece_.data(), piece_.size(), MSG_NOSIGNAL) > 0) {
          std::this_thread::sleep_for(every_);
        }
      }
    });
  }
  ~Trickler() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }

private:
  const std::string piece_;
  const std::chrono::milliseconds every_;
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A reply read a piece at a time, no piece larger than asked for; a reply that trickles is cut
// at its whole deadline though every byte came within the timeout; a reply that never ends is cut
// at the bound.
TEST(ProtocolClientAsync, AReplyIsReadInPiecesWithinItsDeadlineAndBound) {
  using Clock = std::chrono::steady_clock;
  // Reads the reply to PIC in pieces of at most `most` bytes: what came, the largest piece, and
  // the failure, if any.
  struct Read {
    std::uint64_t bytes = 0; // taken by the reader
    std::uint64_t received = 0;
    std::size_t largestPiece = 0;
    std::optional<Kind> failure;
    std::string text;
  };
  const auto readInPieces = [](const ServerAddress& server, AsyncOptions bounds, std::size_t most) {
    return onLoop([&](const AsyncOptions& options) -> asio::awaitable<Read> {
      bounds.blocking = options.blocking;
      Read read;
      std::optional<AsyncRequest> request;
      try {
        request.emplace(co_await AsyncRequest::Connect(server, bounds));
        co_await request->Send("PIC a.jpg", ReplyCheck(ReplyForm::Picture));
        std::string piece;
        for (bool more = true; more;) {
          piece.clear();
          more = co_await request->ReadSome(piece, most);
          read.bytes += piece.size();
          read.largestPiece = std::max(read.largestPiece, piece.size());
        }
      } catch (const ProtocolError& e) {
        read.failure = e.kind();
        read.text = e.what();
      }
      read.received = request ? request->Received() : 0;
      co_return read;
    });
  };
  {
    const std::string picture = kJpegStart + test::patternBytes(1'000'000);
    Peer peer({Script{{picture}}});
    const Read read = readInPieces(loopback(peer.port(), 0), {}, 4096);
    EXPECT_EQ(read.failure, std::nullopt) << read.text;
    EXPECT_EQ(read.bytes, picture.size());
    EXPECT_EQ(read.largestPiece, 4096u);
  }
  {
    // A byte every 50 ms, each well within the timeout, at half the slowest rate allowed: the
    // whole reply's deadline, timeout + t / 2 at time t, passes after about twice the timeout.
    Trickler trickle("x", 50ms);
    ServerAddress server = loopback(trickle.port(), 0);
    server.timeout = 400ms;
    const auto start = Clock::now();
    const Read read = readInPieces(server, {.slowestBytesPerSecond = 40}, 4096);
    EXPECT_EQ(read.failure, Kind::Stalled);
    EXPECT_EQ(read.text, failure::StoppedSending(server).what());
    // Every byte came within the timeout, yet the reply was cut.
    EXPECT_GE(Clock::now() - start, server.timeout);
    EXPECT_GE(read.bytes, 1u);
  }
  {
    Trickler endless(test::patternBytes(64 * 1024), 0ms);
    const ServerAddress server = loopback(endless.port(), 0);
    constexpr std::uint64_t kLargest = 4 << 20;
    const Read read = readInPieces(server, {.largest = kLargest}, 256 * 1024);
    EXPECT_EQ(read.failure, Kind::Io);
    EXPECT_EQ(read.text, failure::LongerThan(server, kLargest).what());
    EXPECT_GT(read.received, kLargest);
    EXPECT_LE(read.received, kLargest + 256 * 1024);
  }
}

} // namespace
} // namespace picserver::client
