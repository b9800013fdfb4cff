// The protocol library against real peers on ephemeral loopback ports: a port where nothing
// listens, and peers that read the request line, send a reply in pieces and then close, reset
// the connection or keep it open without another byte.
#include "client/exchange.h"
#include "client/reply.h"
#include "peer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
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
    bool askedAgain;                     // whether the retries were used
  } cases[] = {
      // Asked again twice, with the same line; nothing reached the sink.
      {"refuses", std::nullopt, End::Close, Kind::Refused, "", 0, true},
      {"never answers", std::vector<std::string>{}, End::Hold, Kind::NoAnswer, "", 3, true},
      {"resets at once", std::vector<std::string>{}, End::Reset, Kind::Reset, "", 3, true},
      // Bytes already went to a sink that cannot start over: never asked again.
      {"stalls mid-picture", std::vector{kJpegStart}, End::Hold, Kind::Stalled, kJpegStart, 1,
       false},
      {"resets mid-picture", std::vector{kJpegStart}, End::Reset, Kind::Reset, kJpegStart, 1,
       false},
      {"resets mid-text", std::vector{kMissingReply.substr(0, 10)}, End::Reset, Kind::Reset,
       kMissingReply.substr(0, 10), 1, false},
      // A reply has no length: a reply cut short by an orderly close is a whole reply, and a text
      // reply cut short is data (for a reply of any form; see RetriesStartTheReplyOver).
      {"closes mid-picture", std::vector{kJpegStart}, End::Close, std::nullopt, kJpegStart, 1,
       false},
      {"closes mid-text", std::vector{kMissingReply.substr(0, 10)}, End::Close, std::nullopt,
       kMissingReply.substr(0, 10), 1, false},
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
            EXPECT_EQ(e.kind(), c.failure);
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
    // Every further attempt is announced, numbered.
    std::vector<std::pair<int, int>> expectedNotices;
    for (int retry = 1; c.askedAgain && retry <= kRetries; ++retry) {
      expectedNotices.emplace_back(retry, kRetries);
    }
    EXPECT_EQ(notices, expectedNotices);
    if (peer) {
      EXPECT_TRUE(test::eventually([&] { return peer->requests().size() >= c.requests; }, 2s));
      EXPECT_EQ(peer->requests(), std::vector<std::string>(c.requests, "PIC a.jpg\r"));
    }
  }
}

// With a target that starts over, each failure that a host dying, freezing or restarting behind
// a balancer causes is asked again, and the caller ends up with exactly the whole reply; the
// reply's form tells the replies cut short that its bytes show.
TEST(ProtocolClient, RetriesStartTheReplyOver) {
  using Kind = ProtocolError::Kind;
  const std::string picture = kJpegStart + test::patternBytes(100'000);
  const std::string list = "a.jpg,b.jpg\r\n";
  const Script whole{{picture}};
  const Script wholeList{{list}};
  struct Case {
    const char* server;
    std::vector<Script> scripts; // one connection after the other; the last one repeats
    ReplyForm form;
    bool startsOver; // whether the target has a restart
    int retries;
    std::optional<Kind> failure; // nothing: the exchange ends well
    std::string received;        // what the caller holds at the end
    std::vector<Kind> notices;   // the failure announced before each retry
    std::size_t requests;
  } cases[] = {
      {"resets mid-picture, then answers",
       {{{kJpegStart, "more"}, End::Reset}, whole},
       ReplyForm::Picture,
       true,
       2,
       std::nullopt,
       picture,
       {Kind::Reset},
       2},
      {"resets mid-picture, for a target that cannot start over",
       {{{kJpegStart, "more"}, End::Reset}, whole},
       ReplyForm::Picture,
       false,
       2,
       Kind::Reset,
       kJpegStart + "more",
       {},
       1},
      {"resets at once, then answers",
       {{{}, End::Reset}, whole},
       ReplyForm::Picture,
       false,
       2,
       std::nullopt,
       picture,
       {Kind::Reset},
       2},
      {"never answers, then answers",
       {{{}, End::Hold}, whole},
       ReplyForm::Picture,
       false,
       2,
       std::nullopt,
       picture,
       {Kind::NoAnswer},
       2},
      {"stalls mid-picture, then answers",
       {{{kJpegStart}, End::Hold}, whole},
       ReplyForm::Picture,
       true,
       2,
       std::nullopt,
       picture,
       {Kind::Stalled},
       2},
      {"resets, stalls, resets, then answers",
       {{{kJpegStart}, End::Reset}, {{kJpegStart}, End::Hold}, {{}, End::Reset}, whole},
       ReplyForm::Picture,
       true,
       3,
       std::nullopt,
       picture,
       {Kind::Reset, Kind::Stalled, Kind::Reset},
       4},
      {"resets mid-picture every time",
       {{{kJpegStart}, End::Reset}},
       ReplyForm::Picture,
       true,
       2,
       Kind::Reset,
       kJpegStart,
       {Kind::Reset, Kind::Reset},
       3},
      // A list always ends in CR LF.
      {"ends a list midway, then answers",
       {{{"a.jpg,b"}}, wholeList},
       ReplyForm::Listing,
       true,
       2,
       std::nullopt,
       list,
       {Kind::CutShort},
       2},
      {"ends a list after its CR, then answers",
       {{{"a.jpg,b.jpg\r"}}, wholeList},
       ReplyForm::Listing,
       true,
       2,
       std::nullopt,
       list,
       {Kind::CutShort},
       2},
      {"ends a list before a byte, then answers",
       {{{}}, wholeList},
       ReplyForm::Listing,
       false,
       2,
       std::nullopt,
       list,
       {Kind::CutShort},
       2},
      {"ends every list midway",
       {{{"a.jpg,b"}}},
       ReplyForm::Listing,
       true,
       2,
       Kind::CutShort,
       "a.jpg,b",
       {Kind::CutShort, Kind::CutShort},
       3},
      {"ends a list midway, no retries",
       {{{"a.jpg,b"}}, wholeList},
       ReplyForm::Listing,
       true,
       0,
       Kind::CutShort,
       "a.jpg,b",
       {},
       1},
      {"an empty folder's list",
       {{{"\r\n"}}},
       ReplyForm::Listing,
       true,
       2,
       std::nullopt,
       "\r\n",
       {},
       1},
      {"ends a list midway, for a reply of any form",
       {{{"a.jpg,b"}}, wholeList},
       ReplyForm::Any,
       true,
       2,
       std::nullopt,
       "a.jpg,b",
       {},
       1},
      // An empty picture reply: an empty picture, or a connection ended before its first byte.
      {"ends a picture before a byte, then answers",
       {{{}}, whole},
       ReplyForm::Picture,
       false,
       2,
       std::nullopt,
       picture,
       {Kind::CutShort},
       2},
      {"an empty picture",
       {{{}}},
       ReplyForm::Picture,
       true,
       2,
       std::nullopt,
       "",
       {Kind::CutShort, Kind::CutShort},
       3},
      {"an empty picture, no retries",
       {{{}}, whole},
       ReplyForm::Picture,
       true,
       0,
       std::nullopt,
       "",
       {},
       1},
      {"an empty reply of any form",
       {{{}}, whole},
       ReplyForm::Any,
       true,
       2,
       std::nullopt,
       "",
       {},
       1},
      {"resets mid-picture, then ends before a byte",
       {{{kJpegStart}, End::Reset}, {{}}},
       ReplyForm::Picture,
       true,
       1,
       Kind::CutShort,
       "",
       {Kind::Reset},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    Peer peer(c.scripts);
    std::string received;
    int restarts = 0;
    std::vector<Kind> notices;
    std::optional<Kind> failure;
    ReplyTarget target{.take = [&](std::string_view bytes) { received += bytes; }, .form = c.form};
    if (c.startsOver) {
      target.restart = [&] {
        received.clear();
        ++restarts;
        return true;
      };
    }
    try {
      Exchange(loopback(peer.port(), c.retries), "LST", target,
               [&](const ProtocolError& e, int retry, int retries) {
                 EXPECT_EQ(retry, static_cast<int>(notices.size()) + 1);
                 EXPECT_EQ(retries, c.retries);
                 notices.push_back(e.kind());
               });
    } catch (const ProtocolError& e) {
      failure = e.kind();
    }
    EXPECT_EQ(failure, c.failure);
    EXPECT_TRUE(received == c.received) << received.size() << " bytes";
    EXPECT_EQ(notices, c.notices);
    EXPECT_LE(restarts, static_cast<int>(c.notices.size()));
    EXPECT_TRUE(test::eventually([&] { return peer.requests().size() >= c.requests; }, 2s));
    EXPECT_EQ(peer.requests(), std::vector<std::string>(c.requests, "LST\r"));
  }
}

// After a refusal the next attempt waits a pause that grows to at most a second; after a timeout
// it starts at once.  A server that listens again after a moment is reached.
TEST(ProtocolClient, PausesAfterARefusalNotAfterATimeout) {
  using Clock = std::chrono::steady_clock;
  const auto sink = [](std::string_view) {};
  {
    Listener refusing({.listen = false});
    const auto start = Clock::now();
    EXPECT_THROW(Exchange(loopback(refusing.port(), 6), "LST", sink), ProtocolError);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 3500ms); // 0.1 + 0.2 + 0.4 + 0.8 + 1 + 1 s
    EXPECT_LT(took, 5500ms); // not 0.1 + 0.2 + ... + 3.2 s
  }
  {
    Peer silent({Script{{}, End::Hold}});
    ServerAddress server = loopback(silent.port(), 3);
    server.timeout = 100ms;
    const auto start = Clock::now();
    EXPECT_THROW(Exchange(server, "LST", sink), ProtocolError);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 1000ms); // a pause after each timeout would add 0.7 s
  }
  {
    Peer late({Script{{"a.jpg\r\n"}}}, /*refusing=*/true);
    std::vector<ProtocolError::Kind> notices;
    const Reply reply = Fetch(
        loopback(late.port(), 6), "LST",
        [&](const ProtocolError& e, int, int) {
          notices.push_back(e.kind());
          if (notices.size() == 2) {
            late.Listen(); // back after two refusals
          }
        },
        ReplyForm::Listing);
    EXPECT_EQ(reply.bytes, "a.jpg\r\n");
    EXPECT_GE(notices.size(), 2u);
    EXPECT_EQ(notices, std::vector(notices.size(), ProtocolError::Kind::Refused));
    EXPECT_EQ(late.requests(), std::vector<std::string>{"LST\r"});
  }
}

// With a locator, every attempt looks the server up again; a failed lookup is asked again only
// when it found nothing in time, while a refusal from the endpoint it found is asked again.
TEST(ProtocolClient, RetriesWithALocator) {
  using Kind = ProtocolError::Kind;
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
    int lookups = 0;
    ServerAddress server = loopback(0, 2);
    server.locate = [&]() -> Endpoint {
      ++lookups;
      if (c.lookupFails) {
        throw ProtocolError(*c.lookupFails, "lookup failed");
      }
      return {"127.0.0.1", refusing.port()};
    };
    std::optional<Kind> failure;
    try {
      Exchange(server, "LST", [](std::string_view) {});
    } catch (const ProtocolError& e) {
      failure = e.kind();
    }
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(lookups, c.lookups);
  }
}

// A filter in front of the sink starts over with it: a text reply cut by a reset and then sent
// whole is that text reply, and none of its bytes reaches the sink.
TEST(ProtocolClient, TextReplyFilterStartsOver) {
  const std::string picture = kJpegStart + test::patternBytes(1000);
  struct Case {
    const char* server;
    std::vector<Script> scripts;
    ReplyKind kind;
    std::string passed;
  } cases[] = {
      {"missing, cut, then whole",
       {{{kMissingReply.substr(0, 10)}, End::Reset}, {{kMissingReply}}},
       ReplyKind::PictureMissing,
       ""},
      {"a picture, cut, then missing",
       {{{picture}, End::Reset}, {{kMissingReply}}},
       ReplyKind::PictureMissing,
       ""},
      {"missing, cut, then a picture",
       {{{kMissingReply.substr(0, 10)}, End::Reset}, {{picture}}},
       ReplyKind::Data,
       picture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    Peer peer(c.scripts);
    std::string passed;
    TextReplyFilter filter([&](std::string_view bytes) { passed += bytes; });
    Exchange(loopback(peer.port(), 2), "PIC a.jpg",
             ReplyTarget{.take = std::ref(filter),
                         .restart =
                             [&] {
                               filter.Restart();
                               passed.clear();
                               return true;
                             },
                         .form = ReplyForm::Picture});
    EXPECT_EQ(filter.Finish(), c.kind);
    EXPECT_TRUE(passed == c.passed) << passed.size() << " bytes";
  }
}

// The failures' kinds and words, as the programs show them.
TEST(ProtocolClient, FailureTexts) {
  using Kind = ProtocolError::Kind;
  const ServerAddress server{.host = "10.0.0.7", .port = 5050};
  struct Case {
    ProtocolError failure;
    Kind kind;
    std::string text;
  } cases[] = {
      {failure::ConnectionReset(server, ECONNRESET), Kind::Reset,
       "the connection to 10.0.0.7:5050 was reset: Connection reset by peer"},
      {failure::ListCutShort(server), Kind::CutShort,
       "the list was cut short: the reply from 10.0.0.7:5050 ended before its final CR LF"},
      {failure::EmptyReply(server), Kind::CutShort,
       "the reply from 10.0.0.7:5050 was empty (an empty picture, or a connection ended early)"},
      {failure::EmptyAfterBytes(server), Kind::CutShort,
       "the picture was cut short: the reply from 10.0.0.7:5050 was empty, though an earlier "
       "reply had begun it"},
      // As before, for the callers that do their own I/O.
      {failure::CannotReceive(server, ECONNRESET), Kind::Io,
       "cannot receive from 10.0.0.7:5050: Connection reset by peer"},
      {failure::CannotConnect(server, ECONNREFUSED), Kind::Refused,
       "connection refused by 10.0.0.7:5050 (is the service switched on?)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.failure.kind(), c.kind) << c.text;
    EXPECT_EQ(c.failure.what(), c.text);
  }
  for (const int error : {ECONNRESET, ECONNABORTED, EPIPE}) {
    EXPECT_TRUE(failure::IsReset(error)) << error;
  }
  for (const int error : {0, ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, EBADF}) {
    EXPECT_FALSE(failure::IsReset(error)) << error;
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
