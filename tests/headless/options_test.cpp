// picserverd's command line and its readiness reports, through the real program on ports of its
// own (never 5050): these tests may run beside the others.
#include "base/unique_fd.h"
#include "child.h"
#include "test_support.h"

#include "base/socket.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace picserver {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::Client;
using test::TempDir;

// Compared byte for byte: the help text must start with it, and each refusal of bad arguments must
// end with it. A change to the program's usage text has to be made here too.
constexpr const char* kUsageLine =
    "usage: picserverd [--images DIR] [--port PORT] [--bind ADDRESS] [--allow ADDR[/BITS]]... "
    "[--backlog N] [--memory MIB] [--name TEXT] [--no-announce] [--help] [--version]\n";
// The whole reply when the picture asked for is not found, and also when the folder cannot be
// read.
constexpr const char* kMissing = "Sobor neexistuje!!\r\n";

// The largest backlog listen() grants here: net.core.somaxconn, 4096 when it cannot be read.
int somaxconn() {
  // When the file cannot be opened, the extraction fails and the fallback is taken; a value of
  // zero or below is treated the same way.
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int value = 0;
  return in >> value && value > 0 ? value : 4096;
}

// Sends one request over a connection of its own and collects everything up to the end of the
// reply. When the end does not come in time, the text returned matches no expected reply, so the
// comparison in the calling test fails and shows the cause.
std::string request(std::uint16_t port, const std::string& line) {
  Client client(port);
  client.send(line);
  return client.readAll().value_or("<no end within the wait>");
}

// A datagram socket in the place that NOTIFY_SOCKET names, as systemd makes it for a unit.
class NotifySocket {
public:
  explicit NotifySocket(const std::filesystem::path& path)
      : path_(path), socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // Zeroed first because std::string::copy below writes no terminator: the byte after the path
    // is already 0. The length check keeps room for that byte. With the 108 bytes Linux gives
    // sun_path, a path of 107 characters passes and one of 108 throws.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (!socket_.valid() || p.size() >= sizeof addr.sun_path) {
      throw std::runtime_error("no notification socket");
    }
    p.copy(addr.sun_path, p.size());
    // Binding creates the socket's entry in the file system and fails if the path exists already.
    // From here on the kernel queues datagrams, so a message sent before the test calls next() is
    // not lost.
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("notification socket: bind failed");
    }
  }
  // One NAME=value entry for the environment of the child process, which is how the program under
  // test learns where to send its reports.
  std::string environment() const { return "NOTIFY_SOCKET=" + path_.string(); }
  // The next datagram, or nullopt when none comes within the wait.
  std::optional<std::string> next(std::chrono::milliseconds wait) {
    pollfd p{socket_.get(), POLLIN, 0};
    // poll gives 0 on a timeout and -1 on an error; both end as nullopt. A wait of 0 ms only looks
    // at what is queued already.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
      return std::nullopt;
    }
    char buffer[4096];
    // One recv takes exactly one datagram, so two reports sent in quick succession still come out
    // as two results. An empty datagram gives an empty string, which differs from nullopt.
    const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
  }

private:
  std::filesystem::path path_;
  UniqueFd socket_;
};

// GoogleTest builds a new fixture for each test, so the tests share no folder and names such as
// "out" or "notify" can be used again in each of them.
struct PicserverdTest : ::testing::Test {
  TempDir dir;
  std::filesystem::path program = PICSERVERD_PATH;
};

TEST_F(PicserverdTest, HelpAndVersionGoToStandardOutputAndEndWithCode0) {
  // The second argument is the folder that receives the child's output files, so each child in a
  // test gets a different one.
  Child help(program, dir.path() / "help", {"--help"});
  ASSERT_EQ(help.wait(10s), 0);
  const std::string text = help.out();
  EXPECT_TRUE(text.starts_with(kUsageLine)) << text;
  for (const char* option : {"--images DIR", "--port PORT", "--bind ADDRESS", "--allow ADDR[/BITS]",
                             "--backlog N", "--memory MIB", "--version"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(help.err(), "");

  Child version(program, dir.path() / "version", {"--version"});
  ASSERT_EQ(version.wait(10s), 0);
  // The literals are joined by the preprocessor's neighbour rule, so PICSERVER_VERSION must expand
  // to a quoted string.
  EXPECT_EQ(version.out(), "picserverd " PICSERVER_VERSION "\n");
  EXPECT_EQ(version.err(), "");
}

TEST_F(PicserverdTest, BadUseNamesTheProblemShowsTheUsageAndEndsWithCode2) {
  const std::string missing = (dir.path() / "no such folder").string();
  // A plain file serves two cases: given itself it is "not a folder", and used as a parent in file
  // + "/x" it must be reported as a path that does not exist.
  const std::string file = dir.write("picture.jpg", "not a folder").string();
  const std::string maximum = std::to_string(somaxconn());
  // Built from this machine's limit, because the program names that limit in its message. With a
  // limit of 4096 the text reads "(1 to 4096, net.core.somaxconn)" and the smallest value refused
  // as too large is 4097.
  const std::string backlogRange = " is out of range (1 to " + maximum + ", net.core.somaxconn)";
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"-p", "5051"}, "unknown option '-p'"},
      {{"--help=yes"}, "option '--help' takes no value"},
      {{"serve"}, "unexpected argument 'serve'"},
      {{"--port", "5051", "extra"}, "unexpected argument 'extra'"},
      {{"--images"}, "option '--images' needs a value"},
      {{"--port"}, "option '--port' needs a value"},
      {{"--bind"}, "option '--bind' needs a value"},
      {{"--port="}, "option '--port' needs a value"},
      {{"--images", ""}, "option '--images' needs a value"},
      {{"--port", "http"}, "--port: 'http' is not a port number"},
      {{"--port", "-1"}, "--port: '-1' is not a port number"},
      {{"--port", "+80"}, "--port: '+80' is not a port number"},
      {{"--port", "80x"}, "--port: '80x' is not a port number"},
      {{"--port", " 80"}, "--port: ' 80' is not a port number"},
      {{"--port", "65536"}, "--port: '65536' is out of range (1 to 65535)"},
      {{"--port=99999999999999999999"},
       "--port: '99999999999999999999' is out of range (1 to 65535)"},
      {{"--port", "0"}, "--port: 0 is refused: the service needs a known port"},
      {{"--port", "000"}, "--port: 0 is refused: the service needs a known port"},
      {{"--bind", "localhost"},
       "--bind: 'localhost' is a host name; give one IPv4 address such as 127.0.0.1"},
      {{"--bind", "127.0.0"}, "--bind: '127.0.0' is not an IPv4 address"},
      {{"--bind", "256.0.0.1"}, "--bind: '256.0.0.1' is not an IPv4 address"},
      {{"--bind", "::1"}, "--bind: '::1' is not an IPv4 address"},
      {{"--images", missing}, "--images: '" + missing + "' does not exist"},
      {{"--images", file + "/x"}, "--images: '" + file + "/x' does not exist"},
      {{"--images", file}, "--images: '" + file + "' is not a folder"},
      {{"--backlog"}, "option '--backlog' needs a value"},
      {{"--backlog="}, "option '--backlog' needs a value"},
      {{"--backlog", "many"}, "--backlog: 'many' is not a number"},
      {{"--backlog", "100x"}, "--backlog: '100x' is not a number"},
      {{"--backlog", "+100"}, "--backlog: '+100' is not a number"},
      {{"--backlog", "-"}, "--backlog: '-' is not a number"},
      {{"--backlog", "0"}, "--backlog: '0'" + backlogRange},
      {{"--backlog", "-5"}, "--backlog: '-5'" + backlogRange},
      {{"--backlog", std::to_string(somaxconn() + 1LL)},
       "--backlog: '" + std::to_string(somaxconn() + 1LL) + "'" + backlogRange},
      {{"--backlog=99999999999999999999"}, "--backlog: '99999999999999999999'" + backlogRange},
      {{"--memory"}, "option '--memory' needs a value"},
      {{"--memory", "64M"}, "--memory: '64M' is not a number"},
      {{"--memory", "15"}, "--memory: '15' is out of range (16 to 65536)"},
      {{"--memory", "65537"}, "--memory: '65537' is out of range (16 to 65536)"},
      {{"--allow"}, "option '--allow' needs a value"},
      {{"--allow="}, "option '--allow' needs a value"},
      {{"--allow", "localhost"},
       "--allow: 'localhost' names a host; give an IPv4 address or network such as 192.0.2.0/24"},
      {{"--allow", "192.168.1.7/24"},
       "--allow: '192.168.1.7/24' has bits set past /24 (the network is 192.168.1.0/24)"},
      {{"--allow", "10.0.0.0/33"},
       "--allow: the prefix length of '10.0.0.0/33' is out of range (0 to 32)"},
      {{"--allow", "10.0.0.0/"}, "--allow: '10.0.0.0/' is not ADDR or ADDR/BITS"},
      {{"--allow", "10.0.0.0/+8"}, "--allow: '10.0.0.0/+8' is not ADDR or ADDR/BITS"},
      {{"--allow", "::1"}, "--allow: '::1' is not ADDR or ADDR/BITS"},
      {{"--allow", "127.0.0.1", "--allow", "300.1.1.1"},
       "--allow: '300.1.1.1' is not ADDR or ADDR/BITS"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    Child child(program, dir.path() / ("bad" + std::to_string(n++)), c.args);
    EXPECT_EQ(child.wait(10s), 2);
    // The whole of standard error is compared, so exactly one problem may be reported, followed by
    // the usage line and nothing else.
    EXPECT_EQ(child.err(), "picserverd: " + c.problem + "\n" + kUsageLine);
    EXPECT_EQ(child.out(), "");
  }
}

// The folder as given on the command line, relative to the working folder at start or absolute,
// with blanks and letters beyond ASCII; the paths reported are built from it as given.
TEST_F(PicserverdTest, ImagesServesTheFolderGivenAndReportsPathsBuiltFromIt) {
  // Base of the folders served and also the child's working folder, so a relative name such as
  // "pics" resolves here and not in the folder the tests were started from.
  const std::filesystem::path work = dir.path() / "work";
  // The hex escapes are the UTF-8 bytes of the accented letters; each ends where it should because
  // the next character is not a hex digit. The third folder also contains the subfolder made by
  // the second case, so its listing of a.jpg alone shows that subfolders are left out.
  const struct {
    std::string folder; // below work
    bool absolute;
    bool trailingSlash;
  } cases[] = {
      {"pics", false, false},
      {"Fotky z l\xC3\xA9ta/Obr\xC3\xA1zky", false, false},
      {"Fotky z l\xC3\xA9ta", true, false},
      {"pics", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The expected report is built from this text, without the trailing slash that only the
    // argument gets: for "pics/" the line must be "pics/A.JPG", with one slash.
    const std::string given = c.absolute ? (work / c.folder).string() : c.folder;
    const std::string arg = given + (c.trailingSlash ? "/" : "");
    SCOPED_TRACE(arg);
    // The content names its folder, so the reply to PIC proves which folder was read.
    dir.write("work/" + c.folder + "/a.jpg", "picture in " + c.folder);
    const std::uint16_t port = test::freePort();
    Child server(program, dir.path() / ("out" + std::to_string(n++)),
                 {"--images", arg, "--port", std::to_string(port), "--bind", "127.0.0.1"}, work);
    ASSERT_TRUE(test::eventually([&] { return test::accepts(port); })) << server.err();
    EXPECT_EQ(request(port, "LST\r\n"), "a.jpg\r\n");
    EXPECT_EQ(request(port, "PIC a.jpg\r\n"), "picture in " + c.folder);
    // Waits for the report line, so the check does not depend on its being written before the
    // client sees the end of the reply. The exact comparison that follows also shows that LST
    // reports nothing and that the file name is reported in capitals.
    EXPECT_TRUE(test::eventually([&] { return !server.out().empty(); }));
    EXPECT_EQ(server.out(), given + "/A.JPG\n");
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(10s), 0);
  }
}

TEST_F(PicserverdTest, BindListensOnTheGivenAddressOnlyAndWithoutItOnEveryInterface) {
  dir.write("Images/a.jpg", "a");
  const struct {
    std::vector<std::string> bind;
    std::string listening;
  } cases[] = {
      {{"--bind", "127.0.0.1"}, "127.0.0.1"},
      {{}, "0.0.0.0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listening);
    const std::uint16_t port = test::freePort();
    std::vector<std::string> args{"--images", (dir.path() / "Images").string(), "--port",
                                  std::to_string(port)};
    args.insert(args.end(), c.bind.begin(), c.bind.end());
    Child server(program, dir.path() / ("out" + std::to_string(n++)), args);
    ASSERT_TRUE(test::eventually([&] { return test::accepts(port); })) << server.err();
    // The complete list is compared, so an additional listener on another address would fail the
    // test too.
    EXPECT_EQ(test::listeningAddresses(port), std::vector<std::string>{c.listening});
    EXPECT_EQ(request(port, "LST\n"), "a.jpg\r\n");
    // Stopped with SIGINT here, where the other tests send SIGTERM: both must lead to an orderly
    // end with code 0.
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(10s), 0);
  }
}

// One request from a client source address: the reply and how it ended.
Client::Reply requestFrom(const std::string& source, std::uint16_t port, const std::string& line) {
  Client client;
  if (!client.bindSource(source)) {
    throw std::runtime_error("cannot connect from " + source);
  }
  if (!client.connect(port)) {
    // errno is read directly after the failed connect, before another call can change it. A reset
    // is an expected result for a refused client; any other failure is an error of the test.
    if (errno == ECONNRESET) {
      return {"", Client::Ending::Reset}; // reset before the connect returned
    }
    throw std::runtime_error("no connection from " + source + ": " + std::strerror(errno));
  }
  // The result is kept and the reply is read even after a failed send, so bytes sent by the server
  // would still show up in the reply.
  const bool sent = client.sendAll(line);
  Client::Reply reply = client.readToEnding();
  if (!sent) {
    // The send met a reset and took its report: the read then sees a plain end.
    reply.ending = Client::Ending::Reset;
  }
  return reply;
}

// --allow serves the clients of the addresses and networks given, each option adding one, and
// resets every other connection at once without a byte; without it every client is served.  The
// connections closed are counted on standard error: a line at the first, none for the many that
// follow within the minute, and the rest in a line at the stop.
TEST_F(PicserverdTest, AllowServesTheAddressesGivenAndClosesTheOthersUnansweredCountedOnceAMinute) {
  dir.write("Images/a.jpg", "a");
  constexpr int kMore = 50; // closed after the first, within its minute
  const struct {
    std::vector<std::string> allow;
    std::vector<std::string> served;
    std::string refused; // empty: none
  } cases[] = {
      {{"--allow", "127.0.0.1"}, {"127.0.0.1"}, "127.0.0.2"},
      {{"--allow", "10.0.0.0/8", "--allow=127.0.0.2"}, {"127.0.0.2"}, "127.0.0.1"},
      {{"--allow", "127.0.0.0/30"}, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, "127.0.0.9"},
      {{"--allow", "0.0.0.0/0"}, {"127.0.0.1", "127.0.0.9"}, ""},
      {{}, {"127.0.0.1", "127.0.0.9"}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.allow));
    const std::uint16_t port = test::freePort();
    std::vector<std::string> args{"--images",     (dir.path() / "Images").string(),
                                  "--port",       std::to_string(port),
                                  "--bind",       "127.0.0.1",
                                  "--no-announce"};
    args.insert(args.end(), c.allow.begin(), c.allow.end());
    Child server(program, dir.path() / ("out" + std::to_string(n++)), args);
    // Seen listening without a connection, which might come from an address not allowed.
    ASSERT_TRUE(test::eventually([&] { return !test::listeningAddresses(port).empty(); }))
        << server.err();
    for (const std::string& source : c.served) {
      const Client::Reply reply = requestFrom(source, port, "LST\n");
      EXPECT_EQ(reply.bytes, "a.jpg\r\n") << source;
      EXPECT_EQ(reply.ending, Client::Ending::End) << source;
    }
    // Stays empty in the cases that refuse nobody, and standard error must then be empty at the
    // end.
    std::string lines;
    if (!c.refused.empty()) {
      const std::string first =
          "picserverd: closed 1 connection from an address not allowed (" + c.refused + ")\n";
      // The bound is inclusive: 51 connections, of which the first has its own line and the
      // remaining 50 are left for the line at the stop.
      for (int i = 0; i <= kMore; ++i) {
        const Client::Reply reply = requestFrom(c.refused, port, "LST\n");
        ASSERT_EQ(reply.bytes, "") << i;
        ASSERT_EQ(reply.ending, Client::Ending::Reset) << i;
        // Checked while the server runs, which shows that the first line is written at once and
        // not held back until the stop.
        if (i == 0) {
          EXPECT_TRUE(test::eventually([&] { return server.err() == first; })) << server.err();
        }
      }
      // Served on meanwhile, and no line more.
      EXPECT_EQ(requestFrom(c.served.front(), port, "LST\n").bytes, "a.jpg\r\n");
      EXPECT_EQ(server.err(), first);
      lines = first + "picserverd: closed " + std::to_string(kMore) +
              " connections from addresses not allowed (the last from " + c.refused + ")\n";
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(10s), 0);
    // Read after the process has ended, so the closing count, "closed 50 connections", must have
    // been written before the exit.
    EXPECT_EQ(server.err(), lines);
    EXPECT_EQ(server.out(), "");
  }
}

TEST_F(PicserverdTest, BacklogIsTheListenQueueThePortIsGrantedAndIsTheLargestWithoutIt) {
  const int maximum = somaxconn();
  // One case asks for a queue of 100, which the program would refuse as out of range under a
  // smaller limit.
  if (maximum < 100) {
    GTEST_SKIP() << "net.core.somaxconn is " << maximum;
  }
  dir.write("Images/a.jpg", "a");
  const struct {
    std::vector<std::string> backlog;
    int granted;
  } cases[] = {
      {{"--backlog", "100"}, 100},
      {{"--backlog=" + std::to_string(maximum)}, maximum},
      {{}, maximum},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.granted);
    const std::uint16_t port = test::freePort();
    std::vector<std::string> args{"--images", (dir.path() / "Images").string(),
                                  "--port",   std::to_string(port),
                                  "--bind",   "127.0.0.1"};
    args.insert(args.end(), c.backlog.begin(), c.backlog.end());
    Child server(program, dir.path() / ("out" + std::to_string(n++)), args);
    ASSERT_TRUE(test::eventually([&] { return test::accepts(port); })) << server.err();
    // Asks for the queue length of the listening port itself. listen() silently lowers a value
    // above the system's limit, so its success alone would not show what was granted.
    EXPECT_EQ(test::listenBacklog(port), c.granted);
    EXPECT_EQ(request(port, "LST\n"), "a.jpg\r\n");
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(10s), 0);
  }
}

TEST_F(PicserverdTest, TwoInstancesServeTwoFoldersOnTwoPortsAtOnce) {
  dir.write("first/one.jpg", "first picture");
  dir.write("second/two.jpg", "second picture");
  const std::uint16_t firstPort = test::freePort();
  std::uint16_t secondPort = test::freePort();
  // Nothing holds the first port yet, so the same number may be handed out twice.
  while (secondPort == firstPort) {
    secondPort = test::freePort();
  }
  const auto args = [&](const char* folder, std::uint16_t port) {
    return std::vector<std::string>{"--images", (dir.path() / folder).string(), "--port",
                                    std::to_string(port)};
  };
  Child first(program, dir.path() / "out1", args("first", firstPort));
  Child second(program, dir.path() / "out2", args("second", secondPort));
  ASSERT_TRUE(test::eventually([&] { return test::accepts(firstPort); })) << first.err();
  ASSERT_TRUE(test::eventually([&] { return test::accepts(secondPort); })) << second.err();

  EXPECT_EQ(request(firstPort, "LST\n"), "one.jpg\r\n");
  EXPECT_EQ(request(secondPort, "LST\n"), "two.jpg\r\n");
  // Each server is asked for the other's picture, which shows that neither reads the other's
  // folder. These misses leave no report line, as the exact output checks below confirm.
  EXPECT_EQ(request(firstPort, "PIC two.jpg\n"), kMissing);
  EXPECT_EQ(request(secondPort, "PIC one.jpg\n"), kMissing);
  EXPECT_EQ(request(firstPort, "PIC one.jpg\n"), "first picture");
  EXPECT_EQ(request(secondPort, "PIC two.jpg\n"), "second picture");
  EXPECT_TRUE(test::eventually([&] { return !first.out().empty() && !second.out().empty(); }));
  EXPECT_EQ(first.out(), (dir.path() / "first/ONE.JPG").string() + "\n");
  EXPECT_EQ(second.out(), (dir.path() / "second/TWO.JPG").string() + "\n");

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(10s), 0);
  EXPECT_EQ(request(secondPort, "LST\n"), "two.jpg\r\n"); // the other one serves on
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(10s), 0);
}

TEST_F(PicserverdTest, TellsTheNotifySocketReadyOnceItListensAndStoppingAtTheStopSignal) {
#if !PICSERVER_WITH_SYSTEMD
  GTEST_SKIP() << "picserverd is built without libsystemd here: it tells systemd nothing";
#endif
  dir.write("Images/a.jpg", "a");
  // Bound before the child starts, so the address in its environment already leads to a socket
  // when it reports ready.
  NotifySocket notify(dir.path() / "notify");
  const std::uint16_t port = test::freePort();
  Child server(program, dir.path() / "out",
               {"--images", (dir.path() / "Images").string(), "--port", std::to_string(port),
                "--bind", "127.0.0.1"},
               {}, {notify.environment()});
  EXPECT_EQ(notify.next(10s), "READY=1");
  // Connected at once, with no retry: the port accepted connections before READY=1 was sent.
  EXPECT_EQ(request(port, "LST\n"), "a.jpg\r\n");
  // A short silence shows that readiness is told once and that serving a request sends nothing.
  EXPECT_EQ(notify.next(100ms), std::nullopt);

  server.signal(SIGTERM);
  // The report is read before waiting for the exit; the last check then shows that no further
  // message follows it.
  EXPECT_EQ(notify.next(10s), "STOPPING=1");
  EXPECT_EQ(server.wait(10s), 0);
  EXPECT_EQ(notify.next(100ms), std::nullopt);
}

TEST_F(PicserverdTest, PortInUseEndsWithTheFailureTextAndCode1AndNeverTellsReady) {
  Socket taken = Socket::createTCP();
  std::string ip;
  std::uint16_t port = 0;
  // Port 0 lets the kernel pick a free one, which localAddress reads back. The socket stays open
  // and listening until the test ends, so the child cannot get the port.
  ASSERT_EQ(taken.bindIPv4("127.0.0.1", 0), 0);
  ASSERT_EQ(taken.listen(1), 0);
  ASSERT_EQ(taken.localAddress(ip, port), 0);
  NotifySocket notify(dir.path() / "notify");
  dir.write("Images/a.jpg", "a");
  Child server(program, dir.path() / "out",
               {"--images", (dir.path() / "Images").string(), "--port", std::to_string(port),
                "--bind", "127.0.0.1"},
               {}, {notify.environment()});
  // Code 1 marks a failure at start, apart from code 2 for bad arguments, and the usage line is
  // not shown with it.
  EXPECT_EQ(server.wait(10s), 1);
  EXPECT_EQ(server.err(), "Could not bind socket. Address and port are already in use.\n");
  // No wait is needed: the child has ended, and anything it had sent would be in the queue
  // already.
  EXPECT_EQ(notify.next(0ms), std::nullopt);
}

// A folder that exists but cannot be read is taken: it may become readable while the service
// runs.  Until then it answers as for an empty folder.
// A worker that cannot be cut (here: blocked writing its report to a standard output that nobody
// reads) outlives the switch-off's wait: the program says so and ends with code 3, not 0.
TEST_F(PicserverdTest, SwitchOffThatTimesOutEndsWithCode3) {
  dir.write("pics/a.jpg", "picture");
  const std::filesystem::path out = dir.path() / "out";
  std::filesystem::create_directories(out);
  // Takes the place of the file that would receive the child's standard output, so it must exist
  // before the child is started.
  ASSERT_EQ(::mkfifo((out / "stdout").c_str(), 0600), 0);
  // Open for reading, never read: the program's report lines fill the pipe and then block.
  const UniqueFd unread(::open((out / "stdout").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(unread.valid());
  const std::uint16_t port = test::freePort();
  Child server(program, out,
               {"--images", (dir.path() / "pics").string(), "--port", std::to_string(port),
                "--bind", "127.0.0.1"});
  ASSERT_TRUE(test::eventually([&] { return test::accepts(port); })) << server.err();
  // Keeps the stuck client's connection open past the loop, so that the worker is not released by
  // the client going away.
  std::optional<Client> stalled;
  // Each request adds one report line, the picture's path and a newline. With lines of 40 bytes,
  // 65536 / 40 gives about 1638 requests before the pipe is full; the bound only ends the loop if
  // no worker ever blocks.
  for (int i = 0; i < 20000 && !stalled; ++i) { // a pipe holds 64 KiB: some thousand lines
    Client c(port);
    c.send("PIC a.jpg\n");
    if (!c.readAll(2s)) {
      stalled.emplace(std::move(c)); // its worker is blocked in the report
    }
  }
  ASSERT_TRUE(stalled.has_value());
  server.signal(SIGTERM);
  // The wait is longer than elsewhere because the program first has to sit out its own wait for
  // the stuck worker.
  EXPECT_EQ(server.wait(30s), 3);
  EXPECT_TRUE(server.err().ends_with("Terminate Thread Timeout\n")) << server.err();
}

TEST_F(PicserverdTest, AnUnreadableFolderIsServedAsEmptyUntilItBecomesReadable) {
  // Permission bits do not stop root from reading, so the folder could not be made unreadable.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "the superuser reads every folder";
  }
  const std::filesystem::path images = dir.path() / "closed";
  // The picture is written first, since nothing can be created in the folder once its mode is 0.
  dir.write("closed/a.jpg", "a");
  ASSERT_EQ(::chmod(images.c_str(), 0), 0);
  const std::uint16_t port = test::freePort();
  Child server(program, dir.path() / "out",
               {"--images", images.string(), "--port", std::to_string(port)});
  ASSERT_TRUE(test::eventually([&] { return test::accepts(port); })) << server.err();
  // An empty listing is a lone line end, not an empty reply.
  EXPECT_EQ(request(port, "LST\n"), "\r\n");
  EXPECT_EQ(request(port, "PIC a.jpg\n"), kMissing);
  // The same process must then list the picture without a restart, so the folder's state at the
  // start may not be remembered.
  ASSERT_EQ(::chmod(images.c_str(), 0755), 0);
  EXPECT_EQ(request(port, "LST\n"), "a.jpg\r\n");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(10s), 0);
}

} // namespace
} // namespace picserver
