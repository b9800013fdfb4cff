// picgallery, the program, under hostile and slow browsers and in front of picture servers that
// never finish a reply.  Each test starts its own picgallery (the program that PICGALLERY names,
// else the one built beside this test) as a child process against a picture server in this
// process, talks to it over loopback sockets from several source addresses of 127.0.0.0/8, and
// reads the child's resident memory from /proc/PID/status.
#include "http_client.h"
#include "pictures.h"
#include "process_probe.h"
#include "service/shared_pictures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef PICGALLERY_PROGRAM
#define PICGALLERY_PROGRAM "picgallery"
#endif

namespace picgallery::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using picserver::test::kUnderSanitizer;
using picserver::test::ServedFolder;
using picserver::test::statusBytes;
using picserver::test::TempDir;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// The most memory a gallery may have resident at any time, whatever its browsers do.
constexpr std::int64_t kMostResident = 192 * kMiB;
// Past this the child is killed at once: a gallery that does not bound what it holds would
// otherwise take the machine's memory.  (A sanitizer's shadow memory counts too.)
constexpr std::int64_t kRunaway = (kUnderSanitizer ? 4096 : 1024) * kMiB;
// A sanitizer makes the gallery several times slower and its memory figures meaningless: time
// bounds stretch by this factor, memory bounds are not checked.
constexpr int kSlowdown = kUnderSanitizer ? 5 : 1;

// Addresses the hostile connections come from; ordinary requests come from 127.0.0.1.
const char* const kHostileSources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};

ConnectionOptions from(const char* source, std::chrono::milliseconds timeout = 10s) {
  ConnectionOptions options;
  options.source = source;
  options.timeout = timeout;
  return options;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Waits until every file in `folder` was last changed longer ago than the picture server's age
// for sharing: from then on it reads each picture once for all the requests that want it at the
// same moment, as it does in any folder that is not being written to.  (A picture written a
// moment ago is read anew for every request.)
void settle(const TempDir& folder) {
  std::int64_t newest = 0; // ns since the epoch
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0) {
      for (const timespec& t : {st.st_mtim, st.st_ctim}) {
        newest = std::max<std::int64_t>(newest, t.tv_sec * 1'000'000'000LL + t.tv_nsec);
      }
    }
  }
  const auto settled = std::chrono::system_clock::time_point(std::chrono::nanoseconds(newest)) +
                       picserver::TSharedPictures::kTrustedAge + 100ms;
  std::this_thread::sleep_until(settled);
}

// picgallery as a child process: listening on an ephemeral port of 127.0.0.1 (read from its
// first log line), showing the picture server at serverPort, its standard error in a file.  A
// guard thread watches its memory and kills it past kRunaway.  Ended with the object.
class GalleryProcess {
public:
  explicit GalleryProcess(std::uint16_t serverPort, std::vector<std::string> options = {}) {
    const char* named = std::getenv("PICGALLERY");
    const std::string program = named != nullptr && *named != '\0' ? named : PICGALLERY_PROGRAM;
    std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--server",
                                     "127.0.0.1:" + std::to_string(serverPort)};
    args.insert(args.end(), options.begin(), options.end());
    spawn(args);
    try {
      port_ = readPort();
    } catch (...) {
      if (!stopped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      throw;
    }
    guard_ = std::thread([this] { watch(); });
  }
  ~GalleryProcess() { stop(); }
  GalleryProcess(const GalleryProcess&) = delete;
  GalleryProcess& operator=(const GalleryProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::int64_t resident() const { return statusBytes(pid_, "VmRSS:"); }
  // The most it has had resident since it started (the guard's last look once it is gone).
  std::int64_t peakResident() const {
    return std::max(statusBytes(pid_, "VmHWM:"), peakSeen_.load());
  }
  bool ranAway() const { return ranAway_; }
  // Its descriptors open on files of its cache folder (spooled responses, unlinked or not).
  std::size_t spoolFiles() const {
    const std::string cache = (dir_.path() / "cache").string();
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      std::error_code gone;
      const auto target = std::filesystem::read_symlink(fd.path(), gone);
      if (!gone && target.string().starts_with(cache)) {
        ++n;
      }
    }
    return n;
  }

  // Ends it with SIGTERM, and SIGKILL when it has not ended 10 s later; its exit code when it
  // ended by itself, nothing when it had to be killed.
  std::optional<int> stop() {
    if (stopped_) {
      return exitCode_;
    }
    stopped_ = true;
    stopping_ = true;
    guard_.join();
    peakSeen_ = peakResident();
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto end = Clock::now() + 10s * kSlowdown;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        return exitCode_;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (WIFEXITED(status)) {
      exitCode_ = WEXITSTATUS(status);
    }
    return exitCode_;
  }

  // The last lines of its standard error, for a failure's message; a sanitizer's report in it
  // whole, wherever it is, since the access log's lines after it would push it out of the tail.
  std::string logTail(std::size_t bytes = 2000) const {
    std::ifstream file(logPath());
    std::stringstream all;
    all << file.rdbuf();
    const std::string text = all.str();
    if (const auto report = text.find("WARNING: ThreadSanitizer"); report != std::string::npos) {
      return text.substr(report, 64 * 1024);
    }
    if (const auto report = text.find("ERROR: AddressSanitizer"); report != std::string::npos) {
      return text.substr(report, 64 * 1024);
    }
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
  }

private:
  std::filesystem::path logPath() const { return dir_.path() / "stderr"; }

  void spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Not one of this process's sockets goes along.
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGTERM, SIGINT, SIGPIPE}) {
      sigaddset(&defaults, s);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Its cache folder (where it spools) is the test's own.
    std::vector<std::string> variables;
    for (char** v = environ; *v != nullptr; ++v) {
      const std::string_view variable(*v);
      if (!variable.starts_with("CACHE_DIRECTORY=") && !variable.starts_with("XDG_CACHE_HOME=")) {
        variables.emplace_back(variable);
      }
    }
    variables.push_back("XDG_CACHE_HOME=" + (dir_.path() / "cache").string());
    std::vector<char*> envp;
    for (auto& v : variables) {
      envp.push_back(v.data());
    }
    envp.push_back(nullptr);
    const int failure =
        ::posix_spawn(&pid_, argv[0], &files, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    if (failure != 0) {
      throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(failure));
    }
  }

  // The port of "http://ADDR:PORT/" in the first line it writes.
  std::uint16_t readPort() {
    const auto end = Clock::now() + 10s * kSlowdown;
    for (;;) {
      std::ifstream file(logPath());
      std::string line;
      if (std::getline(file, line) && !file.eof()) {
        const std::size_t url = line.find("http://");
        const std::size_t colon = line.find(':', url + 7);
        if (url == std::string::npos || colon == std::string::npos) {
          throw std::runtime_error("no address in its first line: " + line);
        }
        return static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        stopped_ = true;
        throw std::runtime_error("picgallery ended at its start: " + logTail());
      }
      if (Clock::now() > end) {
        throw std::runtime_error("picgallery named no port: " + logTail());
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  void watch() {
    while (!stopping_) {
      peakSeen_ = std::max(peakSeen_.load(), statusBytes(pid_, "VmHWM:"));
      if (!ranAway_ && resident() > kRunaway) {
        ranAway_ = true;
        ::kill(pid_, SIGKILL);
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  TempDir dir_;
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
  std::thread guard_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ranAway_{false};
  std::atomic<std::int64_t> peakSeen_{0};
  bool stopped_ = false;
  std::optional<int> exitCode_;
};

// A picture server that takes connections and never ends a reply: silent (not a byte), or
// trickling (a byte at once, then one every 8 s).  Holds every connection until it ends.
class StuckPictureServer {
public:
  enum class Kind { Silent, Trickling };
  explicit StuckPictureServer(Kind kind) : kind_(kind), thread_([this] { run(); }) {}
  ~StuckPictureServer() {
    stopping_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }

private:
  void run() {
    std::vector<picserver::Socket> connections; // only this thread touches them
    auto nextByte = Clock::now() + 8s;
    while (!stopping_) {
      if (listener_.socket().waitReadable(20) == 1) {
        connections.push_back(listener_.accept());
        if (kind_ == Kind::Trickling) {
          ::send(connections.back().fd(), "\xFF", 1, MSG_NOSIGNAL);
        }
      }
      if (kind_ == Kind::Trickling && Clock::now() >= nextByte) {
        for (const auto& c : connections) {
          ::send(c.fd(), "\xD8", 1, MSG_NOSIGNAL);
        }
        nextByte += 8s;
      }
    }
  }

  const Kind kind_;
  picserver::test::Listener listener_{picserver::test::Listener::Options{.backlog = 64}};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One GET on a new connection from `source`: its response (or why there is none), and how long
// it took from the connect on.
struct Exchange {
  std::optional<Response> response;
  std::string error;
  Clock::duration took{};
  std::string said() const {
    return (response ? "status " + std::to_string(response->status) : error) + " after " +
           std::to_string(seconds(took)) + " s";
  }
};
Exchange getOnce(std::uint16_t port, std::string_view target, const char* source = "127.0.0.1",
                 std::chrono::milliseconds timeout = 10s) {
  Exchange exchange;
  const auto start = Clock::now();
  try {
    Connection c(port, from(source, timeout));
    exchange.response = c.get(target);
    exchange.error = c.error();
  } catch (const std::exception& e) {
    exchange.error = e.what();
  }
  exchange.took = Clock::now() - start;
  return exchange;
}

// Whether an answer is a response of one of the given statuses, for a test's message.
testing::AssertionResult statusIn(const std::optional<Response>& response,
                                  const std::vector<int>& statuses, const std::string& error) {
  if (!response) {
    return testing::AssertionFailure() << "no response: " << error;
  }
  if (std::find(statuses.begin(), statuses.end(), response->status) == statuses.end()) {
    return testing::AssertionFailure() << "status " << response->status;
  }
  return testing::AssertionSuccess();
}

class HostileTest : public testing::Test {
protected:
  // Every test opens hundreds of connections, and so does the gallery it starts.
  static void SetUpTestSuite() {
    static const picserver::test::SoftLimit descriptors(RLIMIT_NOFILE,
                                                        picserver::test::hardLimit(RLIMIT_NOFILE));
  }

  // What every test asks of its gallery at the end: its memory stayed bounded the whole time,
  // and it ends on SIGTERM with exit code 0.
  static void expectBoundedAndStops(GalleryProcess& gallery) {
    EXPECT_FALSE(gallery.ranAway()) << "killed past " << kRunaway / kMiB << " MiB resident";
    if (!kUnderSanitizer) {
      EXPECT_LE(gallery.peakResident(), kMostResident)
          << "peak resident " << gallery.peakResident() / kMiB << " MiB";
    }
    EXPECT_EQ(gallery.stop(), 0);
    if (HasFailure()) {
      std::cerr << "picgallery's standard error, its end:\n" << gallery.logTail() << "\n";
    }
  }
};

TEST_F(HostileTest, SlowHeadsNeitherStarveOthersNorOutstayTheHeadDeadline) {
  TempDir folder;
  ServedFolder served(folder.path());
  GalleryProcess gallery(served.port());

  // 500 heads that never end, a byte every 3 s, from four addresses.
  constexpr std::size_t kSlow = 500;
  std::vector<Connection> slow;
  std::size_t notConnected = 0;
  for (std::size_t i = 0; i < kSlow; ++i) {
    try {
      slow.emplace_back(gallery.port(), from(kHostileSources[i % 4], 5s));
      slow.back().send("GET /static/icon.svg HT");
    } catch (const std::exception&) {
      ++notConnected;
    }
  }
  const auto lastFirstByte = Clock::now();
  EXPECT_EQ(notConnected, 0u);
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    const std::string rest = "TP/1.1\r\nX-Slow: " + std::string(100, 'a');
    for (std::size_t i = 0; feeding && i < rest.size(); ++i) {
      for (int tick = 0; feeding && tick < 300; ++tick) {
        std::this_thread::sleep_for(10ms);
      }
      for (auto& c : slow) {
        if (c.open() && !c.send(rest.substr(i, 1))) {
          c.close();
        }
      }
    }
  });

  // A head trickled a byte a second: closed about 10 s after its first byte.
  std::optional<Clock::duration> trickledFor;
  std::string trickleAnswer;
  std::thread trickler([&] {
    std::optional<Connection> connection;
    try {
      connection.emplace(gallery.port(), from("127.0.0.6"));
    } catch (const std::exception& e) {
      trickleAnswer = e.what();
      return;
    }
    Connection& c = *connection;
    const std::string head = "GET /static/icon.svg HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
    const auto first = Clock::now();
    for (std::size_t i = 0; i < head.size() && Clock::now() - first < 20s; ++i) {
      if (!c.send(head.substr(i, 1))) {
        trickledFor = Clock::now() - first;
        return;
      }
      auto rest = c.readToEnd(1s); // the pace, and the end when it comes
      trickleAnswer += rest.bytes;
      if (rest.ending != Ending::TimedOut) {
        trickledFor = Clock::now() - first;
        return;
      }
    }
  });

  // Meanwhile ordinary requests, each on a new connection, are answered whole and soon (after
  // three that are not, the rest are left out: the test has failed already).
  std::vector<std::string> late;
  for (int i = 0; i < 100 && late.size() < 3; ++i) {
    const Exchange e = getOnce(gallery.port(), "/static/icon.svg", "127.0.0.1", 2s * kSlowdown);
    if (!e.response || e.response->status != 200 ||
        e.response->body.find("<svg") == std::string::npos || e.took > 1s * kSlowdown) {
      late.push_back("request " + std::to_string(i) + ": " + e.said());
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(late.empty()) << "not answered within 1 s: " << late.front();

  trickler.join();
  EXPECT_TRUE(trickledFor) << "a head trickled for 20 s was not closed " << trickleAnswer;
  if (trickledFor) {
    EXPECT_GE(*trickledFor, 8s) << seconds(*trickledFor) << " s";
    EXPECT_LE(*trickledFor, 15s) << seconds(*trickledFor) << " s";
  }
  EXPECT_TRUE(trickleAnswer.empty() || trickleAnswer.starts_with("HTTP/1.1 408 ")) << trickleAnswer;

  // By then every slow head has had its 10 s.
  std::this_thread::sleep_until(lastFirstByte + 15s);
  feeding = false;
  feeder.join();
  std::size_t stillOpen = 0;
  for (auto& c : slow) {
    if (c.open() && c.readToEnd(0ms).ending == Ending::TimedOut) {
      ++stillOpen;
    }
  }
  EXPECT_EQ(stillOpen, 0u) << "slow heads still open 15 s after their first byte";
  expectBoundedAndStops(gallery);
}

TEST_F(HostileTest, HeadsAreBoundedInLinesAndBytes) {
  TempDir folder;
  ServedFolder served(folder.path());
  GalleryProcess gallery(served.port());
  ASSERT_TRUE(Connection(gallery.port()).get("/static/icon.svg"));
  const std::int64_t before = gallery.peakResident();

  // Four floods at once of 8000 header lines of 8 KB: refused (431 or 400, then the end), or cut
  // while they are sent; never taken in.
  const std::string line = "X-Fill: " + std::string(8000 - 10, 'a') + "\r\n";
  std::vector<std::string> taken(4);
  std::vector<std::thread> floods;
  for (std::size_t f = 0; f < 4; ++f) {
    floods.emplace_back([&, f] {
      std::optional<Connection> connection;
      try {
        connection.emplace(gallery.port(), from(kHostileSources[f], 20s));
      } catch (const std::exception& e) {
        taken[f] = e.what();
        return;
      }
      Connection& c = *connection;
      bool sent = c.send("GET /static/icon.svg HTTP/1.1\r\nHost: x\r\n");
      for (int i = 0; sent && i < 8000; ++i) {
        sent = c.send(line);
      }
      if (sent && c.send("\r\n")) {
        const auto response = c.readResponse();
        if (!statusIn(response, {431, 400}, c.error())) {
          taken[f] = response ? "status " + std::to_string(response->status) : c.error();
        } else if (c.readToEnd(5s).ending == Ending::TimedOut) {
          taken[f] = "kept open after its refusal";
        }
      }
    });
  }
  for (auto& t : floods) {
    t.join();
  }
  for (std::size_t f = 0; f < 4; ++f) {
    EXPECT_EQ(taken[f], "") << "flood " << f;
  }
  if (!kUnderSanitizer) {
    EXPECT_LT(gallery.peakResident() - before, 32 * kMiB)
        << "the floods raised the peak by " << (gallery.peakResident() - before) / kMiB << " MiB";
  }

  // Up to 100 header lines and 16 KiB of head pass; one line more, or a larger head, not.
  struct Case {
    const char* what;
    std::size_t lines; // besides the Host line
    std::size_t lineBytes;
    std::vector<int> statuses;
  } cases[] = {
      {"100 short lines", 99, 20, {200}},
      {"101 short lines", 100, 20, {431}},
      {"a head of about 14 KiB", 2, 7000, {200}},
      {"a head of about 18 KiB", 3, 6000, {431, 400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Headers headers;
    for (std::size_t i = 1; i <= c.lines; ++i) {
      std::string name = "X-Line-" + std::to_string(i);
      const std::size_t valueBytes = c.lineBytes - name.size() - 4; // ": " and CR LF
      headers.emplace_back(std::move(name), std::string(valueBytes, 'v'));
    }
    Connection connection(gallery.port());
    EXPECT_TRUE(
        statusIn(connection.get("/static/icon.svg", headers), c.statuses, connection.error()));
  }
  expectBoundedAndStops(gallery);
}

TEST_F(HostileTest, RangesNeverMakeAnAnswerLargerThanThePicture) {
  TempDir folder;
  const std::string picture = picserver::test::patternBytes(300 * 1024);
  const std::size_t size = picture.size();
  folder.write("big.jpg", picture);
  ServedFolder served(folder.path());
  GalleryProcess gallery(served.port());

  std::string thousand = "bytes=0-";
  for (int i = 1; i < 1000; ++i) {
    thousand += ",0-";
  }
  const std::string n = std::to_string(size);
  struct Case {
    const char* what;
    std::string range;
    int status;
    std::size_t first = 0; // the bytes a 206 carries, last included
    std::size_t last = 0;
  } cases[] = {
      {"1000 ranges", thousand, 200},
      {"two ranges", "bytes=0-9,20-29", 200},
      {"one range inside", "bytes=100-199", 206, 100, 199},
      {"the last 500 bytes", "bytes=-500", 206, size - 500, size - 1},
      {"from an offset to the end", "bytes=" + std::to_string(size - 1000) + "-", 206, size - 1000,
       size - 1},
      {"from the end on", "bytes=" + n + "-", 416},
      {"past the end", "bytes=" + std::to_string(size + 10) + "-" + std::to_string(size + 20), 416},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionOptions options;
    options.bodyLimit = size; // a larger answer fails here
    Connection connection(gallery.port(), options);
    const auto response = connection.get("/pictures/big.jpg", {{"Range", c.range}});
    if (!response) {
      ADD_FAILURE() << connection.error();
      continue;
    }
    EXPECT_EQ(response->status, c.status);
    if (c.status == 200) {
      EXPECT_TRUE(response->body == picture) << response->body.size() << " bytes";
    } else if (c.status == 206) {
      EXPECT_EQ(response->header("Content-Range"),
                "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + n);
      EXPECT_TRUE(response->body == picture.substr(c.first, c.last - c.first + 1))
          << response->body.size() << " bytes";
    }
  }
  expectBoundedAndStops(gallery);
}

// Bytes that have arrived on a connection and wait there to be read.
int waitingBytes(const Connection& c) {
  int n = 0;
  return ::ioctl(c.fd(), FIONREAD, &n) == 0 ? n : 0;
}

// Twenty browsers that send a request and never read its answer, and twenty that read 64 KiB of
// it every 100 ms for a while, each twenty from an address of its own.  Throws when the gallery
// takes no connection.
class StalledAndSlowReaders {
public:
  StalledAndSlowReaders(std::uint16_t port, const std::string& ask) {
    for (int i = 0; i < 20; ++i) {
      stalled_.emplace_back(port, from(kHostileSources[0]));
      slow_.emplace_back(port, from(kHostileSources[1]));
      if (!stalled_.back().send(ask) || !slow_.back().send(ask)) {
        throw std::runtime_error("a request could not be sent");
      }
    }
  }
  ~StalledAndSlowReaders() {
    if (reading_.joinable()) {
      reading_.join();
    }
  }
  StalledAndSlowReaders(const StalledAndSlowReaders&) = delete;
  StalledAndSlowReaders& operator=(const StalledAndSlowReaders&) = delete;

  // The slow ones read for `window` from now, on a thread of their own.
  void ReadFor(Clock::duration window) {
    got_.assign(slow_.size(), std::string());
    reading_ = std::thread([this, until = Clock::now() + window] {
      while (Clock::now() < until) {
        for (std::size_t i = 0; i < slow_.size(); ++i) {
          got_[i] += slow_[i].readUpTo(64 * 1024, 0ms);
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  // What each slow one read, once the reading is over; then all are closed.
  std::vector<std::string> Done() {
    reading_.join();
    for (auto& c : stalled_) {
      c.close();
    }
    for (auto& c : slow_) {
      c.close();
    }
    return got_;
  }

private:
  std::vector<Connection> stalled_;
  std::vector<Connection> slow_;
  std::vector<std::string> got_;
  std::thread reading_;
};

TEST_F(HostileTest, BigPicturesToStalledAndSlowReadersStayWithinMemory) {
  TempDir folder;
  const std::string huge = picserver::test::patternBytes(60 * 1000 * 1000, 7);
  folder.write("huge.jpg", huge);
  std::vector<std::string> small;
  for (unsigned i = 0; i < 4; ++i) {
    small.push_back(picserver::test::patternBytes(20 * 1024, 10 + i));
    folder.write("small" + std::to_string(i) + ".jpg", small.back());
  }
  settle(folder);
  ServedFolder served(folder.path());
  GalleryProcess gallery(served.port());
  ASSERT_TRUE(Connection(gallery.port()).get("/pictures/small0.jpg"));
  const std::int64_t settled = gallery.resident();
  const std::string ask = "GET /pictures/huge.jpg HTTP/1.1\r\nHost: x\r\n\r\n";

  // One browser asks for it and stops reading once its answer has begun.
  Connection stopped(gallery.port(), from(kHostileSources[2]));
  ASSERT_TRUE(stopped.send(ask));
  ASSERT_TRUE(picserver::test::eventually([&] { return waitingBytes(stopped) > 0; }, 5s))
      << "no answer began";
  const auto stoppedSince = Clock::now();

  // Then 20 that ask for it and never read, and 20 that read 64 KiB every 100 ms for 8 s.
  const auto window = 8s * kSlowdown;
  std::optional<StalledAndSlowReaders> readers;
  try {
    readers.emplace(gallery.port(), ask);
  } catch (const std::exception& e) { // the gallery has gone
    ADD_FAILURE() << e.what();
    expectBoundedAndStops(gallery);
    return;
  }
  const auto hostileSince = Clock::now();
  readers->ReadFor(window);

  // Small pictures are answered all the while.
  std::vector<std::string> late;
  for (std::size_t i = 0; Clock::now() - hostileSince < window; ++i) {
    const Exchange e = getOnce(gallery.port(), "/pictures/small" + std::to_string(i % 4) + ".jpg");
    if (!e.response || e.response->status != 200 || e.response->body != small[i % 4] ||
        e.took > 3s * kSlowdown) {
      late.push_back(e.said());
    }
    std::this_thread::sleep_for(100ms);
  }
  const std::vector<std::string> slowGot = readers->Done();
  EXPECT_TRUE(late.empty()) << late.size()
                            << " small pictures late or wrong, the first: " << late.front();
  // Every slow reader has had its answer; what came of a 200 is the picture's beginning.
  for (std::size_t i = 0; i < slowGot.size(); ++i) {
    SCOPED_TRACE("slow reader " + std::to_string(i));
    const auto answer = ParseBeginning(slowGot[i]);
    EXPECT_TRUE(answer) << "no answer in " << seconds(window) << " s: " << slowGot[i].substr(0, 40);
    if (answer && answer->status == 200) {
      EXPECT_TRUE(huge.compare(0, answer->body.size(), answer->body) == 0);
    }
  }

  // The browser that stopped reading is cut about 30 s on: read now, its stream ends short of
  // the picture.
  std::this_thread::sleep_until(stoppedSince + 36s);
  const auto rest = stopped.readToEnd(5s * kSlowdown);
  EXPECT_NE(rest.ending, Ending::TimedOut) << "not cut: " << rest.bytes.size() << " bytes";
  EXPECT_LT(rest.bytes.size(), huge.size());
  // With the hostile browsers gone, what they held is given back: less than the picture budget
  // stays resident (the allocator may keep some freed pages, not the budget's worth).
  if (!kUnderSanitizer) {
    EXPECT_TRUE(
        picserver::test::eventually([&] { return gallery.resident() < settled + 64 * kMiB; }, 5s))
        << "resident " << gallery.resident() / kMiB << " MiB, " << settled / kMiB
        << " MiB before the big picture";
  }

  // And the picture comes whole and right to a browser that reads it: the budget is free again.
  const Exchange whole =
      getOnce(gallery.port(), "/pictures/huge.jpg", "127.0.0.1", 60s * kSlowdown);
  EXPECT_TRUE(statusIn(whole.response, {200}, whole.error));
  if (whole.response) {
    EXPECT_EQ(whole.response->body.size(), huge.size());
    EXPECT_TRUE(whole.response->body == huge);
  }
  expectBoundedAndStops(gallery);
}

TEST_F(HostileTest, ArchivesToStalledAndSlowReadersStayWithinMemory) {
  TempDir folder;
  const std::string huge = picserver::test::patternBytes(60 * 1000 * 1000, 7);
  folder.write("huge.jpg", huge);
  const std::string small = picserver::test::patternBytes(20 * 1024, 10);
  folder.write("small.jpg", small);
  settle(folder);
  ServedFolder served(folder.path());
  GalleryProcess gallery(served.port());
  const std::string ask = "GET /download.zip HTTP/1.1\r\nHost: x\r\n\r\n";

  // Twenty browsers that ask for every picture at once and never read, and twenty that read
  // slowly, for 8 s.
  const auto window = 8s * kSlowdown;
  std::optional<StalledAndSlowReaders> readers;
  try {
    readers.emplace(gallery.port(), ask);
  } catch (const std::exception& e) { // the gallery has gone
    ADD_FAILURE() << e.what();
    expectBoundedAndStops(gallery);
    return;
  }
  const auto since = Clock::now();
  readers->ReadFor(window);
  // Pictures are answered all the while.
  std::vector<std::string> late;
  while (Clock::now() - since < window) {
    const Exchange e = getOnce(gallery.port(), "/pictures/small.jpg");
    if (!e.response || e.response->status != 200 || e.response->body != small ||
        e.took > 3s * kSlowdown) {
      late.push_back(e.said());
    }
    std::this_thread::sleep_for(100ms);
  }
  const std::vector<std::string> slowGot = readers->Done();
  EXPECT_TRUE(late.empty()) << late.size()
                            << " pictures late or wrong, the first: " << late.front();
  EXPECT_TRUE(std::any_of(slowGot.begin(), slowGot.end(), [](const std::string& got) {
    return ParseBeginning(got).has_value();
  })) << "no archive began";
  expectBoundedAndStops(gallery);
}

// The budget the galleries of these tests run with (picgallery's default --memory).
constexpr std::int64_t kBudget = 64 * kMiB;
// What a gallery may have resident above its budget's worth while it decodes: its threads' and
// allocator's own (the freed blocks its two heaps keep for the next), the caches' few thumbnails,
// the responses on their way.
constexpr std::int64_t kDecodingOverhead = 64 * kMiB;
// Where the slow phones of the spooling tests are.
const char* const kPhoneSources[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13",
                                     "127.0.0.14", "127.0.0.15", "127.0.0.16"};

// Every hostile picture's thumbnail and preview, asked for from four addresses at once: each gets
// its image within a bound (the placeholder that says why, or, for a big progressive picture the
// budget can hold, the real one), the memory stays within the budget and a stated overhead, and
// after them the same decoding threads make good pictures' thumbnails.
TEST_F(HostileTest, HostilePicturesAtOnceStayWithinTheBudgetAndLeaveNothingBehind) {
  TempDir folder;
  const std::pair<const char*, std::string> hostile[] = {
      {"noise.jpg", "\xFF\xD8\xFF\xE0" + randomBytes(10 * 1000 * 1000)},
      {"grey.jpg", claiming(progressiveJpeg(16, 16, TJSAMP_GRAY), 32760, 32760)},
      {"420.jpg", claiming(progressiveJpeg(16, 16, TJSAMP_420), 32760, 32760)},
      {"444.jpg", claiming(progressiveJpeg(16, 16, TJSAMP_444), 32760, 32760)},
      {"grey-16k.jpg", claiming(progressiveJpeg(16, 16, TJSAMP_GRAY), 16000, 16000)},
      {"444-16k.jpg", claiming(progressiveJpeg(16, 16, TJSAMP_444), 16000, 12000)},
      {"495-scans.jpg", claiming(scansJpeg(64, 64, 495), 16000, 12000)},
      {"505-scans.jpg", scansJpeg(64, 64, 505)},
      {"wide.jpg", claiming(quartersJpeg(16, 16), 65000, 100)},
      {"components.jpg", componentsJpeg(5)},
      {"cut.jpg", quartersJpeg(400, 300).substr(0, 150)},
  };
  for (const auto& [name, bytes] : hostile) {
    folder.write(name, bytes);
  }
  // 2400 x 1800, 4:4:4: its coefficients alone take 26 MB while it is decoded.
  folder.write("progressive.jpg", progressiveJpeg(2400, 1800, TJSAMP_444));
  for (int i = 0; i < 4; ++i) {
    folder.write("good" + std::to_string(i) + ".jpg",
                 withComment(quartersJpeg(1600, 1200), "good" + std::to_string(i)));
  }
  folder.write("first.jpg", quartersJpeg(800, 600));
  settle(folder);
  ServedFolder served(folder.path());
  GalleryProcess gallery(served.port());
  // Its threads have started and decoded once.
  const Exchange first = getOnce(gallery.port(), "/thumbnails/first.jpg");
  ASSERT_TRUE(statusIn(first.response, {200}, first.error));
  const std::int64_t before = gallery.resident();

  const auto bound = 30s * kSlowdown;
  const std::vector<std::string> suffixes = {"/thumbnails/", "/previews/"};
  std::vector<std::string> wrong;
  std::mutex wrongMutex;
  std::vector<std::thread> browsers;
  for (const char* source : kHostileSources) {
    for (std::size_t connection = 0; connection < 2; ++connection) {
      browsers.emplace_back([&, source, connection] {
        for (std::size_t i = 0; i < std::size(hostile) + 1; ++i) {
          const std::string name = i < std::size(hostile)
                                       ? hostile[(i + connection) % std::size(hostile)].first
                                       : "progressive.jpg";
          for (const std::string& route :
               {std::string("/thumbnails/"), std::string("/previews/")}) {
            const Exchange e = getOnce(gallery.port(), route + name, source, bound + 10s);
            const bool placeholder = name != std::string("progressive.jpg");
            const bool right =
                e.response && e.took <= bound &&
                (e.response->status == 503 ||
                 (e.response->status == 200 && e.response->header("Content-Type") ==
                                                   (placeholder ? "image/svg+xml" : "image/jpeg")));
            if (!right) {
              std::lock_guard lock(wrongMutex);
              wrong.push_back(route + name + ": " + e.said() +
                              (e.response ? " " + e.response->header("Content-Type") : ""));
            }
          }
        }
      });
    }
  }
  for (auto& b : browsers) {
    b.join();
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong or late, the first: " << wrong.front();
  if (!kUnderSanitizer) {
    EXPECT_LE(gallery.peakResident() - before, kBudget + kDecodingOverhead)
        << "the peak rose by " << (gallery.peakResident() - before) / kMiB << " MiB";
  }
  // Each was refused for its own reason, and said so.
  const Exchange scans = getOnce(gallery.port(), "/previews/505-scans.jpg");
  ASSERT_TRUE(statusIn(scans.response, {200}, scans.error));
  EXPECT_NE(scans.response->body.find("more than 100 scans"), std::string::npos);

  // The same threads make real thumbnails and previews after all that.
  std::vector<Exchange> goods(4);
  std::vector<std::thread> after;
  for (std::size_t i = 0; i < goods.size(); ++i) {
    after.emplace_back([&, i] {
      goods[i] = getOnce(gallery.port(), "/previews/good" + std::to_string(i) + ".jpg", "127.0.0.1",
                         30s * kSlowdown);
    });
  }
  for (auto& t : after) {
    t.join();
  }
  for (const Exchange& e : goods) {
    ASSERT_TRUE(statusIn(e.response, {200}, e.error));
    EXPECT_EQ(e.response->header("Content-Type"), "image/jpeg");
    const Decoded decoded = decodeJpeg(e.response->body);
    EXPECT_EQ(decoded.width, 1600);
    EXPECT_EQ(quarterColours(decoded), "RGBW");
  }
  expectBoundedAndStops(gallery);
}

// The median of some durations.
Clock::duration median(std::vector<Clock::duration> took) {
  std::sort(took.begin(), took.end());
  return took.at(took.size() / 2);
}

// Sixteen visitors, each from an address of its own, go through previews of big pictures (each
// new to the gallery) and keep every decoding thread busy; a seventeenth's thumbnails, of pictures
// the gallery has not seen, wait for no more than the decode under way: a free thread goes to the
// address that has not been decoding.  (In turn, each would wait for the sixteen previews queued
// before it, several decodes' time.)  The bound is the time of one preview made alone on the same
// machine, so that it holds on a slow or busy one.
TEST_F(HostileTest, ThumbnailsComeSoonWhileSixteenAddressesGoThroughPreviews) {
  TempDir folder;
  constexpr int kCyclers = 16;
  constexpr int kPreviewsEach = 6;
  const std::string big = quartersJpeg(2400, 1800);
  for (int c = 0; c < kCyclers; ++c) {
    for (int i = 0; i < kPreviewsEach; ++i) {
      const std::string name = "big-" + std::to_string(c) + "-" + std::to_string(i) + ".jpg";
      folder.write(name, withComment(big, name));
    }
  }
  constexpr int kAlone = 3;
  for (int i = 0; i < kAlone; ++i) {
    const std::string name = "alone-" + std::to_string(i) + ".jpg";
    folder.write(name, withComment(big, name));
  }
  constexpr int kThumbnails = 12;
  const std::string small = quartersJpeg(1600, 1200);
  for (int i = 0; i < kThumbnails + 1; ++i) {
    const std::string name = "small-" + std::to_string(i) + ".jpg";
    folder.write(name, withComment(small, name));
  }
  settle(folder);
  ServedFolder served(folder.path());
  GalleryProcess gallery(served.port());

  // One thumbnail, so that the listing is known, then the time of a preview made alone.
  const Exchange first = getOnce(gallery.port(), "/thumbnails/small-12.jpg");
  ASSERT_TRUE(statusIn(first.response, {200}, first.error));
  std::vector<Clock::duration> alone;
  for (int i = 0; i < kAlone; ++i) {
    const Exchange e = getOnce(gallery.port(), "/previews/alone-" + std::to_string(i) + ".jpg",
                               "127.0.0.1", 60s * kSlowdown);
    ASSERT_TRUE(statusIn(e.response, {200}, e.error));
    alone.push_back(e.took);
  }
  const Clock::duration preview = median(alone);

  std::atomic<bool> stop{false};
  std::atomic<int> previews{0};
  std::vector<std::thread> cyclers;
  for (int c = 0; c < kCyclers; ++c) {
    cyclers.emplace_back([&, c] {
      const std::string source = "127.0.0." + std::to_string(10 + c);
      for (int round = 0; !stop; ++round) {
        const std::string name =
            "big-" + std::to_string(c) + "-" + std::to_string(round % kPreviewsEach) + ".jpg";
        const std::string size = (round / kPreviewsEach) % 2 == 0 ? "" : "?size=1280";
        const Exchange e =
            getOnce(gallery.port(), "/previews/" + name + size, source.c_str(), 120s * kSlowdown);
        if (e.response && e.response->status == 200) {
          ++previews;
        }
      }
    });
  }
  // The previews are being made: every decoding thread is busy with them from here on.
  const bool busy = picserver::test::eventually([&] { return previews >= 4; }, 60s * kSlowdown);
  std::vector<Clock::duration> took;
  std::vector<std::string> wrong;
  int during = 0;
  if (busy) {
    const int before = previews;
    for (int i = 0; i < kThumbnails; ++i) {
      const Exchange e = getOnce(gallery.port(), "/thumbnails/small-" + std::to_string(i) + ".jpg",
                                 "127.0.0.1", 60s * kSlowdown);
      if (!e.response || e.response->status != 200 ||
          e.response->header("Content-Type") != "image/jpeg") {
        wrong.push_back("thumbnail " + std::to_string(i) + ": " + e.said());
      }
      took.push_back(e.took);
    }
    during = previews - before;
  }
  // The load outlasts the thumbnails: previews are still being made after the last of them.
  const int after = previews;
  const bool stillBusy =
      busy && picserver::test::eventually([&] { return previews > after; }, 60s * kSlowdown);
  stop = true;
  for (auto& t : cyclers) {
    t.join();
  }
  ASSERT_TRUE(busy) << "no previews made";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << kThumbnails
                             << " wrong, the first: " << wrong.front();
  EXPECT_LE(median(took), 3 * preview)
      << "a thumbnail took " << seconds(median(took)) << " s (median), a preview alone "
      << seconds(preview) << " s";
  // The previews went on meanwhile and after: the thumbnails did not come soon for want of load.
  // (How many previews a thumbnail's time holds is a matter of speed, which differs between
  // builds: under a sanitizer the previews are slower against the thumbnails than without.)
  EXPECT_GT(during, 0) << "no previews made while the thumbnails were asked for";
  EXPECT_TRUE(stillBusy) << "no previews made after the thumbnails";
  expectBoundedAndStops(gallery);
}

// A picture whose EXIF holds 5000 sub-IFD pointers back to their own IFD: its details, asked for
// again and again from two addresses, come soon with their sound fields, and the gallery's other
// answers (a file, another picture's details) are not held up meanwhile.
TEST_F(HostileTest, SelfReferencingExifDetailsHoldUpNoOtherRequest) {
  TempDir folder;
  Tiff tiff(65100);
  std::vector<Tiff::Entry> entries = {{kMake, 2, 6, 65000}};
  entries.resize(5000, Tiff::Entry{kExifPointer, 4, 1, 8});
  tiff.Ifd(8, entries).Put(65000, std::string("Canon\0", 6));
  folder.write("exif.jpg", withApp1(quartersJpeg(96, 64), tiff.Body()));
  folder.write("good.jpg", withOrientation(quartersJpeg(96, 64), 6));
  settle(folder);
  ServedFolder served(folder.path());
  GalleryProcess gallery(served.port());

  const auto bound = 1s * kSlowdown;
  std::atomic<bool> stop{false};
  std::vector<std::string> wrong;
  std::mutex wrongMutex;
  const auto note = [&](const std::string& what, const Exchange& e) {
    std::lock_guard lock(wrongMutex);
    wrong.push_back(what + ": " + e.said());
  };
  std::atomic<int> hostileAnswers{0};
  std::vector<std::thread> hostile;
  for (int t = 0; t < 4; ++t) {
    hostile.emplace_back([&, t] {
      while (!stop) {
        const Exchange e = getOnce(gallery.port(), "/api/pictures/exif.jpg", kHostileSources[t % 2],
                                   10s * kSlowdown);
        if (!e.response || e.response->status != 200 ||
            e.response->body.find("\"make\":\"Canon\"") == std::string::npos ||
            e.response->body.find("\"width\":96") == std::string::npos) {
          note("hostile details", e);
        } else {
          ++hostileAnswers;
        }
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    const bool file = i % 2 == 0;
    const Exchange e = getOnce(gallery.port(), file ? "/static/icon.svg" : "/api/pictures/good.jpg",
                               "127.0.0.1", 10s * kSlowdown);
    if (!e.response || e.response->status != 200 || e.took > bound ||
        (!file && e.response->body.find("\"width\":64") == std::string::npos)) {
      note(file ? "icon" : "good details", e);
    }
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  for (auto& t : hostile) {
    t.join();
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong or late (bound " << seconds(bound)
                             << " s), the first: " << wrong.front();
  EXPECT_GE(hostileAnswers, 4);
  expectBoundedAndStops(gallery);
}

TEST_F(HostileTest, StuckPictureServersMakeQuickFailuresNotQueues) {
  for (const auto kind : {StuckPictureServer::Kind::Silent, StuckPictureServer::Kind::Trickling}) {
    SCOPED_TRACE(kind == StuckPictureServer::Kind::Silent ? "silent" : "trickling");
    StuckPictureServer server(kind);
    GalleryProcess gallery(server.port(), {"--timeout", "2"});
    const auto bound = 2s + 1500ms * kSlowdown;

    // Eight browsers at once: each has its failure within the timeout and a margin.
    std::vector<Exchange> outcomes(8);
    std::vector<std::thread> browsers;
    for (auto& outcome : outcomes) {
      browsers.emplace_back(
          [&gallery, &outcome] { outcome = getOnce(gallery.port(), "/", "127.0.0.1", 20s); });
    }
    for (auto& t : browsers) {
      t.join();
    }
    for (const Exchange& e : outcomes) {
      EXPECT_TRUE(statusIn(e.response, {504, 502, 503}, e.error));
      EXPECT_LE(e.took, bound) << e.said();
    }

    // Right after, a request fails at once instead of waiting its turn for the server.
    for (int i = 0; i < 3; ++i) {
      const Exchange e = getOnce(gallery.port(), "/", "127.0.0.1", 20s);
      EXPECT_TRUE(statusIn(e.response, {504, 502, 503}, e.error));
      EXPECT_LE(e.took, 1s * kSlowdown) << e.said();
    }
    expectBoundedAndStops(gallery);
  }
}

// A dangling link in the folder is listed, and the picture server gives no reply for it.  Browsers
// of two addresses ask for it again and again (its picture, thumbnail, preview and details)
// while ordinary requests are made: the link fails alone, each of its answers its failure (the
// placeholder that says why for its images), once remembered at once rather than after the
// timeout, and every ordinary request is answered.
TEST_F(HostileTest, ADanglingLinkFailsAloneWhileOrdinaryRequestsAreAnswered) {
  TempDir folder;
  std::vector<std::string> small;
  for (unsigned i = 0; i < 4; ++i) {
    small.push_back(withComment(quartersJpeg(320, 240), "small" + std::to_string(i)));
    folder.write("small" + std::to_string(i) + ".jpg", small.back());
  }
  std::filesystem::create_symlink(folder.path() / "nowhere.jpg", folder.path() / "broken.jpg");
  settle(folder);
  ServedFolder served(folder.path());
  constexpr auto kTimeout = 3s;
  GalleryProcess gallery(served.port(), {"--timeout", "3"});

  struct Route {
    const char* target;
    int status;
    const char* type; // of a 200
  };
  const Route routes[] = {
      {"/pictures/broken.jpg", 504, ""},
      {"/thumbnails/broken.jpg", 200, "image/svg+xml"},
      {"/previews/broken.jpg", 200, "image/svg+xml"},
      {"/api/pictures/broken.jpg", 504, ""},
  };
  std::atomic<bool> stop{false};
  std::atomic<int> linkAnswers{0};
  std::vector<std::string> wrong;
  std::mutex wrongMutex;
  const auto note = [&](const std::string& what) {
    std::lock_guard lock(wrongMutex);
    wrong.push_back(what);
  };
  std::vector<std::thread> askers;
  for (std::size_t t = 0; t < 4; ++t) {
    askers.emplace_back([&, t] {
      for (std::size_t i = t; !stop; ++i) {
        const Route& route = routes[i % std::size(routes)];
        const Exchange e =
            getOnce(gallery.port(), route.target, kHostileSources[t % 2], 30s * kSlowdown);
        if (!e.response || e.response->status != route.status ||
            (route.status == 200 && e.response->header("Content-Type") != route.type)) {
          note(std::string(route.target) + ": " + e.said());
        } else {
          ++linkAnswers;
        }
      }
    });
  }
  // Ordinary requests that each ask the picture server: the page (its listing reused for 1 s),
  // pictures and their details.
  std::vector<std::string> late;
  for (std::size_t i = 0; i < 60 && late.size() < 3; ++i) {
    const std::string name = "small" + std::to_string(i % 4) + ".jpg";
    const std::string target = i % 3 == 0   ? "/"
                               : i % 3 == 1 ? "/pictures/" + name
                                            : "/api/pictures/" + name;
    const Exchange e = getOnce(gallery.port(), target, "127.0.0.1", 30s * kSlowdown);
    if (!e.response || e.response->status != 200 || e.took >= kTimeout * kSlowdown ||
        (i % 3 == 1 && e.response->body != small[i % 4])) {
      late.push_back(target + ": " + e.said());
    }
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  for (auto& t : askers) {
    t.join();
  }
  EXPECT_TRUE(late.empty()) << late.size() << " ordinary requests failed or waited the timeout, "
                            << "the first: " << late.front();
  EXPECT_TRUE(wrong.empty()) << wrong.size()
                             << " wrong answers for the link, the first: " << wrong.front();
  EXPECT_GE(linkAnswers, 8);
  // The link is remembered as failing: its answers come without waiting the timeout again.
  for (const Route& route : routes) {
    const Exchange e = getOnce(gallery.port(), route.target, "127.0.0.1", 30s * kSlowdown);
    EXPECT_TRUE(statusIn(e.response, {route.status}, e.error)) << route.target;
    EXPECT_LT(e.took, kTimeout) << route.target << ": " << e.said();
  }
  const Exchange thumbnail = getOnce(gallery.port(), "/thumbnails/broken.jpg");
  ASSERT_TRUE(statusIn(thumbnail.response, {200}, thumbnail.error));
  EXPECT_NE(thumbnail.response->body.find("no answer"), std::string::npos)
      << thumbnail.response->body;
  expectBoundedAndStops(gallery);
}

TEST_F(HostileTest, PipelinedRequestsAreAnsweredInOrderOnce) {
  TempDir folder;
  ServedFolder served(folder.path());
  GalleryProcess gallery(served.port());
  Connection c(gallery.port(), from("127.0.0.1", 5s));
  ASSERT_TRUE(c.send("GET /static/icon.svg HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /no/such/page HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto first = c.readResponse();
  ASSERT_TRUE(first) << c.error();
  EXPECT_EQ(first->status, 200);
  EXPECT_NE(first->body.find("<svg"), std::string::npos);
  // The second answered too, or the connection ended at once: never silence.
  const auto second = c.readResponse();
  if (second) {
    EXPECT_EQ(second->status, 404);
    EXPECT_EQ(c.readToEnd(500ms).bytes, "") << "more answers than requests";
  } else {
    EXPECT_TRUE(c.endedUnanswered()) << c.error();
  }
  expectBoundedAndStops(gallery);
}

TEST_F(HostileTest, ARequestWithABodyOrMalformedGetsOneRefusalAndTheEnd) {
  TempDir folder;
  ServedFolder served(folder.path());
  GalleryProcess gallery(served.port());
  const std::string inner = "GET /static/gallery.css HTTP/1.1\r\nHost: x\r\n\r\n";
  auto hex = [](std::size_t n) {
    std::ostringstream out;
    out << std::hex << n;
    return out.str();
  };
  const std::string get = "GET /static/icon.svg HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<int> statuses;
  } cases[] = {
      {"a body of 5 bytes like a request line", get + "Content-Length: 5\r\n\r\nGET /", {413, 400}},
      {"a body that is a whole request",
       get + "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner,
       {413, 400}},
      {"a chunked body",
       get + "Transfer-Encoding: chunked\r\n\r\n" + hex(inner.size()) + "\r\n" + inner +
           "\r\n0\r\n\r\n",
       {413, 400}},
      {"a length and chunks at once",
       get + "Content-Length: " + std::to_string(5 + inner.size()) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + inner,
       {413, 400}},
      {"no request line", "GARBAGE\r\n\r\n", {400}},
      {"a header line without a colon", get + "No colon here\r\n\r\n", {400}},
      {"a space in a header's name", get + "Bad Name: x\r\n\r\n", {400}},
      {"a control byte in the target", "GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n", {400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection(gallery.port(), from("127.0.0.1", 5s));
    ASSERT_TRUE(connection.send(c.bytes)) << connection.error();
    EXPECT_TRUE(statusIn(connection.readResponse(), c.statuses, connection.error()));
    const auto rest = connection.readToEnd(3s);
    EXPECT_NE(rest.ending, Ending::TimedOut) << "the connection stayed open";
    EXPECT_EQ(rest.bytes, "") << "more than one answer";
  }
  expectBoundedAndStops(gallery);
}

TEST_F(HostileTest, OneAddressGetsAtMost1024Connections) {
  TempDir folder;
  ServedFolder served(folder.path());
  GalleryProcess gallery(served.port());
  constexpr std::size_t kLimit = 1024;
  std::vector<Connection> many;
  for (std::size_t i = 0; i < kLimit + 76; ++i) {
    many.emplace_back(gallery.port(), from(kHostileSources[0], 5s));
  }
  // Those past the bound end at once; the first thousand (the ones well within it) stay.
  std::this_thread::sleep_for(1s * kSlowdown);
  std::size_t endedWithin = 0;
  std::size_t stayedPast = 0;
  for (std::size_t i = 0; i < many.size(); ++i) {
    const bool ended = many[i].readToEnd(0ms).ending != Ending::TimedOut;
    endedWithin += i < 1000 && ended ? 1 : 0;
    stayedPast += i >= kLimit && !ended ? 1 : 0;
  }
  EXPECT_EQ(endedWithin, 0u) << "of the first 1000";
  EXPECT_EQ(stayedPast, 0u) << "of the 76 past the bound";

  // Another address is answered all the same, and a further one from the full address is not.
  const Exchange other = getOnce(gallery.port(), "/static/icon.svg", "127.0.0.1", 2s * kSlowdown);
  EXPECT_TRUE(statusIn(other.response, {200}, other.error)) << other.said();
  const Exchange more =
      getOnce(gallery.port(), "/static/icon.svg", kHostileSources[0], 2s * kSlowdown);
  EXPECT_TRUE(!more.response || more.response->status != 200) << more.said();

  // Once they have gone, the address is answered again.
  for (auto& c : many) {
    c.close();
  }
  bool answered = false;
  for (const auto end = Clock::now() + 5s * kSlowdown; !answered && Clock::now() < end;) {
    const Exchange again = getOnce(gallery.port(), "/static/icon.svg", kHostileSources[0], 2s);
    answered = statusIn(again.response, {200}, again.error);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answered);
  expectBoundedAndStops(gallery);
}

// Ten addresses hold the gallery's connections past its bound: 1010 each, most of them idle (open
// without a byte of a request, or kept alive after one), some trickling a request's head, and each
// opens a new one whenever the gallery ends one of its.  A new address's requests are answered
// every time, as near the bound the gallery closes the connections idle longest to make room; and
// a picture being sent meanwhile to a slow reader comes whole: a connection whose request is being
// answered is never closed for room.  (The bound is the program's own, so the counts are the same
// under a sanitizer.)
TEST_F(HostileTest, IdleConnectionsMakeRoomForTheNextVisitor) {
  TempDir folder;
  const std::string big = picserver::test::patternBytes(4 * 1000 * 1000, 5);
  folder.write("big.jpg", big);
  settle(folder);
  ServedFolder served(folder.path());
  GalleryProcess gallery(served.port());

  constexpr std::size_t kAddresses = 10;
  constexpr std::size_t kEach = 1010;
  enum class Role { Fresh, KeptAlive, Trickling };
  const auto roleOf = [](std::size_t i) {
    const std::size_t r = (i / kAddresses) % 10;
    return r < 6 ? Role::Fresh : r < 9 ? Role::KeptAlive : Role::Trickling;
  };
  std::vector<std::optional<Connection>> held(kAddresses * kEach);
  // Opens connection i in its role; false when the gallery ended it at once.
  const auto open = [&](std::size_t i) {
    const std::string source = "127.0.0." + std::to_string(20 + i % kAddresses);
    held[i].reset();
    try {
      held[i].emplace(gallery.port(), from(source.c_str(), 2s));
    } catch (const std::exception&) {
      return false;
    }
    Connection& c = *held[i];
    bool fine = true;
    switch (roleOf(i)) {
    case Role::Fresh:
      break;
    case Role::KeptAlive: {
      const auto response = c.get("/static/icon.svg");
      fine = response && response->status == 200 && response->keepAlive;
      break;
    }
    case Role::Trickling:
      fine = c.send("GET /static/icon.svg HT");
      break;
    }
    if (!fine) {
      held[i].reset();
    }
    return fine;
  };
  for (std::size_t i = 0; i < held.size(); ++i) {
    open(i);
  }

  // The crowd: every connection the gallery ends (readable: its end, or a refusal) is opened
  // anew, and the trickling ones send a byte of their head every second.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> reopened{0};
  std::thread crowd([&] {
    auto nextByte = Clock::now() + 1s;
    while (!stop) {
      std::vector<pollfd> fds;
      std::vector<std::size_t> which;
      for (std::size_t i = 0; i < held.size(); ++i) {
        if (held[i]) {
          fds.push_back({held[i]->fd(), POLLIN | POLLRDHUP, 0});
          which.push_back(i);
        }
      }
      ::poll(fds.data(), fds.size(), 20);
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents != 0) {
          held[which[k]].reset();
        }
      }
      for (std::size_t i = 0; i < held.size() && !stop; ++i) {
        if (!held[i] && open(i)) {
          ++reopened;
        }
      }
      if (Clock::now() >= nextByte) {
        for (std::size_t i = 0; i < held.size(); ++i) {
          if (held[i] && roleOf(i) == Role::Trickling && !held[i]->send("T")) {
            held[i].reset();
          }
        }
        nextByte += 1s;
      }
    }
  });

  // A slow reader of a big picture all the while: 64 KiB every 50 ms.
  std::string slowGot;
  std::thread slow([&] {
    try {
      Connection c(gallery.port(), from("127.0.0.8", 10s));
      if (!c.send("GET /pictures/big.jpg HTTP/1.1\r\nHost: x\r\n\r\n")) {
        return;
      }
      for (const auto end = Clock::now() + 120s; Clock::now() < end;) {
        const std::string got = c.readUpTo(64 * 1024, 5s);
        if (got.empty()) {
          return;
        }
        slowGot += got;
        std::this_thread::sleep_for(50ms);
      }
    } catch (const std::exception&) {
    }
  });

  std::vector<std::string> refused;
  for (int i = 0; i < 40; ++i) {
    const Exchange e = getOnce(gallery.port(), "/static/icon.svg", "127.0.0.9", 10s * kSlowdown);
    if (!statusIn(e.response, {200}, e.error)) {
      refused.push_back("request " + std::to_string(i) + ": " + e.said());
    }
    std::this_thread::sleep_for(100ms);
  }
  slow.join();
  stop = true;
  crowd.join();
  EXPECT_TRUE(refused.empty()) << refused.size()
                               << " of 40 not answered, the first: " << refused.front();
  EXPECT_GT(reopened, 0u) << "the crowd never had a connection ended";
  const auto answer = ParseBeginning(slowGot);
  ASSERT_TRUE(answer) << slowGot.substr(0, 100);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body == big) << answer->body.size() << " bytes of " << big.size();
  held.clear();
  expectBoundedAndStops(gallery);
}

// A response read as it comes without keeping it, `piece` bytes at a time with a pause of `pace`
// after each: its first bytes, its last ones, its size, and how the connection ended.
struct Drained {
  std::string first;
  std::string last;
  std::size_t size = 0;
  Ending ending = Ending::TimedOut;
};
Drained drain(Connection& c, std::chrono::milliseconds quiet, std::size_t piece = 1 << 20,
              std::chrono::milliseconds pace = 0ms) {
  Drained d;
  for (;;) {
    const std::string got = c.readUpTo(piece, quiet);
    if (got.empty()) {
      break;
    }
    std::this_thread::sleep_for(pace);
    d.size += got.size();
    if (d.first.size() < 4096) {
      d.first += got.substr(0, 4096);
    }
    d.last += got;
    d.last.erase(0, d.last.size() - std::min<std::size_t>(64, d.last.size()));
  }
  d.ending = c.readToEnd(0ms).ending;
  return d;
}

// Fifty visitors from fifty addresses download every picture as one ZIP at once, each reading
// 256 KiB every 20 ms, while another asks for a small picture and its details again and again: the
// small picture is answered every time (the downloads read within a share of the memory of their
// own, a few at a time), and every download either comes whole or is refused with 503, never cut.
TEST_F(HostileTest, FiftyArchivesAtOnceLeavePicturesTheirMemory) {
  TempDir folder;
  for (unsigned i = 0; i < 4; ++i) {
    folder.write("photo" + std::to_string(i) + ".jpg",
                 picserver::test::patternBytes(6 * 1000 * 1000, 20 + i));
  }
  const std::string small = withComment(quartersJpeg(320, 240), "small");
  folder.write("small.jpg", small);
  settle(folder);
  ServedFolder served(folder.path());
  GalleryProcess gallery(served.port());

  constexpr std::size_t kDownloads = 50;
  std::vector<Drained> downloads(kDownloads);
  std::vector<std::thread> visitors;
  std::atomic<std::size_t> done{0};
  for (std::size_t i = 0; i < kDownloads; ++i) {
    visitors.emplace_back([&, i] {
      const std::string source = "127.0.0." + std::to_string(100 + i);
      try {
        Connection c(gallery.port(), from(source.c_str(), 120s));
        if (c.send("GET /download.zip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
          downloads[i] = drain(c, 60s * kSlowdown, 256 * 1024, 20ms);
        }
      } catch (const std::exception&) {
      }
      ++done;
    });
  }
  std::vector<std::string> late;
  int asked = 0;
  for (; done < kDownloads || asked < 10; ++asked) {
    const bool picture = asked % 2 == 0;
    const Exchange e =
        getOnce(gallery.port(), picture ? "/pictures/small.jpg" : "/api/pictures/small.jpg",
                "127.0.0.1", 30s * kSlowdown);
    if (!e.response || e.response->status != 200 || e.took > 3s * kSlowdown ||
        (picture && e.response->body != small)) {
      late.push_back(e.said());
    }
    std::this_thread::sleep_for(100ms);
  }
  for (auto& t : visitors) {
    t.join();
  }
  EXPECT_TRUE(late.empty()) << late.size() << " of " << asked
                            << " small pictures late or wrong, the first: " << late.front();
  std::size_t whole = 0;
  for (std::size_t i = 0; i < kDownloads; ++i) {
    SCOPED_TRACE("download " + std::to_string(i));
    const auto answer = ParseBeginning(downloads[i].first);
    ASSERT_TRUE(answer) << downloads[i].first.substr(0, 100);
    if (answer->status == 200) {
      EXPECT_TRUE(downloads[i].last.ends_with("\r\n0\r\n\r\n"))
          << "cut after " << downloads[i].size << " bytes";
      EXPECT_GT(downloads[i].size, 24u * 1000 * 1000);
      ++whole;
    } else {
      EXPECT_EQ(answer->status, 503);
    }
  }
  EXPECT_GE(whole, 1u);
  expectBoundedAndStops(gallery);
}

// photo0.jpg ... photoN-1.jpg: 1600x1200 pictures that differ in their bytes, so that each has a
// thumbnail of its own to make.
void writePhotos(const TempDir& folder, int count) {
  const std::string photo = quartersJpeg(1600, 1200);
  for (int i = 0; i < count; ++i) {
    folder.write("photo" + std::to_string(i) + ".jpg",
                 withComment(photo, "photo" + std::to_string(i)));
  }
}

// Twenty-four phones on a poor network, four from each of six addresses, download 4 MB pictures
// at 16 KB/s, while a seventh address asks for every 640 px thumbnail (none made before) and a
// 20 KB picture: each is answered, as what the phones have not taken yet waits on disk, not in
// the memory for pictures.  The spool files go with their responses.
TEST_F(HostileTest, SlowPhonesCostDiskNotMemory) {
  TempDir folder;
  std::vector<std::string> big;
  for (unsigned i = 0; i < 6; ++i) {
    big.push_back(picserver::test::patternBytes(4 * 1000 * 1000, 30 + i));
    folder.write("big" + std::to_string(i) + ".jpg", big.back());
  }
  constexpr int kThumbnails = 12;
  writePhotos(folder, kThumbnails);
  const std::string small = picserver::test::patternBytes(20 * 1024, 9);
  folder.write("small.jpg", small);
  settle(folder);
  ServedFolder served(folder.path());
  GalleryProcess gallery(served.port());
  ASSERT_TRUE(Connection(gallery.port()).get("/pictures/small.jpg"));
  const std::int64_t before = gallery.resident();

  // The phones: 16 KiB a second each, for the whole test.
  constexpr std::size_t kPhones = 24;
  std::vector<Connection> phones;
  for (std::size_t i = 0; i < kPhones; ++i) {
    ConnectionOptions options = from(kPhoneSources[i % 6]);
    options.receiveBuffer = 64 * 1024;
    phones.emplace_back(gallery.port(), options);
    ASSERT_TRUE(phones.back().send("GET /pictures/big" + std::to_string(i % 6) +
                                   ".jpg HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  std::vector<std::string> got(kPhones);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> readSome{0}; // phones that have read 48 KiB
  std::thread reading([&] {
    while (!stop) {
      std::size_t some = 0;
      for (std::size_t i = 0; i < kPhones; ++i) {
        got[i] += phones[i].readUpTo(16 * 1024, 0ms);
        if (got[i].size() >= 48 * 1024) {
          ++some;
        }
      }
      readSome = some;
      std::this_thread::sleep_for(1s);
    }
  });
  // Their answers have begun and are under way.
  const bool begun = picserver::test::eventually(
      [&] {
        return std::all_of(phones.begin(), phones.end(),
                           [](const Connection& c) { return waitingBytes(c) > 0; });
      },
      10s * kSlowdown);
  std::size_t spooledWhileSent = gallery.spoolFiles();

  std::vector<std::string> wrong;
  for (int i = 0; i < kThumbnails; ++i) {
    const Exchange thumbnail =
        getOnce(gallery.port(), "/thumbnails/photo" + std::to_string(i) + ".jpg?size=640",
                "127.0.0.7", 30s * kSlowdown);
    if (!thumbnail.response || thumbnail.response->status != 200 ||
        thumbnail.response->header("Content-Type") != "image/jpeg" ||
        thumbnail.took > 2s * kSlowdown) {
      wrong.push_back("thumbnail " + std::to_string(i) + ": " + thumbnail.said());
    }
    const Exchange picture = getOnce(gallery.port(), "/pictures/small.jpg", "127.0.0.7");
    if (!picture.response || picture.response->status != 200 || picture.response->body != small ||
        picture.took > 2s * kSlowdown) {
      wrong.push_back("small picture: " + picture.said());
    }
    spooledWhileSent = std::max(spooledWhileSent, gallery.spoolFiles());
  }
  // The phones go on reading for a few seconds more.
  EXPECT_TRUE(picserver::test::eventually([&] { return readSome == kPhones; }, 20s * kSlowdown))
      << readSome << " of " << kPhones << " phones read 48 KiB";
  stop = true;
  reading.join();
  EXPECT_TRUE(begun) << "not every phone's answer began";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong or late, the first: " << wrong.front();
  for (std::size_t i = 0; i < kPhones; ++i) {
    const auto answer = ParseBeginning(got[i]);
    ASSERT_TRUE(answer) << "phone " << i << ", " << got[i].size()
                        << " bytes: " << got[i].substr(0, 60);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(big[i % 6].compare(0, answer->body.size(), answer->body) == 0) << "phone " << i;
  }
  // Their pictures are fetched at once, the budget's worth, before they are spooled.
  if (!kUnderSanitizer) {
    EXPECT_LE(gallery.peakResident() - before, kBudget + kDecodingOverhead)
        << "the peak rose by " << (gallery.peakResident() - before) / kMiB << " MiB";
  }
  // The phones' pictures waited in spool files, and those end with the phones' connections.
  EXPECT_GT(spooledWhileSent, 0u);
  phones.clear();
  EXPECT_TRUE(picserver::test::eventually([&] { return gallery.spoolFiles() == 0; }, 10s))
      << gallery.spoolFiles() << " spool files left";
  expectBoundedAndStops(gallery);
}

// Two hundred addresses each ask for a 4 MB picture and never read it; a new address's thumbnails
// of pictures the gallery has not seen are answered 200 all the same.  Then the downloads end, and
// their spool files with them.
TEST_F(HostileTest, TwoHundredStalledDownloadsLeaveThumbnailsTheirMemory) {
  TempDir folder;
  // Two hundred pictures of 1.5 MB are five times the memory budget: without spooling most would
  // wait for memory and be refused.  Their 300 MB pass through within the budget's wait on a slow
  // machine as well.
  for (unsigned i = 0; i < 20; ++i) {
    folder.write("big" + std::to_string(i) + ".jpg",
                 picserver::test::patternBytes(1500 * 1000, 40 + i));
  }
  constexpr int kThumbnails = 12;
  writePhotos(folder, kThumbnails);
  settle(folder);
  ServedFolder served(folder.path());
  GalleryProcess gallery(served.port());
  ASSERT_TRUE(Connection(gallery.port()).get("/static/icon.svg"));
  const std::int64_t before = gallery.resident();

  constexpr std::size_t kStalled = 200;
  std::vector<Connection> stalled;
  for (std::size_t i = 0; i < kStalled; ++i) {
    const std::string source = "127.0.1." + std::to_string(1 + i);
    ConnectionOptions options = from(source.c_str());
    options.receiveBuffer = 64 * 1024;
    stalled.emplace_back(gallery.port(), options);
    ASSERT_TRUE(stalled.back().send("GET /pictures/big" + std::to_string(i % 20) +
                                    ".jpg HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Most of their answers have begun.
  picserver::test::eventually(
      [&] {
        return std::count_if(stalled.begin(), stalled.end(),
                             [](const Connection& c) { return waitingBytes(c) > 0; }) >= 150;
      },
      10s * kSlowdown);

  std::vector<std::string> wrong;
  for (int i = 0; i < kThumbnails; ++i) {
    const Exchange e = getOnce(gallery.port(), "/thumbnails/photo" + std::to_string(i) + ".jpg",
                               "127.0.0.7", 30s * kSlowdown);
    if (!e.response || e.response->status != 200 ||
        e.response->header("Content-Type") != "image/jpeg" || e.took > 2s * kSlowdown) {
      wrong.push_back("thumbnail " + std::to_string(i) + ": " + e.said());
    }
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << kThumbnails
                             << " wrong or late, the first: " << wrong.front();
  // And every stalled download has its picture on the way, none was refused for want of memory.
  // (Under a sanitizer, fetching two hundred pictures outlasts the waits for memory and for the
  // picture server's slots, as on any machine that slow: there a download may fail with 503 or
  // 504, but is not left without an answer.)
  std::size_t refused = 0;
  std::string first;
  for (auto& c : stalled) {
    const std::string status = c.readUpTo(12, 5s * kSlowdown);
    if (status != "HTTP/1.1 200" &&
        !(kUnderSanitizer && (status == "HTTP/1.1 503" || status == "HTTP/1.1 504"))) {
      ++refused;
      first = first.empty() ? "\"" + status + "\" " + c.error() : first;
    }
  }
  EXPECT_EQ(refused, 0u) << "of " << kStalled << " stalled downloads, the first: " << first;
  // Two hundred pictures fetched at once take the budget's worth while they are fetched, before
  // they are spooled.
  if (!kUnderSanitizer) {
    EXPECT_LE(gallery.peakResident() - before, kBudget + kDecodingOverhead)
        << "the peak rose by " << (gallery.peakResident() - before) / kMiB << " MiB";
  }
  stalled.clear();
  EXPECT_TRUE(picserver::test::eventually([&] { return gallery.spoolFiles() == 0; }, 10s))
      << gallery.spoolFiles() << " spool files left";
  expectBoundedAndStops(gallery);
}

} // namespace
} // namespace picgallery::test
