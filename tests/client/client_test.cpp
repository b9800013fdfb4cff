// The picclient program against real servers on ephemeral loopback ports: the picture service
// itself over a temporary folder, a scripted server for replies the service cannot give, a
// listener that never answers and a port where nothing listens.
#include "fake_server.h"
#include "run_client.h"
#include "test_support.h"

#include "service/request_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace picclient::test {
namespace {

namespace fs = std::filesystem;
using picserver::Socket;
using picserver::test::Listener;
using picserver::test::ServedFolder;
using picserver::test::TempDir;
using namespace std::chrono_literals;

// Exit codes as documented.
constexpr int kOk = 0, kIoError = 1, kUsage = 2, kMissing = 3, kUnknown = 4, kRefused = 5,
              kNoAnswer = 6;

// UsageErrors compares this text whole after the problem line, and HelpAndVersion expects --help
// to begin with it, so a change to the program's synopsis has to be repeated here to the letter.
const std::string kUsageLine =
    "usage: picclient [OPTIONS] list | get NAME [-o FILE|-] | mirror DIR | raw LINE | discover "
    "[--json]\n";

// The CR LF belongs to the reply: GetTellsTextRepliesFromPictureBytes drops its last byte or adds
// one after it, and either way the result counts as a picture instead of this message.
const std::string kMissingReply = std::string(picserver::kPictureMissing) + "\r\n";
const std::string kUnknownReply = std::string(picserver::kUnknownCommand) + "\r\n";

// Names on disk (UTF-8): one with a Windows-1250 form, one without.
const std::string kCzech = "\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88.jpg";
const std::string kJapanese = "\xE6\x97\xA5\xE6\x9C\xAC.jpg";

// A port on 127.0.0.1 held by a bound socket that does not listen: connecting is refused.
struct RefusingPort {
  Listener socket{{.listen = false}};
  // Read from the socket above, so the order of these two members matters. The socket stays open
  // as long as the struct lives, which keeps the port from passing to another program that might
  // listen on it.
  std::uint16_t port = socket.port();
};

// A listener whose connections the kernel completes but nobody ever reads or answers.
struct SilentServer {
  Listener socket;
  std::uint16_t port = socket.port();
  // Connections that were made to it so far.
  int connections() {
    // Accepting takes a connection off the queue, so a call counts those made since the previous
    // call, not a running total. ServerThatNeverAnswers relies on this when it shares one server
    // among its cases.
    int n = 0;
    while (socket.socket().waitReadable(0) > 0 && socket.accept().valid()) {
      ++n;
    }
    return n;
  }
};

// Answers each request line with the reply a function gives: chunks sent with a pause between
// them, then the close.
class ScriptedServer {
public:
  // An aggregate, so a script can return {{"bytes"}} for one chunk, or {{"a", "b"}, 5s} for two
  // chunks with a pause between them. One empty chunk sends nothing, and the client sees just the
  // close.
  struct Reply {
    std::vector<std::string> chunks;
    std::chrono::milliseconds pause{0};
  };
  // The handler reaches both answer_ and server_ through `this`. answer_ is declared first and so
  // is ready before the server that calls it is built.
  explicit ScriptedServer(std::function<Reply(const std::string& line)> answer)
      : answer_(std::move(answer)), server_([this](const std::string& line, Socket& client) {
          const Reply reply = answer_(line);
          // The test for stopping() ends a long script early when the server is being destroyed.
          // The pause comes before each chunk but the first: six chunks with 150 ms take at least
          // 5 x 150 = 750 ms.
          for (std::size_t i = 0; i < reply.chunks.size() && !server_.stopping(); ++i) {
            if (i > 0) {
              server_.pause(reply.pause);
            }
            client.send(reply.chunks[i].data(), reply.chunks[i].size());
          }
        }) {}
  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> requests() { return server_.requests(); }

private:
  std::function<Reply(const std::string&)> answer_;
  FakeServer server_; // last: its thread ends before the answer goes
};

// The picture service over a temporary Images folder, and an empty working folder for the client.
class ClientTest : public ::testing::Test {
protected:
  // Member initialisers run before this body, so the service is already set up over the folder
  // when the pictures are written. notes.txt is there to show that list leaves out what is not a
  // picture.
  ClientTest() {
    images_.write("a.jpg", big_);
    images_.write(kCzech, "czech bytes");
    images_.write(kJapanese, "japanese bytes");
    images_.write("notes.txt", "not listed");
  }
  // `args` is taken by value, so the port options put in front do not show in the caller's table.
  // With `ptyStderr` the client's standard error is a terminal, which is what turns the progress
  // line on.
  Result run(std::vector<std::string> args, bool ptyStderr = false) {
    args.insert(args.begin(), {"--port", std::to_string(served_.port())});
    return RunClient(args, work_.path(), ptyStderr);
  }
  Result runOn(std::uint16_t port, std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", std::to_string(port)});
    return RunClient(args, work_.path());
  }

  const std::string big_ = picserver::test::patternBytes(3'000'000);
  TempDir images_;
  TempDir work_;
  // Declared after images_ because it is built from that folder's path. Being destroyed before
  // images_, it also does not outlive the folder it serves.
  ServedFolder served_{images_.path()};
};

TEST_F(ClientTest, ListPrintsEveryPictureNameInUtf8) {
  const Result r = run({"list"});
  EXPECT_EQ(r.exitCode, kOk);
  // The order of the listing is not part of the check, so the lines are sorted. The expected names
  // stand in byte order: 'a' is 0x61, the Czech name starts with 0xC5 and the Japanese one with
  // 0xE6.
  EXPECT_EQ(SortedLines(r.out), (std::vector<std::string>{"a.jpg", kCzech, kJapanese}));
  EXPECT_EQ(r.err, "");
}

TEST_F(ClientTest, GetSavesThePictureBytes) {
  struct Case {
    std::vector<std::string> args;
    std::string file; // empty: standard output
    std::string bytes;
  } cases[] = {
      {{"get", "a.jpg"}, "a.jpg", big_},
      {{"get", kCzech}, kCzech, "czech bytes"},          // sent in Windows-1250
      {{"get", kJapanese}, kJapanese, "japanese bytes"}, // sent as its raw bytes
      {{"get", "A.JPG", "-o", "copy.bin"}, "copy.bin", big_},
      {{"get", "--output=sub.jpg", kCzech}, "sub.jpg", "czech bytes"},
      {{"get", "a.jpg", "-o", "-"}, "", big_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const Result r = run(c.args);
    EXPECT_EQ(r.exitCode, kOk);
    EXPECT_EQ(r.err, "");
    if (c.file.empty()) {
      // Comparing inside EXPECT_TRUE keeps a failure from printing both strings, three million
      // bytes each for a.jpg, as EXPECT_EQ would.
      EXPECT_TRUE(r.out == c.bytes);
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(readFile(work_.path() / c.file) == c.bytes);
      // Without this the check below would find the saved picture, and later cases would find
      // those of earlier ones.
      fs::remove(work_.path() / c.file);
    }
    EXPECT_EQ(entries(work_.path()), std::vector<std::string>{}); // no temporary file left
  }
}

TEST_F(ClientTest, GetOfAMissingPictureWritesNothing) {
  // With -o the picture's name does not choose the output file, so "../a.jpg" ends here as a
  // missing picture (3). Without -o the same name is a usage error (2), as
  // GetRefusesANameThatWouldLeaveTheFolder shows.
  for (const std::string name : {"nope.jpg", "notes", "../a.jpg"}) {
    const Result r = run({"get", name, "-o", "out.jpg"});
    EXPECT_EQ(r.exitCode, kMissing) << name;
    EXPECT_NE(r.err.find("no such picture"), std::string::npos) << r.err;
  }
  EXPECT_EQ(entries(work_.path()), std::vector<std::string>{});
}

TEST_F(ClientTest, ExistingFilesAreReplacedOnlyWithForce) {
  // The target a.jpg is reached in two ways, as the picture's own name and through -o, and both
  // have to respect the file that is there.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"get", "a.jpg"}, {"get", kCzech, "-o", "a.jpg"}}) {
    // The temporary stream is closed at the end of this statement, so "old" is in the file before
    // the client starts.
    std::ofstream(work_.path() / "a.jpg") << "old";
    const Result refused = run(args);
    EXPECT_EQ(refused.exitCode, kIoError);
    EXPECT_NE(refused.err.find("already exists (--force overwrites it)"), std::string::npos);
    EXPECT_EQ(readFile(work_.path() / "a.jpg"), "old");

    auto forced = args;
    forced.push_back("--force");
    EXPECT_EQ(run(forced).exitCode, kOk);
    EXPECT_NE(readFile(work_.path() / "a.jpg"), "old");
    EXPECT_EQ(entries(work_.path()), std::vector<std::string>{"a.jpg"});
    fs::remove(work_.path() / "a.jpg");
  }
}

TEST_F(ClientTest, GetRefusesANameThatWouldLeaveTheFolder) {
  // The client runs one level down, so that a picture saved as "../a.jpg" would land in work_ and
  // show in the check of its entries.
  fs::create_directories(work_.path() / "inner");
  for (const std::string name : {"../a.jpg", "sub/a.jpg", "..", ".", "", "/tmp/a.jpg"}) {
    const Result r =
        RunClient({"--port", std::to_string(served_.port()), "get", name}, work_.path() / "inner");
    EXPECT_EQ(r.exitCode, kUsage) << name;
    EXPECT_NE(r.err.find("refusing"), std::string::npos) << r.err;
  }
  EXPECT_EQ(entries(work_.path()), std::vector<std::string>{"inner"});
  EXPECT_EQ(entries(work_.path() / "inner"), std::vector<std::string>{});
}

TEST_F(ClientTest, MirrorFetchesEveryListedPicture) {
  const Result r = run({"mirror", "copy"});
  EXPECT_EQ(r.exitCode, kOk) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(entries(work_.path() / "copy"), (std::vector<std::string>{"a.jpg", kCzech, kJapanese}));
  EXPECT_TRUE(readFile(work_.path() / "copy" / "a.jpg") == big_);
  EXPECT_EQ(readFile(work_.path() / "copy" / kCzech), "czech bytes");
  EXPECT_EQ(readFile(work_.path() / "copy" / kJapanese), "japanese bytes");

  // Again: the pictures are there, and only --force replaces them.
  std::ofstream(work_.path() / "copy" / kCzech) << "changed";
  // All three files exist by now. The altered one tells whether anything was overwritten, since
  // the other two would hold the same bytes either way.
  const Result again = run({"mirror", "copy"});
  EXPECT_EQ(again.exitCode, kIoError);
  EXPECT_EQ(readFile(work_.path() / "copy" / kCzech), "changed");
  EXPECT_EQ(run({"mirror", "copy", "--force"}).exitCode, kOk);
  EXPECT_EQ(readFile(work_.path() / "copy" / kCzech), "czech bytes");
}

TEST(ClientScripted, MirrorSkipsListedNamesThatWouldLeaveTheFolder) {
  ScriptedServer server([](const std::string& line) -> ScriptedServer::Reply {
    if (line == "LST") {
      // A listing is cut only at a comma that follows ".jpg", so this one holds three names:
      // "../evil.jpg", "..,/tmp/abs.jpg" and "ok.jpg". The first two would lead out of the folder.
      return {{"../evil.jpg,..,/tmp/abs.jpg,ok.jpg\r\n"}};
    }
    // The picture's bytes repeat the request line, so the saved file shows which request it came
    // from.
    return {{"picture " + line}};
  });
  TempDir work;
  const Result r =
      RunClient({"--port", std::to_string(server.port()), "mirror", "out/copy"}, work.path());
  // Skipping a name makes the exit code 1 even though ok.jpg was copied.
  EXPECT_EQ(r.exitCode, kIoError);
  EXPECT_NE(r.err.find("refusing the listed name \"../evil.jpg\""), std::string::npos) << r.err;
  // The target is two levels deep, so a file written through "../" would appear in "out" and fail
  // the next check.
  EXPECT_EQ(entries(work.path()), std::vector<std::string>{"out"});
  EXPECT_EQ(entries(work.path() / "out"), std::vector<std::string>{"copy"});
  EXPECT_EQ(entries(work.path() / "out" / "copy"), std::vector<std::string>{"ok.jpg"});
  EXPECT_EQ(readFile(work.path() / "out" / "copy" / "ok.jpg"), "picture PIC ok.jpg");
  // The refused names must not be asked for either: the list and one picture are the only
  // requests.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"LST", "PIC ok.jpg"}));
}

TEST_F(ClientTest, RawWritesTheReplyUnchanged) {
  struct Case {
    std::string line;
    std::string reply;
    int exitCode;
  } cases[] = {
      {"LST", served_.handler.Vypis() + "\r\n", kOk}, // names in Windows-1250, unconverted
      {"pic a.jpg", big_, kOk},
      {"PIC nope.jpg", kMissingReply, kMissing},
      {"GET", kUnknownReply, kUnknown},
  };
  // raw passes the service's error texts to standard output and keeps standard error empty. The
  // exit code alone tells them apart from a success, where get would print a message of its own.
  for (const auto& c : cases) {
    const Result r = run({"raw", c.line});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.line;
    EXPECT_TRUE(r.out == c.reply) << c.line;
    EXPECT_EQ(r.err, "") << c.line;
  }
}

// Replies the service never gives to a PIC, and what get makes of them.
TEST(ClientScripted, GetTellsTextRepliesFromPictureBytes) {
  // A reply is a message only if it equals one of the two texts, CR LF included, from first byte
  // to last. One byte less or more makes it a picture, which is saved as it came.
  struct Case {
    std::string reply;
    int exitCode;
    bool saved;
  } cases[] = {
      {"", kOk, true}, // an empty picture
      {kMissingReply, kMissing, false},
      {kUnknownReply, kUnknown, false},
      {kMissingReply.substr(0, kMissingReply.size() - 1), kOk, true},
      {kMissingReply + "x", kOk, true},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const std::string&) -> ScriptedServer::Reply { return {{c.reply}}; });
    TempDir work;
    const Result r =
        RunClient({"--port", std::to_string(server.port()), "get", "p.jpg"}, work.path());
    EXPECT_EQ(r.exitCode, c.exitCode) << c.reply;
    EXPECT_EQ(fs::exists(work.path() / "p.jpg"), c.saved) << c.reply;
    if (c.saved) {
      EXPECT_EQ(readFile(work.path() / "p.jpg"), c.reply);
    }
  }
}

TEST_F(ClientTest, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{}, "no command given"},
      {{"frob"}, "unknown command 'frob'"},
      {{"list", "extra"}, "'list' takes no arguments"},
      {{"get"}, "'get' takes one NAME [-o FILE|-]"},
      {{"get", "a", "b"}, "'get' takes one NAME [-o FILE|-]"},
      {{"mirror"}, "'mirror' takes one DIR"},
      {{"raw"}, "'raw' takes one LINE"},
      {{"list", "-o", "x"}, "-o is only for \"get\""},
      {{"--bogus", "list"}, "unknown option '--bogus'"},
      {{"--port", "0", "list"}, "--port: '0' is out of range (1 to 65535)"},
      {{"--port", "65536", "list"}, "--port: '65536' is out of range (1 to 65535)"},
      {{"--port", "x", "list"}, "--port: 'x' is not a port number"},
      {{"--timeout", "0", "list"}, "--timeout: '0' is not a number of seconds from 0.001 to 86400"},
      {{"--timeout", "soon", "list"},
       "--timeout: 'soon' is not a number of seconds from 0.001 to 86400"},
      {{"--retries", "-1", "list"}, "--retries: '-1' is out of range (0 to 1000)"},
      {{"list", "--host"}, "option '--host' needs a value"},
      {{"get", "a\nb.jpg", "-o", "x"}, "a picture name cannot hold a line break"},
  };
  for (const auto& c : cases) {
    // Called without the fixture's run(), which would put a --port in front: the empty command
    // line and the bad --port values have to reach the program as the table gives them.
    const Result r = RunClient(c.args, work_.path());
    EXPECT_EQ(r.exitCode, kUsage) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "picclient: " + c.problem + "\n" + kUsageLine);
  }
  EXPECT_EQ(entries(work_.path()), std::vector<std::string>{});
}

TEST(ClientProgram, HelpAndVersion) {
  TempDir work;
  const Result help = RunClient({"--help"}, work.path());
  EXPECT_EQ(help.exitCode, kOk);
  EXPECT_TRUE(help.out.starts_with(kUsageLine)) << help.out;
  for (const char* text : {"Exit codes:", "--timeout", "--retries", "6  no",
                           "when the connection was refused or reset", "cut short"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  const Result version = RunClient({"--version"}, work.path());
  EXPECT_EQ(version.exitCode, kOk);
  EXPECT_TRUE(version.out.starts_with("picclient ")) << version.out;
}

TEST_F(ClientTest, ConnectionRefused) {
  RefusingPort nobody;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"list"}, {"get", "a.jpg"}, {"mirror", "m"}, {"raw", "LST"}}) {
    const Result r = runOn(nobody.port, args);
    EXPECT_EQ(r.exitCode, kRefused) << args[0];
    EXPECT_NE(r.err.find("connection refused"), std::string::npos) << r.err;
  }
  // mirror leaves its folder behind even when the connection is refused, while get leaves no file.
  EXPECT_EQ(entries(work_.path()), std::vector<std::string>{"m"});
}

TEST_F(ClientTest, ServerThatNeverAnswers) {
  SilentServer silent;
  struct Case {
    std::vector<std::string> args;
    // One connection for the first try and one for each retry: --retries 2 gives 1 + 2 = 3, and
    // without the option list and raw connect once.
    int connections;
  } cases[] = {
      {{"--timeout", "0.2", "list"}, 1},
      {{"--timeout", "0.2", "raw", "LST"}, 1},
      {{"--timeout", "0.2", "--retries", "2", "get", "a.jpg"}, 3},
  };
  for (const auto& c : cases) {
    const Result r = runOn(silent.port, c.args);
    EXPECT_EQ(r.exitCode, kNoAnswer);
    EXPECT_NE(r.err.find("the server gave no answer"), std::string::npos) << r.err;
    EXPECT_EQ(silent.connections(), c.connections);
  }
  EXPECT_EQ(entries(work_.path()), std::vector<std::string>{});
}

// A picture rewritten in place while picclient receives it: the service ends the connection
// with a reset, which picclient takes for a reply cut short: that exit code, and no file.  A
// relay between them stops taking bytes from the service halfway until the picture is rewritten.
TEST_F(ClientTest, PictureChangedWhileItIsSentEndsAsACutReplyAndSavesNothing) {
  const std::string original = picserver::test::patternBytes(16 << 20, 1); // more than buffers hold
  // The same length as the original, so the rewrite does not change the picture's size, just its
  // bytes and times.
  const std::string other = picserver::test::patternBytes(original.size(), 2);
  const fs::path picture = images_.write("big.jpg", original);
  ASSERT_TRUE(picserver::test::waitPastLastChange(picture)); // the rewrite gets other times
  // The two flags hand the turn over: the relay sets `halfway` and waits, the writer rewrites the
  // picture and sets `rewritten`, and the relay reads on. They are atomic because different
  // threads use them.
  std::atomic<bool> halfway{false};
  std::atomic<bool> rewritten{false};
  FakeServer relay([&](const std::string& line, Socket& client) {
    picserver::test::Client upstream;
    // Set before connecting, and small, so that little of the 16 MiB can collect in front of the
    // relay. The service then still has most of the picture to send when the relay stops reading.
    upstream.setReceiveBuffer(64 * 1024);
    ASSERT_TRUE(upstream.connect(served_.port()));
    upstream.send(line + "\n");
    std::size_t relayed = 0;
    char buf[65536];
    for (;;) {
      // The stop comes after 1 MiB of the 16. Until the rewrite is done nothing more is received,
      // so the service's sending backs up.
      if (relayed >= (1u << 20) && !rewritten) {
        halfway = true;
        relay.pause(10ms);
        continue;
      }
      const ssize_t n = ::recv(upstream.fd(), buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0) { // the service reset the connection: so does the relay
          // Lingering switched on with a time of 0 makes close() drop the connection with a TCP
          // reset instead of an orderly end.
          const linger abort{1, 0};
          ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          // Closed here because FakeServer ends a connection left in place in the orderly way, and
          // the client would then not see the reset.
          client.close();
        }
        return;
      }
      client.send(buf, static_cast<std::size_t>(n));
      relayed += static_cast<std::size_t>(n);
    }
  });
  std::thread writer([&] {
    ASSERT_TRUE(picserver::test::eventually([&] { return halfway.load(); }, 30s));
    // Opening for both reading and writing keeps the file and its length; std::ios::out alone
    // would first cut it to nothing. The temporary stream is flushed and closed before `rewritten`
    // is set.
    std::fstream(picture, std::ios::in | std::ios::out | std::ios::binary)
        .write(other.data(), static_cast<std::streamsize>(other.size()));
    rewritten = true;
  });
  const Result r = runOn(relay.port(), {"get", "big.jpg"});
  // If the writer gave up waiting, its ASSERT returned before setting the flag. Setting it here
  // lets the relay's loop end in that case too.
  rewritten = true;
  // Destroying a std::thread that has not been joined ends the whole program, and the writer uses
  // this function's locals.
  writer.join();
  EXPECT_EQ(r.exitCode, kNoAnswer) << r.err;
  EXPECT_NE(r.err.find("was reset"), std::string::npos) << r.err;
  EXPECT_EQ(entries(work_.path()), std::vector<std::string>{});
}

TEST(ClientScripted, ReplyThatStallsIsNoAnswerAndLeavesNoFile) {
  ScriptedServer server([](const std::string&) -> ScriptedServer::Reply {
    // The second chunk is due after 5 s, far beyond the client's 0.3 s timeout, so the reply
    // stalls once the first has arrived.
    return {{"first part", "never seen"}, 5s};
  });
  TempDir work;
  const Result r = RunClient({"--port", std::to_string(server.port()), "--timeout", "0.3",
                              "--retries", "3", "get", "p.jpg"},
                             work.path());
  EXPECT_EQ(r.exitCode, kNoAnswer);
  // The file starts over, so a stalled reply is asked again (the server, busy with the first
  // connection, gives the next ones no answer).
  EXPECT_NE(r.err.find("the server stopped sending: nothing more from 127.0.0.1:" +
                       std::to_string(server.port()) + " within 0.3 s; trying again (1 of 3)\n"),
            std::string::npos)
      << r.err;
  // The count is of retries, so "3 of 3" announces the fourth and last attempt.
  EXPECT_NE(r.err.find("; trying again (3 of 3)\n"), std::string::npos) << r.err;
  EXPECT_EQ(entries(work.path()), std::vector<std::string>{});
}

TEST(ClientScripted, ProgressOnlyOnATerminal) {
  const std::string chunk(64 * 1024, 'x');
  ScriptedServer server([&](const std::string&) -> ScriptedServer::Reply {
    return {{chunk, chunk, chunk, chunk, chunk, chunk}, 150ms};
  });
  TempDir work;
  const std::vector<std::string> args = {
      "--port", std::to_string(server.port()), "get", "p.jpg", "-o", "-"};
  const Result onTerminal = RunClient(args, work.path(), true);
  EXPECT_EQ(onTerminal.exitCode, kOk);
  // With -o - the picture goes to standard output. The exact size, 6 x 65536 = 393216 bytes, shows
  // that no progress text got mixed into it.
  EXPECT_EQ(onTerminal.out.size(), 6 * chunk.size());
  EXPECT_NE(onTerminal.err.find("p.jpg"), std::string::npos) << onTerminal.err;
  EXPECT_NE(onTerminal.err.find("KiB"), std::string::npos) << onTerminal.err;
  // A carriage return goes back to the start of the line, and ESC [ K erases from there to its
  // end.
  EXPECT_TRUE(onTerminal.err.ends_with("\r\033[K")) << "the line is erased at the end";

  const Result onPipe = RunClient(args, work.path());
  EXPECT_EQ(onPipe.exitCode, kOk);
  EXPECT_EQ(onPipe.err, "");
}

} // namespace
} // namespace picclient::test
