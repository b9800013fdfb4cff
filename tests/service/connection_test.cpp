#include "service/connection.h"

#include "process_probe.h"
#include "service/errors.h"
#include "test_support.h"

#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace picserver {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::SocketPair;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

struct ConnectionTest : ::testing::Test {
  SocketPair pair;
  TIdTCPServerConnection conn{std::move(pair.accepted)};
  test::Client& client() { return *pair.client; }
};

// "=" + line for a line, "!" + text for a failure.
std::string readResult(TIdTCPServerConnection& conn, int timeoutMs = -1) {
  try {
    return "=" + conn.ReadLine("\n", timeoutMs, -1);
  } catch (const std::exception& e) {
    return "!" + std::string(e.what());
  }
}

TEST(ConnectionReadLine, TurnsBytesIntoLinesAndFailures) {
  const std::string x16384(16384, 'x');
  struct {
    const char* what;
    std::vector<std::string> packets; // sent one by one
    bool closeAfter;                  // then the client ends its stream
    std::vector<std::string> results;
  } cases[] = {
      {"CR LF", {"LST\r\n"}, false, {"=LST"}},
      {"LF alone", {"LST\n"}, false, {"=LST"}},
      {"empty lines", {"\n\r\n"}, false, {"=", "="}},
      {"only the CR before LF goes", {"a\r\r\n"}, false, {"=a\r"}},
      {"CR inside a line stays", {"a\rb\n"}, false, {"=a\rb"}},
      {"two lines in one packet", {"A\nB\n"}, false, {"=A", "=B"}},
      {"one byte per packet", {"L", "S", "T", "\r", "\n"}, false, {"=LST"}},
      {"every byte value",
       {std::string("\x00\x01\xE1\xFF", 4) + "\n"},
       false,
       {"=" + std::string("\x00\x01\xE1\xFF", 4)}},
      {"16384 bytes and LF", {x16384 + "\n"}, false, {"=" + x16384}},
      {"16384 bytes and CR LF: the CR counts",
       {x16384 + "\r\n"},
       false,
       {"!Max line length exceeded."}},
      {"16385 bytes without LF fail at once",
       {x16384 + "y"},
       false,
       {"!Max line length exceeded."}},
      {"closed without a byte", {}, true, {"!Connection Closed Gracefully."}},
      {"partial line, then closed", {"LST"}, true, {"=", "!Connection Closed Gracefully."}},
      {"line, then closed", {"LST\n"}, true, {"=LST", "!Connection Closed Gracefully."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair pair;
    TIdTCPServerConnection conn(std::move(pair.accepted));
    for (const auto& packet : c.packets) {
      pair.client->send(packet);
      if (c.packets.size() > 1) {
        std::this_thread::sleep_for(2ms);
      }
    }
    if (c.closeAfter) {
      pair.client->shutdownSending();
    }
    for (const auto& expected : c.results) {
      EXPECT_EQ(readResult(conn), expected);
    }
  }
}

TEST_F(ConnectionTest, CrWithoutLfKeepsWaiting) {
  client().send("LST\r");
  EXPECT_EQ(readResult(conn, 200), "!Read Timeout");
  client().send("\n");
  EXPECT_EQ(readResult(conn), "=LST");
}

TEST_F(ConnectionTest, OverlongLineKeepsItsBytesAndTheSocket) {
  client().send(std::string(20000, 'x'));
  EXPECT_EQ(readResult(conn), "!Max line length exceeded.");
  EXPECT_TRUE(conn.IsConnected());
  EXPECT_EQ(readResult(conn), "!Max line length exceeded.");
}

TEST_F(ConnectionTest, PeerEndAfterPartialLineClosesForWrites) {
  client().send("LST");
  client().shutdownSending();
  EXPECT_EQ(readResult(conn), "=");
  EXPECT_FALSE(conn.IsConnected());
  EXPECT_THAT([&] { conn.WriteLine("x"); },
              ThrowsMessage<EIdConnClosedGracefully>("Connection Closed Gracefully."));
}

TEST_F(ConnectionTest, PeerEndBehindALineStillLetsTheReplyOut) {
  client().send("LST\n");
  client().shutdownSending();
  EXPECT_EQ(readResult(conn), "=LST");
  conn.WriteLine("ok");
  conn.CloseConnection();
  EXPECT_EQ(client().readAll(), "ok\r\n");
}

TEST_F(ConnectionTest, ResetWhileWaitingGivesTheResetText) {
  const pid_t reader = test::threadId();
  std::thread resetter([&] {
    eventually([&] { return test::asleep(reader); }); // waits in the read
    client().reset();
  });
  EXPECT_EQ(readResult(conn), "!Socket Error # 10054\r\nConnection reset by peer.");
  resetter.join();
}

TEST_F(ConnectionTest, WriteLineSendsBytesUnchangedThenCrLf) {
  conn.WriteLine("");
  conn.WriteLine("\xE1\xFD\x80");
  conn.CloseConnection();
  EXPECT_EQ(client().readAll(), "\r\n\xE1\xFD\x80\r\n");
}

TEST_F(ConnectionTest, CollectionSendsNothingUntilItEnds) {
  TMemoryStream stream("abc");
  conn.BeginWriteBuffer(-1);
  conn.WriteLine("a");
  conn.SendStream(stream, true, false, 0);
  EXPECT_EQ(client().readFor(100ms), "");
  conn.EndWriteBuffer();
  EXPECT_FALSE(conn.WriteBufferOpen());
  conn.CloseConnection();
  EXPECT_EQ(client().readAll(), "a\r\nabc");
}

TEST_F(ConnectionTest, DiscardDropsTheCollection) {
  conn.BeginWriteBuffer(-1);
  conn.WriteLine("never");
  conn.DiscardWriteBuffer();
  conn.EndWriteBuffer(); // no collection open: nothing happens
  conn.CloseConnection();
  EXPECT_EQ(client().readAll(), "");
}

TEST_F(ConnectionTest, SendStreamStartsAtTheFirstByteWhateverThePosition) {
  const std::string bytes = test::patternBytes(3 * 32768 + 17);
  TMemoryStream stream(bytes);
  stream.SetPosition(40000);
  std::thread sender([&] {
    conn.SendStream(stream, true, false, 0);
    conn.CloseConnection();
  });
  const auto got = client().readAll();
  sender.join();
  EXPECT_TRUE(got == bytes);
}

TEST_F(ConnectionTest, EmptyStreamSendsNothing) {
  TMemoryStream empty("");
  conn.BeginWriteBuffer(-1);
  conn.SendStream(empty, true, false, 0);
  conn.EndWriteBuffer();
  conn.CloseConnection();
  EXPECT_EQ(client().readAll(), "");
}

// Claims a size and yields fewer bytes (a file cut short while it is read), or a size past
// what a block may hold.
class ShortStream final : public TStream {
public:
  ShortStream(std::int64_t size, std::int64_t yields) : size_(size), yields_(yields) {}
  std::int64_t Size() const override { return size_; }
  std::int64_t Position() const override { return position_; }
  void SetPosition(std::int64_t p) override { position_ = p; }
  std::size_t Read(void* buf, std::size_t len) override {
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(len), yields_ - position_));
    std::memset(buf, 'z', n);
    position_ += static_cast<std::int64_t>(n);
    return n;
  }

private:
  std::int64_t size_, yields_, position_ = 0;
};

TEST_F(ConnectionTest, StreamShortOfItsSizeFailsAndKeepsTheCollection) {
  ShortStream stream(100000, 40000);
  conn.BeginWriteBuffer(-1);
  EXPECT_THAT([&] { conn.SendStream(stream, true, false, 0); },
              ThrowsMessage<EIdNoDataToRead>("No data to read."));
  EXPECT_TRUE(conn.WriteBufferOpen());
  conn.DiscardWriteBuffer();
  conn.CloseConnection();
  EXPECT_EQ(client().readAll(), "");
}

TEST_F(ConnectionTest, StreamOf2GiBFailsBeforeReadingAByte) {
  ShortStream stream(std::int64_t{1} << 31, std::int64_t{1} << 31);
  conn.BeginWriteBuffer(-1);
  EXPECT_THAT([&] { conn.SendStream(stream, true, false, 0); },
              ThrowsMessage<EStreamError>("Out of memory while expanding memory stream"));
  EXPECT_EQ(stream.Position(), 0);
}

TEST_F(ConnectionTest, CloseConnectionEndsTheStreamAndReleases) {
  conn.WriteLine("bye");
  conn.CloseConnection();
  conn.CloseConnection();
  EXPECT_FALSE(conn.IsConnected());
  EXPECT_EQ(client().readAll(), "bye\r\n");
  EXPECT_THAT([&] { conn.WriteLine("x"); }, ThrowsMessage<EIdNotConnected>("Not Connected"));
  EXPECT_THAT([&] { conn.ReadLine(); }, ThrowsMessage<EIdNotConnected>("Not Connected"));
}

TEST_F(ConnectionTest, CutWakesABlockedReadAtOnce) {
  const pid_t reader = test::threadId();
  std::thread cutter([&] {
    eventually([&] { return test::asleep(reader); }); // blocked in the read
    conn.CutConnection();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(readResult(conn), StartsWith("!"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  cutter.join();
  EXPECT_FALSE(conn.IsConnected());
  EXPECT_THAT([&] { conn.WriteLine("x"); },
              ThrowsMessage<EIdConnClosedGracefully>("Connection Closed Gracefully."));
  EXPECT_TRUE(client().closedWithin(5s));
}

TEST_F(ConnectionTest, CompleteBufferedLineNeedsNoSocket) {
  client().send("A\nB\n");
  EXPECT_EQ(readResult(conn), "=A");
  conn.CutConnection();
  EXPECT_EQ(readResult(conn), "=B");
  EXPECT_EQ(readResult(conn), "!Connection Closed Gracefully.");
}

TEST_F(ConnectionTest, ResetWhileSendingClosesTheSocket) {
  const std::string big(32 * 1024 * 1024, 'b');
  conn.BeginWriteBuffer(-1);
  conn.WriteLine(big);
  const pid_t sender = test::threadId();
  std::thread resetter([&] {
    eventually([&] { return test::asleep(sender); }); // blocked in the send: the buffers are full
    client().reset();
  });
  EXPECT_THAT([&] { conn.EndWriteBuffer(); },
              ThrowsMessage<EIdSocketError>(StartsWith("Socket Error # ")));
  resetter.join();
  EXPECT_FALSE(conn.IsConnected());
  EXPECT_FALSE(conn.WriteBufferOpen());
}

TEST_F(ConnectionTest, CutWakesABlockedSend) {
  const std::string big(32 * 1024 * 1024, 'b');
  const pid_t sender = test::threadId();
  std::thread cutter([&] {
    eventually([&] { return test::asleep(sender); }); // blocked in the send: the buffers are full
    conn.CutConnection();
  });
  EXPECT_THROW(conn.WriteLine(big), EIdException);
  cutter.join();
  EXPECT_FALSE(conn.IsConnected());
}

} // namespace
} // namespace picserver
