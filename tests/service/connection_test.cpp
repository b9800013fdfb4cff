/*
 * Drives a TIdTCPServerConnection through a connected socket pair, with the test playing the
 * client at the other end. It covers reading lines, writing lines and streams directly or into a
 * collection, and the ways a connection ends: closed, cut from another thread, ended or reset by
 * the peer. Where a call has to be caught while blocked, a second thread waits until the kernel
 * shows the calling thread asleep and only then acts. Failures are told apart by exception type
 * and text, and by whether the connection and its collection are still open afterwards.
 */
#include "service/connection.h"

#include "process_probe.h"
#include "service/errors.h"
#include "test_support.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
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
  // conn takes over the accepted socket, so pair must be declared, and thus built, before it; the
  // client end stays in pair.
  TIdTCPServerConnection conn{std::move(pair.accepted)};
  test::Client& client() { return *pair.client; }
};

// "=" + line for a line, "!" + text for a failure.
std::string readResult(TIdTCPServerConnection& conn, int timeoutMs = -1) {
  try {
    // The leading mark keeps an empty line, "=", apart from a failure and from a line that reads
    // like an error text.
    return "=" + conn.ReadLine("\n", timeoutMs, -1);
  } catch (const std::exception& e) {
    return "!" + std::string(e.what());
  }
}

TEST(ConnectionReadLine, TurnsBytesIntoLinesAndFailures) {
  // The longest line that is accepted: followed by LF it is returned, but one byte more, whether a
  // CR or a 'y', makes 16385 and fails.
  const std::string x16384(16384, 'x');
  struct {
    const char* what;
    std::vector<std::string> packets; // sent one by one
    bool closeAfter;                  // then the client ends its stream
    // One ReadLine per entry, in order on the same connection, so later entries show what state
    // the earlier ones left. After "LST" and the peer's end, the first read gives an empty line,
    // not the partial one, and the second one fails.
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
      // The pause gives each packet time to go out alone, so that the reader meets the line in
      // parts.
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
  // The timeout does not drop what has arrived: the next read completes the line from the kept
  // "LST\r" and the new LF.
  EXPECT_EQ(readResult(conn, 200), "!Read Timeout");
  client().send("\n");
  EXPECT_EQ(readResult(conn), "=LST");
}

TEST_F(ConnectionTest, OverlongLineKeepsItsBytesAndTheSocket) {
  client().send(std::string(20000, 'x'));
  EXPECT_EQ(readResult(conn), "!Max line length exceeded.");
  EXPECT_TRUE(conn.IsConnected());
  // The same failure again shows that the overlong bytes were not consumed; a caller that wants to
  // go on cannot skip the line by reading once more.
  EXPECT_EQ(readResult(conn), "!Max line length exceeded.");
}

TEST_F(ConnectionTest, PeerEndAfterPartialLineClosesForWrites) {
  client().send("LST");
  client().shutdownSending();
  EXPECT_EQ(readResult(conn), "=");
  EXPECT_FALSE(conn.IsConnected());
  // Once the peer's end has been seen, writing reports a graceful close, unlike after the
  // connection's own CloseConnection, which gives "Not Connected".
  EXPECT_THAT([&] { conn.WriteLine("x"); },
              ThrowsMessage<EIdConnClosedGracefully>("Connection Closed Gracefully."));
}

TEST_F(ConnectionTest, PeerEndBehindALineStillLetsTheReplyOut) {
  client().send("LST\n");
  client().shutdownSending();
  // The line is complete before the end of the stream is reached, so the read does not close the
  // connection. The client has ended only its sending side and can still receive the reply.
  EXPECT_EQ(readResult(conn), "=LST");
  conn.WriteLine("ok");
  conn.CloseConnection();
  EXPECT_EQ(client().readAll(), "ok\r\n");
}

TEST_F(ConnectionTest, ResetWhileWaitingGivesTheResetText) {
  // The id is taken here because the lambda runs in the other thread, while the read blocks in
  // this one.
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
  // While the collection is open, nothing may reach the client, so this waits 100 ms and expects
  // no byte.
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
  // If SendStream went on from the current position, the first 40000 bytes would be missing.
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
    // Once yields_ bytes have been given, n is 0, which signals the end although Size() promises
    // more. With 40000 to yield, reads of 32768 return 32768, 7232 and then 0.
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
  // The failure leaves the collection open, so the caller decides what becomes of it; here it is
  // discarded, and the client gets nothing.
  EXPECT_TRUE(conn.WriteBufferOpen());
  conn.DiscardWriteBuffer();
  conn.CloseConnection();
  EXPECT_EQ(client().readAll(), "");
}

TEST_F(ConnectionTest, StreamOf2GiBFailsBeforeReadingAByte) {
  // The shift is done in 64 bits, as 1 << 31 does not fit an int. The stream would yield every
  // byte it claims, so only its size can be the reason for the failure.
  ShortStream stream(std::int64_t{1} << 31, std::int64_t{1} << 31);
  conn.BeginWriteBuffer(-1);
  EXPECT_THAT([&] { conn.SendStream(stream, true, false, 0); },
              ThrowsMessage<EStreamError>("Out of memory while expanding memory stream"));
  EXPECT_EQ(stream.Position(), 0);
}

// A stream whose source changes after `reads` reads (a file written while it is sent).
class ChangingStream final : public TStream {
public:
  ChangingStream(std::string bytes, int reads) : bytes_(std::move(bytes)), reads_(reads) {}
  std::int64_t Size() const override { return bytes_.Size(); }
  std::int64_t Position() const override { return bytes_.Position(); }
  void SetPosition(std::int64_t p) override { bytes_.SetPosition(p); }
  std::size_t Read(void* buf, std::size_t len) override {
    // Counts down with every read, and Unchanged() turns false below zero. With reads = 2 the
    // first two reads leave 1 and 0, still unchanged, and the third gives -1; with reads = 0 the
    // first read is already too late.
    --reads_;
    return bytes_.Read(buf, len);
  }
  bool Unchanged() const override { return reads_ >= 0; }

private:
  TMemoryStream bytes_;
  int reads_;
};

// Outside a collection a stream goes out piece by piece as it is read.  A failure before its first
// byte leaves the connection as it was, for another line; one after it ends the connection with a
// reset, so that the peer never takes what it got for the whole stream.
TEST(ConnectionPieces, AStreamThatFailsAfterItsFirstByteEndsInAReset) {
  const std::size_t piece = TIdTCPServerConnection::kSendBufferSize;
  const std::string bytes(100000, 'z');
  struct Case {
    const char* what;
    // A factory, so that each case gets a fresh stream whose position and counter start anew.
    std::function<std::unique_ptr<TStream>()> stream;
    // A change seen at the third read holds back that piece, so just the two before it have gone
    // out. A source cut short at 40000 has all of its bytes sent, the incomplete piece included.
    std::size_t sent; // bytes the peer gets before the reset; 0: none, and no reset
  } cases[] = {
      {"cut short before its first byte", [] { return std::make_unique<ShortStream>(100000, 0); },
       0},
      {"cut short after 40000 bytes", [] { return std::make_unique<ShortStream>(100000, 40000); },
       40000},
      {"changed at its first read", [&] { return std::make_unique<ChangingStream>(bytes, 0); }, 0},
      {"changed at its third read", [&] { return std::make_unique<ChangingStream>(bytes, 2); },
       2 * piece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair pair;
    TIdTCPServerConnection conn(std::move(pair.accepted));
    const std::unique_ptr<TStream> stream = c.stream();
    EXPECT_THAT([&] { conn.SendStream(*stream, true, false, 0); },
                ThrowsMessage<EIdNoDataToRead>("No data to read."));
    if (c.sent == 0) {
      EXPECT_TRUE(conn.IsConnected());
      conn.WriteLine("next"); // the connection answers another line
      conn.CloseConnection();
      EXPECT_EQ(pair.client->readAll(), "next\r\n");
    } else {
      EXPECT_FALSE(conn.IsConnected());
      // The ending is checked along with the bytes because an ordinary close would look to the
      // peer like a complete, shorter stream.
      const test::Client::Reply reply = pair.client->readToEnding();
      EXPECT_EQ(reply.ending, test::Client::Ending::Reset);
      EXPECT_EQ(reply.bytes, std::string(c.sent, 'z'));
    }
  }
}

// A peer that stops reading keeps no piece of the budget: the sender gives it back and waits with
// nothing held; once the peer reads on, it gets every byte.
TEST(ConnectionPieces, APeerThatStopsReadingHoldsNoPieceOfTheBudget) {
  TBufferPool pool;
  TPictureBudget budget;
  SocketPair pair;
  TIdTCPServerConnection conn(std::move(pair.accepted), nullptr, &pool, nullptr, &budget);
  const std::string bytes = test::patternBytes(32 << 20); // more than the socket buffers hold
  TMemoryStream stream(bytes);
  // Written by the sending thread and read by this one, hence atomic; 0 means that the thread has
  // not started yet.
  std::atomic<pid_t> sender{0};
  std::thread sending([&] {
    sender = test::threadId();
    conn.SendStream(stream, true, false, 0);
    conn.CloseConnection();
  });
  // The socket buffers are full, the sender waits, and its piece is back.
  EXPECT_TRUE(eventually([&] {
    // A budget with nothing held is also the state before sending starts, so it counts only
    // together with bytes queued at the client and a sender that has started and is asleep.
    return pair.client->queuedBytes() > 0 && sender != 0 && test::asleep(sender) &&
           budget.Held() == 0;
  }));
  EXPECT_EQ(budget.HeldBy(conn.PeerAddress()), 0u);
  const auto got = pair.client->readAll(30s);
  sending.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == bytes) << got->size();
  EXPECT_EQ(budget.Held(), 0u);
}

TEST_F(ConnectionTest, CutWakesAStreamWaitingForThePeerToRead) {
  // 32 MiB, more than the socket buffers take, so SendStream has to block while the client reads
  // nothing.
  const std::string bytes(32 << 20, 'b');
  TMemoryStream stream(bytes);
  const pid_t sender = test::threadId();
  std::thread cutter([&] {
    eventually([&] { return test::asleep(sender); }); // waiting: the buffers are full
    conn.CutConnection();
  });
  // Only the common base type is required, as the test is about the call ending rather than about
  // which failure it reports.
  EXPECT_THROW(conn.SendStream(stream, true, false, 0), EIdException);
  cutter.join();
  EXPECT_FALSE(conn.IsConnected());
}

TEST_F(ConnectionTest, CloseConnectionEndsTheStreamAndReleases) {
  conn.WriteLine("bye");
  conn.CloseConnection();
  // A second close must do nothing and throw nothing.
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
  // Taken before the read blocks, so the measured time includes the wait until the cutter acts.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(readResult(conn), StartsWith("!"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  cutter.join();
  EXPECT_FALSE(conn.IsConnected());
  // After a cut, writing reports a graceful close, not "Not Connected" as after CloseConnection.
  EXPECT_THAT([&] { conn.WriteLine("x"); },
              ThrowsMessage<EIdConnClosedGracefully>("Connection Closed Gracefully."));
  EXPECT_TRUE(client().closedWithin(5s));
}

TEST_F(ConnectionTest, CompleteBufferedLineNeedsNoSocket) {
  client().send("A\nB\n");
  EXPECT_EQ(readResult(conn), "=A");
  conn.CutConnection();
  // The first read has already taken both lines from the socket into the connection's buffer, so B
  // is still delivered after the cut. The third read would need the socket and fails.
  EXPECT_EQ(readResult(conn), "=B");
  EXPECT_EQ(readResult(conn), "!Connection Closed Gracefully.");
}

TEST_F(ConnectionTest, ResetWhileSendingClosesTheSocket) {
  const std::string big(32 * 1024 * 1024, 'b');
  conn.BeginWriteBuffer(-1);
  // Inside the collection this only stores the bytes; the blocking send comes with EndWriteBuffer,
  // which is where the reset has to strike.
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
  // A failed send also ends the collection, unlike a stream that fails while being collected,
  // which leaves it open.
  EXPECT_FALSE(conn.WriteBufferOpen());
}

TEST_F(ConnectionTest, CutWakesABlockedSend) {
  const std::string big(32 * 1024 * 1024, 'b');
  const pid_t sender = test::threadId();
  std::thread cutter([&] {
    eventually([&] { return test::asleep(sender); }); // blocked in the send: the buffers are full
    conn.CutConnection();
  });
  // No collection is open, so WriteLine sends directly and blocks here itself.
  EXPECT_THROW(conn.WriteLine(big), EIdException);
  cutter.join();
  EXPECT_FALSE(conn.IsConnected());
}

} // namespace
} // namespace picserver
