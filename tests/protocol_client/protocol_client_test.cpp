// The protocol library against real peers on ephemeral loopback ports: a port where nothing
// listens, and peers that read the request line, send a reply in pieces and then close, reset
// the connection or keep it open without another byte.
#include "client/exchange.h"
#include "client/reply.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace picserver::client {
namespace {

using picserver::test::Listener;
using namespace std::chrono_literals;

const std::string kMissingReply = std::string(kPictureMissing) + "\r\n";
const std::string kUnknownReply = std::string(kUnknownCommand) + "\r\n";
const std::string kJpegStart("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);

// What a peer does once its reply's pieces are sent.
enum class End { Close, Reset, Hold };

// Answers every connection, one after the other on its own thread: reads the request line (kept
// as it came, up to its LF), sends the pieces with a short pause between them (so that they arrive
// apart) and ends as told.  Held connections stay open until the peer is destroyed.
class Peer {
public:
  Peer(std::vector<std::string> pieces, End end) : pieces_(std::move(pieces)), end_(end) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  std::vector<std::string> requests() {
    MutexLock lock(mutex_);
    return requests_;
  }

private:
  void serve() {
    std::vector<Socket> held;
    while (!stop_) {
      if (listener_.socket().waitReadable(20) <= 0) {
        continue;
      }
      Socket peer = listener_.accept();
      std::string line;
      char c = 0;
      while (!stop_ && line.size() < 1024 && peer.waitReadable(5000) > 0 &&
             peer.receive(&c, 1) == 1 && c != '\n') {
        line.push_back(c);
      }
      {
        MutexLock lock(mutex_);
        requests_.push_back(line);
      }
      for (std::size_t i = 0; i < pieces_.size(); ++i) {
        if (i > 0) {
          std::this_thread::sleep_for(2ms);
        }
        peer.send(pieces_[i].data(), pieces_[i].size());
      }
      if (end_ == End::Hold) {
        held.push_back(std::move(peer));
      } else if (end_ == End::Reset) {
        const linger abort{1, 0};
        ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        peer.close();
      } else {
        peer.shutdownBoth();
      }
    }
  }

  const std::vector<std::string> pieces_;
  const End end_;
  Listener listener_;
  std::atomic<bool> stop_{false};
  Mutex mutex_; // guards requests_
  std::vector<std::string> requests_ GUARDED_BY(mutex_);
  std::thread thread_;
};

ServerAddress loopback(std::uint16_t port, int retries) {
  return {.host = "127.0.0.1", .port = port, .timeout = 200ms, .retries = retries};
}

// How an exchange fails, or which reply it gets, for each way a server can behave.
TEST(ProtocolClient, FailuresAndRepliesOfEachServerBehaviour) {
  using Kind = ProtocolError::Kind;
  struct Case {
    const char* server;
    std::optional<std::vector<std::string>> pieces; // nothing: a port where nothing listens
    End end;
    std::optional<Kind> failure;         // nothing: the exchange ends well
    std::optional<std::string> received; // what reached the sink, where that is certain
    std::size_t requests;                // lines that reached the server
  } cases[] = {
      {"refuses", std::nullopt, End::Close, Kind::Refused, "", 0},
      // Asked again twice, with the same line; nothing reached the sink.
      {"never answers", std::vector<std::string>{}, End::Hold, Kind::NoAnswer, "", 3},
      // Bytes already went to the sink: never asked again.
      {"stalls mid-picture", std::vector{kJpegStart}, End::Hold, Kind::Stalled, kJpegStart, 1},
      {"resets at once", std::vector<std::string>{}, End::Reset, Kind::Io, "", 1},
      {"resets mid-picture", std::vector{kJpegStart}, End::Reset, Kind::Io, std::nullopt, 1},
      {"resets mid-text", std::vector{kMissingReply.substr(0, 10)}, End::Reset, Kind::Io,
       std::nullopt, 1},
      // A reply has no length: a reply cut short by an orderly close is a whole reply, and a text
      // reply cut short is data.
      {"closes mid-picture", std::vector{kJpegStart}, End::Close, std::nullopt, kJpegStart, 1},
      {"closes mid-text", std::vector{kMissingReply.substr(0, 10)}, End::Close, std::nullopt,
       kMissingReply.substr(0, 10), 1},
  };
  constexpr int kRetries = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    std::optional<Listener> refusing;
    std::optional<Peer> peer;
    std::uint16_t port = 0;
    if (c.pieces) {
      port = peer.emplace(*c.pieces, c.end).port();
    } else {
      port = refusing.emplace(Listener::Options{.listen = false}).port();
    }

    std::string received;
    std::vector<std::pair<int, int>> notices;
    std::optional<Kind> failure;
    try {
      Exchange(
          loopback(port, kRetries), "PIC a.jpg", [&](std::string_view bytes) { received += bytes; },
          [&](const ProtocolError& e, int retry, int retries) {
            EXPECT_EQ(e.kind(), Kind::NoAnswer);
            notices.emplace_back(retry, retries);
          });
    } catch (const ProtocolError& e) {
      failure = e.kind();
      EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(failure, c.failure);
    if (c.received) {
      EXPECT_EQ(received, *c.received);
    }
    // Every further attempt is announced, numbered; only a server that gave no answer gets one.
    std::vector<std::pair<int, int>> expectedNotices;
    for (int retry = 1; c.failure == Kind::NoAnswer && retry <= kRetries; ++retry) {
      expectedNotices.emplace_back(retry, kRetries);
    }
    EXPECT_EQ(notices, expectedNotices);
    if (peer) {
      EXPECT_TRUE(test::eventually([&] { return peer->requests().size() >= c.requests; }, 2s));
      EXPECT_EQ(peer->requests(), std::vector<std::string>(c.requests, "PIC a.jpg\r"));
    }
  }
}

// A reply is a text reply only when it is the whole text, however its pieces arrived; the
// streaming filter agrees with the whole reply and lets exactly the data through.
TEST(ProtocolClient, ReplyKinds) {
  const std::string big = test::patternBytes(300'000);
  std::vector<std::string> missingByBytes;
  for (const char b : kMissingReply) {
    missingByBytes.emplace_back(1, b);
  }
  struct Case {
    const char* reply;
    std::vector<std::string> pieces;
    ReplyKind kind;
  } cases[] = {
      {"empty picture", {}, ReplyKind::Data},
      {"picture", {kJpegStart, big}, ReplyKind::Data},
      {"missing", {kMissingReply}, ReplyKind::PictureMissing},
      {"missing byte by byte", missingByBytes, ReplyKind::PictureMissing},
      {"unknown", {kUnknownReply}, ReplyKind::UnknownCommand},
      {"unknown in two pieces",
       {kUnknownReply.substr(0, 5), kUnknownReply.substr(5)},
       ReplyKind::UnknownCommand},
      {"the text's first byte alone", {"S"}, ReplyKind::Data},
      {"missing without CR LF", {std::string(kPictureMissing)}, ReplyKind::Data},
      {"missing with LF alone", {std::string(kPictureMissing) + "\n"}, ReplyKind::Data},
      {"missing and one byte more", {kMissingReply, "x"}, ReplyKind::Data},
      {"unknown and a picture", {kUnknownReply, big}, ReplyKind::Data},
      {"unknown in UTF-8",
       {"nezn\xC3\xA1m\xC3\xBD p\xC5\x99\xC3\xAD"
        "kaz!!\r\n"},
       ReplyKind::Data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string whole;
    for (const auto& piece : c.pieces) {
      whole += piece;
    }
    const std::string data = c.kind == ReplyKind::Data ? whole : "";
    Peer peer(c.pieces, End::Close);
    const ServerAddress server = loopback(peer.port(), 0);

    EXPECT_EQ(Classify(whole), c.kind);
    const Reply reply = Fetch(server, "PIC a.jpg");
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_TRUE(reply.bytes == data) << reply.bytes.size() << " bytes";

    std::string passed;
    TextReplyFilter filter([&](std::string_view bytes) { passed += bytes; });
    Exchange(server, "PIC a.jpg", std::ref(filter));
    EXPECT_EQ(filter.Finish(), c.kind);
    EXPECT_TRUE(passed == data) << passed.size() << " bytes";
  }
}

} // namespace
} // namespace picserver::client
