// picclient with --retries against servers that fail as hosts behind a balancer do: a connection
// reset midway, ended by the balancer after no byte or after a part of the reply, a reply that
// stalls, a port that refuses for a moment.  The balancer passes no reset on, so a reply cut short
// looks like a whole one unless its bytes tell.
#include "fake_server.h"
#include "run_client.h"
#include "test_support.h"

#include "base/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace picclient::test {
namespace {

namespace fs = std::filesystem;
using picserver::Socket;
using picserver::test::Listener;
using picserver::test::TempDir;
using namespace std::chrono_literals;

constexpr int kOk = 0, kRefused = 5, kNoAnswer = 6;

// What the server does to a request instead of answering it whole.
enum class Fault {
  None,        // the whole reply, then the close
  CloseAtOnce, // the close before any byte: a balancer whose host went away
  CloseMidway, // the first half of the reply, then the close: the same, a little later
  ResetAtOnce, // a reset before any byte
  ResetMidway, // the first half of the reply, then a reset: the host went away
  StallMidway, // the first half of the reply, then nothing more: the host froze
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// A picture server of the protocol over pictures in memory (LST lists them in the map's order),
// whose requests meet faults: each request line's requests meet the faults listed for it in turn,
// and once they are used up get the whole reply.  Optionally it refuses connections first (its
// port bound but not listening) until Listen().  One connection at a time, on its own thread;
// stalled connections stay open until the server is destroyed.
class FaultyServer {
public:
  using Pictures = std::map<std::string, std::string>;
  using Faults = std::map<std::string, std::vector<Fault>>;
  FaultyServer(Pictures pictures, Faults faults, bool refusing = false)
      : pictures_(std::move(pictures)), faults_(std::move(faults)),
        server_([this](const std::string& line, Socket& client) { answer(line, client); },
                refusing) {}
  std::uint16_t port() const { return server_.port(); }
  void Listen() { server_.Listen(); }
  std::vector<std::string> requests() { return server_.requests(); }

private:
  std::string replyTo(const std::string& line) const {
    if (line == "LST") {
      std::string list;
      for (const auto& [name, bytes] : pictures_) {
        list += (list.empty() ? "" : ",") + name;
      }
      return list + "\r\n";
    }
    if (line.starts_with("PIC ")) {
      const auto found = pictures_.find(line.substr(4));
      return found == pictures_.end() ? std::string(picserver::kPictureMissing) + "\r\n"
                                      : found->second;
    }
    return std::string(picserver::kUnknownCommand) + "\r\n";
  }

  Fault nextFault(const std::string& line) {
    picserver::MutexLock lock(mutex_);
    auto& queue = faults_[line];
    if (queue.empty()) {
      return Fault::None;
    }
    const Fault fault = queue.front();
    queue.erase(queue.begin());
    return fault;
  }

  void answer(const std::string& line, Socket& client) {
    const Fault fault = nextFault(line);
    const std::string reply = replyTo(line);
    const std::string half = reply.substr(0, reply.size() / 2);
    switch (fault) {
    case Fault::None:
      client.send(reply.data(), reply.size());
      break;
    case Fault::CloseMidway:
    case Fault::ResetMidway:
    case Fault::StallMidway:
      client.send(half.data(), half.size());
      break;
    case Fault::CloseAtOnce:
    case Fault::ResetAtOnce:
      break;
    }
    if (fault == Fault::StallMidway) {
      stalled_.push_back(std::move(client));
    } else if (fault == Fault::ResetAtOnce || fault == Fault::ResetMidway) {
      // The half has arrived before the reset.
      picserver::test::eventually(
          [&] { return picserver::test::unacknowledgedBytes(client.fd()) == 0; });
      const linger abort{1, 0};
      ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      client.close();
    }
  }

  const Pictures pictures_;
  picserver::Mutex mutex_; // guards faults_
  Faults faults_ GUARDED_BY(mutex_);
  std::vector<Socket> stalled_; // the server's thread alone uses them; they stay open to the end
  FakeServer server_;           // last: its thread ends before the rest goes
};

Result runOn(const FaultyServer& server, std::vector<std::string> args, const fs::path& cwd,
             const std::function<void(const std::string& err)>& watchErr = {}) {
  args.insert(args.begin(), {"--port", std::to_string(server.port())});
  return RunClient(args, cwd, false, watchErr);
}

const std::string kPicture = picserver::test::patternBytes(200'000);

// get to a file: with retries, a host that goes away or freezes under it costs nothing, and the
// file holds exactly the picture; without, the failure of today.
TEST(ClientRetries, GetToAFileStartsOverAfterAFailure) {
  struct Case {
    const char* server;
    std::vector<Fault> faults; // met by the requests of the picture in turn
    std::vector<std::string> options;
    int exitCode;
    std::optional<std::string> saved; // nothing: no file left behind
    std::size_t requests;
    std::string said; // in every notice or the failure
    std::size_t notices;
  } cases[] = {
      {"resets midway", {Fault::ResetMidway}, {"--retries", "3"}, kOk, kPicture, 2, "was reset", 1},
      {"resets at once",
       {Fault::ResetAtOnce},
       {"--retries", "3"},
       kOk,
       kPicture,
       2,
       "was reset",
       1},
      {"ends before a byte",
       {Fault::CloseAtOnce},
       {"--retries", "3"},
       kOk,
       kPicture,
       2,
       "was empty",
       1},
      {"stalls midway",
       {Fault::StallMidway},
       {"--retries", "3", "--timeout", "0.3"},
       kOk,
       kPicture,
       2,
       "the server stopped sending",
       1},
      {"resets, then stalls, then resets",
       {Fault::ResetMidway, Fault::StallMidway, Fault::ResetMidway},
       {"--retries", "3", "--timeout", "0.3"},
       kOk,
       kPicture,
       4,
       "trying again",
       3},
      // A reset cuts the reply short: the exit code of a reply cut short.
      {"resets more often than retries allow",
       {Fault::ResetMidway, Fault::ResetMidway, Fault::ResetMidway},
       {"--retries", "2"},
       kNoAnswer,
       std::nullopt,
       3,
       "was reset",
       2},
      {"stalls more often than retries allow",
       {Fault::StallMidway, Fault::StallMidway},
       {"--retries", "1", "--timeout", "0.3"},
       kNoAnswer,
       std::nullopt,
       2,
       "the server stopped sending",
       1},
      // Without --retries: one request, and the failure of today.
      {"resets midway, no retries",
       {Fault::ResetMidway},
       {},
       kNoAnswer,
       std::nullopt,
       1,
       "the connection to 127.0.0.1:",
       0},
      {"stalls midway, no retries",
       {Fault::StallMidway},
       {"--timeout", "0.3"},
       kNoAnswer,
       std::nullopt,
       1,
       "the server stopped sending",
       0},
      // An empty reply is an empty picture as far as one attempt can tell.
      {"ends before a byte, no retries", {Fault::CloseAtOnce}, {}, kOk, "", 1, "was empty", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    FaultyServer server({{"p.jpg", kPicture}}, {{"PIC p.jpg", c.faults}});
    TempDir work;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"get", "p.jpg"});
    const Result r = runOn(server, args, work.path());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.saved) {
      EXPECT_EQ(entries(work.path()), std::vector<std::string>{"p.jpg"});
      EXPECT_TRUE(readFile(work.path() / "p.jpg") == *c.saved)
          << readFile(work.path() / "p.jpg").size() << " bytes";
    } else {
      EXPECT_EQ(entries(work.path()), std::vector<std::string>{});
    }
    EXPECT_EQ(server.requests(), std::vector<std::string>(c.requests, "PIC p.jpg"));
    EXPECT_EQ(count(r.err, "; trying again ("), c.notices) << r.err;
    EXPECT_EQ(count(r.err, c.said), c.notices + (c.exitCode == kOk ? 0 : 1)) << r.err;
  }
}

// A list ends in CR LF: a list without it was cut short, and is asked again.
TEST(ClientRetries, ListCutShortIsAskedAgain) {
  const FaultyServer::Pictures pictures = {
      {"first.jpg", "1"}, {"second.jpg", "2"}, {"third.jpg", "3"}};
  const std::string names = "first.jpg\nsecond.jpg\nthird.jpg\n";
  struct Case {
    const char* server;
    std::vector<Fault> faults;
    std::vector<std::string> options;
    int exitCode;
    std::size_t requests;
    std::string said;
  } cases[] = {
      {"ends midway",
       {Fault::CloseMidway},
       {"--retries", "2"},
       kOk,
       2,
       "the list was cut short: the reply from 127.0.0.1:"},
      {"ends before a byte",
       {Fault::CloseAtOnce},
       {"--retries", "2"},
       kOk,
       2,
       "the list was cut short"},
      {"resets midway", {Fault::ResetMidway}, {"--retries", "2"}, kOk, 2, "was reset"},
      {"ends midway, no retries", {Fault::CloseMidway}, {}, kNoAnswer, 1, "the list was cut short"},
      {"ends before a byte, no retries",
       {Fault::CloseAtOnce},
       {},
       kNoAnswer,
       1,
       "the list was cut short"},
      {"ends midway more often than retries allow",
       {Fault::CloseMidway, Fault::CloseAtOnce, Fault::CloseMidway},
       {"--retries", "2"},
       kNoAnswer,
       3,
       "the list was cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    FaultyServer server(pictures, {{"LST", c.faults}});
    TempDir work;
    std::vector<std::string> args = c.options;
    args.push_back("list");
    const Result r = runOn(server, args, work.path());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, c.exitCode == kOk ? names : "");
    EXPECT_EQ(server.requests(), std::vector<std::string>(c.requests, "LST"));
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

// mirror over a folder where one connection after another is cut: every file exactly its picture.
TEST(ClientRetries, MirrorStartsEachCutPictureOver) {
  const FaultyServer::Pictures pictures = {
      {"a.jpg", picserver::test::patternBytes(150'000, 1)},
      {"b.jpg", picserver::test::patternBytes(150'000, 2)},
      {"c.jpg", picserver::test::patternBytes(150'000, 3)},
      {"d.jpg", picserver::test::patternBytes(1'000, 4)},
      {"empty.jpg", ""},
  };
  FaultyServer server(pictures, {{"LST", {Fault::CloseMidway}},
                                 {"PIC b.jpg", {Fault::ResetMidway, Fault::ResetAtOnce}},
                                 {"PIC c.jpg", {Fault::StallMidway}},
                                 {"PIC d.jpg", {Fault::CloseAtOnce}}});
  TempDir work;
  const Result r =
      runOn(server, {"--retries", "2", "--timeout", "0.3", "mirror", "copy"}, work.path());
  EXPECT_EQ(r.exitCode, kOk) << r.err;
  EXPECT_EQ(entries(work.path() / "copy"),
            (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "d.jpg", "empty.jpg"}));
  for (const auto& [name, bytes] : pictures) {
    EXPECT_TRUE(readFile(work.path() / "copy" / name) == bytes) << name;
  }
  // LST twice; a once; b three times; c and d twice; the empty picture once and twice again.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{
                                   "LST", "LST", "PIC a.jpg", "PIC b.jpg", "PIC b.jpg", "PIC b.jpg",
                                   "PIC c.jpg", "PIC c.jpg", "PIC d.jpg", "PIC d.jpg",
                                   "PIC empty.jpg", "PIC empty.jpg", "PIC empty.jpg"}));
  EXPECT_EQ(count(r.err, "; trying again ("), 7u) << r.err;
}

// Standard output cannot take bytes back: raw and get -o - are asked again only while nothing
// has been written.  raw shows any reply as it came.
TEST(ClientRetries, StandardOutputIsAskedAgainOnlyWhileNothingWentOut) {
  const std::string list = "p.jpg\r\n";
  struct Case {
    std::vector<std::string> args;
    Fault fault;
    int exitCode;
    std::string out; // empty: a first part of the reply (not retried), else exactly this
    std::size_t requests;
  } cases[] = {
      {{"get", "p.jpg", "-o", "-"}, Fault::ResetMidway, kNoAnswer, "", 1},
      {{"get", "p.jpg", "-o", "-"}, Fault::StallMidway, kNoAnswer, "", 1},
      {{"get", "p.jpg", "-o", "-"}, Fault::ResetAtOnce, kOk, kPicture, 2},
      {{"get", "p.jpg", "-o", "-"}, Fault::CloseAtOnce, kOk, kPicture, 2},
      {{"raw", "PIC p.jpg"}, Fault::ResetMidway, kNoAnswer, "", 1},
      {{"raw", "PIC p.jpg"}, Fault::StallMidway, kNoAnswer, "", 1},
      {{"raw", "PIC p.jpg"}, Fault::ResetAtOnce, kOk, kPicture, 2},
      // raw checks nothing: an empty reply and a list without its end are shown as they came.
      {{"raw", "PIC p.jpg"}, Fault::CloseAtOnce, kOk, "", 1},
      {{"raw", "LST"}, Fault::CloseMidway, kOk, list.substr(0, list.size() / 2), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " fault " +
                 std::to_string(static_cast<int>(c.fault)));
    const std::string line = c.args[0] == "raw" ? c.args[1] : "PIC " + c.args[1];
    FaultyServer server({{"p.jpg", kPicture}}, {{line, {c.fault}}});
    TempDir work;
    std::vector<std::string> args = {"--retries", "3", "--timeout", "0.3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = runOn(server, args, work.path());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.out.empty() && c.exitCode != kOk) {
      EXPECT_FALSE(r.out.empty());
      EXPECT_TRUE(kPicture.starts_with(r.out)) << r.out.size() << " bytes";
      EXPECT_LT(r.out.size(), kPicture.size());
    } else {
      EXPECT_TRUE(r.out == c.out) << r.out.size() << " bytes";
    }
    EXPECT_EQ(server.requests(), std::vector<std::string>(c.requests, line));
    EXPECT_EQ(entries(work.path()), std::vector<std::string>{});
  }
}

// An empty picture file gives an empty reply every time: after all the retries it is saved, empty.
TEST(ClientRetries, AnEmptyPictureIsEmptyAfterEveryRetry) {
  FaultyServer server({{"e.jpg", ""}}, {});
  TempDir work;
  const Result r = runOn(server, {"--retries", "2", "get", "e.jpg"}, work.path());
  EXPECT_EQ(r.exitCode, kOk) << r.err;
  EXPECT_EQ(entries(work.path()), std::vector<std::string>{"e.jpg"});
  EXPECT_EQ(fs::file_size(work.path() / "e.jpg"), 0u);
  EXPECT_EQ(server.requests(), std::vector<std::string>(3, "PIC e.jpg"));
  EXPECT_EQ(count(r.err, "was empty"), 2u) << r.err;

  const Result once = runOn(server, {"get", "e.jpg", "-o", "once.jpg"}, work.path());
  EXPECT_EQ(once.exitCode, kOk) << once.err;
  EXPECT_EQ(once.err, "");
  EXPECT_EQ(fs::file_size(work.path() / "once.jpg"), 0u);
  EXPECT_EQ(server.requests().size(), 4u);
}

// A server (or a balancer) that is restarting refuses for a moment: asked again after a pause.
TEST(ClientRetries, RefusedForAMomentThenServed) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> options;
    int exitCode;
  } cases[] = {
      {{"get", "p.jpg"}, {"--retries", "6"}, kOk},
      {{"list"}, {"--retries", "6"}, kOk},
      {{"get", "p.jpg"}, {}, kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.options.size()));
    FaultyServer server({{"p.jpg", kPicture}}, {}, /*refusing=*/true);
    TempDir work;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The server comes back once the client has been refused and said it tries again.
    const Result r = runOn(server, args, work.path(), [&](const std::string& err) {
      if (err.find("; trying again (") != std::string::npos) {
        server.Listen();
      }
    });
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find("connection refused by 127.0.0.1:"), std::string::npos) << r.err;
    if (c.exitCode == kOk) {
      EXPECT_NE(r.err.find("; trying again (1 of 6)"), std::string::npos) << r.err;
      EXPECT_EQ(server.requests().size(), 1u);
      if (c.args[0] == "get") {
        EXPECT_TRUE(readFile(work.path() / "p.jpg") == kPicture);
      } else {
        EXPECT_EQ(r.out, "p.jpg\n");
      }
    }
  }
}

} // namespace
} // namespace picclient::test
