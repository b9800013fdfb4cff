// picserverd as a child process under clients that ask for many big pictures and stop reading,
// and under pictures that change while they are being sent.  Its memory is read from
// /proc/PID/status.  PICSERVERD names another build of the program to try (an older one, to see
// what it did), else the one built beside this test is run.
#include "base/unique_fd.h"
#include "child.h"
#include "process_probe.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace picserver {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::TempDir;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// The memory picserverd is given for picture bytes, the least it takes.
constexpr std::int64_t kMemory = 16 * kMiB;
// Past this the child is killed at once: a service that does not bound what it holds would
// otherwise take the machine's memory.  (A sanitizer's shadow memory counts too.)
constexpr std::int64_t kRunaway = (test::kUnderSanitizer ? 4096 : 1024) * kMiB;

std::filesystem::path program() {
  const char* named = std::getenv("PICSERVERD");
  return named != nullptr && *named != '\0' ? named : PICSERVERD_PATH;
}

// picserverd over a folder on a free port of 127.0.0.1, with kMemory for picture bytes and the
// options `more`.  A guard thread watches its memory and kills it past kRunaway.  Ended with the
// object.
class Server {
public:
  explicit Server(const std::filesystem::path& images, const std::vector<std::string>& more = {})
      : port_(test::freePort()), child_(program(), out_.path(), arguments(images, port_, more)) {
    if (!test::eventually([&] { return test::accepts(port_); }, 10s)) {
      throw std::runtime_error("picserverd does not listen: " + child_.err());
    }
    guard_ = std::thread([this] {
      while (!stopping_) {
        if (test::statusBytes(child_.pid(), "VmRSS:") > kRunaway) {
          ranAway_ = true;
          child_.signal(SIGKILL);
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~Server() {
    stopping_ = true;
    guard_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  std::int64_t peakResident() const { return test::statusBytes(child_.pid(), "VmHWM:"); }
  pid_t pid() const { return child_.pid(); }
  bool ranAway() const { return ranAway_; }
  std::string err() const { return child_.err(); }

private:
  static std::vector<std::string> arguments(const std::filesystem::path& images, std::uint16_t port,
                                            const std::vector<std::string>& more) {
    std::vector<std::string> args{
        "--images",  images.string(), "--port",   std::to_string(port),          "--bind",
        "127.0.0.1", "--no-announce", "--memory", std::to_string(kMemory / kMiB)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  TempDir out_;
  std::uint16_t port_;
  test::Child child_;
  std::thread guard_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ranAway_{false};
};

// A picture of `size` bytes that no other picture of another seed has: patterned pieces of 64 KiB
// at its start, middle and end, holes between them (the file takes little room on the disk).
std::string sparsePicture(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  const std::size_t piece = 64 * 1024;
  for (const std::size_t at : {std::size_t{0}, size / 2, size - piece}) {
    const std::string pattern = test::patternBytes(piece, seed * 3 + static_cast<unsigned>(at));
    bytes.replace(at, piece, pattern);
  }
  return bytes;
}

void writeSparse(const std::filesystem::path& path, const std::string& bytes) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(bytes.size())), 0);
  const std::size_t piece = 64 * 1024;
  for (const std::size_t at : {std::size_t{0}, bytes.size() / 2, bytes.size() - piece}) {
    ASSERT_EQ(::pwrite(file.get(), bytes.data() + at, piece, static_cast<off_t>(at)),
              static_cast<ssize_t>(piece));
  }
}

std::string stalledName(int i) {
  return "stalled" + std::to_string(i) + ".jpg";
}
std::size_t stalledSize(int i) {
  return static_cast<std::size_t>(4 * kMiB) + static_cast<std::size_t>(i) * 4096;
}

// Clients from twenty addresses ask for a different big picture each and read nothing: the
// service's memory grows by its budget at most and a bound for each connection, not by the
// pictures (200 of 4 MiB); a client from another address is served meanwhile; and once they read,
// each gets its picture whole.
TEST(PicserverdMemory, StalledClientsOfDifferentPicturesStayWithinTheBudget) {
  // Fewer under the sanitizers, which make every thread cost far more.
  const int stalledCount = test::kUnderSanitizer ? 40 : 200;
  constexpr int kAddresses = 20;
  // What a connection may cost besides picture bytes (its thread's stack, its buffers: some
  // 50 KiB), with a wide margin; the sanitizers add their own state to every thread.
  const std::int64_t perConnection = test::kUnderSanitizer ? 4 * kMiB : kMiB / 4;

  TempDir images;
  for (int i = 0; i < stalledCount; ++i) {
    writeSparse(images.path() / stalledName(i),
                sparsePicture(stalledSize(i), static_cast<unsigned>(i)));
  }
  const std::string small = test::patternBytes(300 * 1024, 1); // held whole
  const std::string big = test::patternBytes(static_cast<std::size_t>(24 * kMiB), 2);
  images.write("small.jpg", small);
  images.write("big.jpg", big);

  Server server(images.path());
  // What serving allocates once, for a small picture and a big one.
  for (const auto& [name, bytes] : {std::pair{"small.jpg", &small}, std::pair{"big.jpg", &big}}) {
    Client warm(server.port());
    warm.send(std::string("PIC ") + name + "\n");
    ASSERT_TRUE(warm.readAll(30s) == *bytes);
  }
  const std::int64_t before = server.peakResident();

  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < stalledCount; ++i) {
    auto client = std::make_unique<Client>();
    ASSERT_TRUE(client->bindSource("127.0.0." + std::to_string(2 + i % kAddresses)));
    ASSERT_TRUE(client->connect(server.port())) << "client " << i;
    client->send("PIC " + stalledName(i) + "\n");
    stalled.push_back(std::move(client));
  }
  // Every one of them is being sent its picture, as far as the socket buffers take it.
  for (int i = 0; i < stalledCount; ++i) {
    ASSERT_TRUE(test::eventually(
        [&] { return stalled[static_cast<std::size_t>(i)]->queuedBytes() > 0; }, 60s))
        << "client " << i << " got nothing";
  }
  EXPECT_TRUE(test::eventually([&] { return test::everyThreadAsleep(server.pid()); }, 30s));

  // Another address is served meanwhile, pictures held whole and pictures sent in pieces.
  for (const auto& [name, bytes] : {std::pair{"small.jpg", &small}, std::pair{"big.jpg", &big}}) {
    Client ordinary(server.port());
    ordinary.send(std::string("PIC ") + name + "\n");
    const auto reply = ordinary.readAll(30s);
    ASSERT_TRUE(reply.has_value()) << name;
    EXPECT_TRUE(*reply == *bytes) << name << ": " << reply->size() << " bytes";
  }

  const std::int64_t grown = server.peakResident() - before;
  std::cout << "resident memory with " << stalledCount
            << " clients stalled on different pictures: " << grown / 1024
            << " KiB more than before (budget " << kMemory / kMiB << " MiB)\n";
  EXPECT_FALSE(server.ranAway());
  EXPECT_LE(grown, kMemory + stalledCount * perConnection)
      << "the peak rose by " << grown / kMiB << " MiB";

  for (int i = 0; i < stalledCount; ++i) {
    const auto reply = stalled[static_cast<std::size_t>(i)]->readAll(30s);
    ASSERT_TRUE(reply.has_value()) << "client " << i;
    ASSERT_TRUE(*reply == sparsePicture(stalledSize(i), static_cast<unsigned>(i)))
        << "client " << i << ": " << reply->size() << " bytes";
  }
}

// A picture that changes while a slow client receives it: the client gets bytes of the picture as
// it was, then a reset, never the end of the stream after other bytes or after too few.
TEST(PicserverdChangedPictures, EndInAResetNeverInWrongBytes) {
  const std::size_t size = static_cast<std::size_t>(16 * kMiB); // more than the socket buffers hold
  const std::string original = test::patternBytes(size, 3);
  const std::string other = test::patternBytes(size, 4);
  using Change = void (*)(const std::filesystem::path& picture, const std::string& other);
  const struct Case {
    const char* what;
    Change change;
  } cases[] = {
      {"rewritten in place, its time stamps put back",
       [](const std::filesystem::path& picture, const std::string& bytes) {
         struct stat st {};
         ASSERT_EQ(::stat(picture.c_str(), &st), 0);
         UniqueFd file(::open(picture.c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_TRUE(file.valid());
         ASSERT_EQ(::pwrite(file.get(), bytes.data(), bytes.size(), 0),
                   static_cast<ssize_t>(bytes.size()));
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::futimens(file.get(), times), 0);
       }},
      {"truncated",
       [](const std::filesystem::path& picture, const std::string& bytes) {
         std::filesystem::resize_file(picture, bytes.size() / 2);
       }},
      {"replaced by a rename",
       [](const std::filesystem::path& picture, const std::string& bytes) {
         const auto incoming = picture.parent_path() / ".incoming";
         std::ofstream(incoming, std::ios::binary)
             .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
         std::filesystem::rename(incoming, picture);
       }},
      {"deleted", [](const std::filesystem::path& picture,
                     const std::string&) { std::filesystem::remove(picture); }},
  };
  TempDir images;
  Server server(images.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto picture = images.write("big.jpg", original);
    ASSERT_TRUE(test::waitPastLastChange(picture));
    Client slow;
    slow.setReceiveBuffer(64 * 1024);
    ASSERT_TRUE(slow.connect(server.port()));
    slow.send("PIC big.jpg\n");
    const std::string head = slow.readUpTo(static_cast<std::size_t>(kMiB), 30s);
    ASSERT_EQ(head.size(), static_cast<std::size_t>(kMiB));
    c.change(picture, other);
    const Client::Reply rest = slow.readToEnding(30s);
    EXPECT_EQ(rest.ending, Client::Ending::Reset);
    const std::string got = head + rest.bytes;
    EXPECT_LT(got.size(), original.size());
    EXPECT_TRUE(original.compare(0, got.size(), got) == 0) << "other bytes than the picture's";
  }
  // Each failure is reported as the service reports a picture that yields too few bytes.
  const auto reported = [&] {
    const std::string err = server.err();
    std::size_t n = 0;
    for (auto at = err.find("No data to read.\n"); at != std::string::npos;
         at = err.find("No data to read.\n", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(test::eventually([&] { return reported() >= std::size(cases); }));
  EXPECT_EQ(reported(), std::size(cases)) << server.err();
}

// The entries of a folder of /proc/PID: "task" its threads, "fd" its descriptors.
std::size_t procEntries(pid_t pid, const char* folder) {
  return test::countEntries(("/proc/" + std::to_string(pid) + "/" + folder).c_str());
}

// A flood from an address not allowed: thousands of connections opened and held, each sending a
// request.  picserverd resets each one as it is accepted, so it keeps no thread, descriptor or
// memory for them however many there are, answers an allowed client all the while, and writes
// one line for them all within the minute.
TEST(PicserverdAllow, AFloodFromAnAddressNotAllowedTakesNoThreadsOrMemoryAndServesTheAllowed) {
  const int flood = test::kUnderSanitizer ? 1000 : 4000;
  if (test::hardLimit(RLIMIT_NOFILE) < static_cast<rlim_t>(flood) + 200) {
    GTEST_SKIP() << "the descriptor limit (" << test::hardLimit(RLIMIT_NOFILE)
                 << ") allows no flood of " << flood << " connections";
  }
  const test::SoftLimit descriptors(RLIMIT_NOFILE, test::hardLimit(RLIMIT_NOFILE));
  ASSERT_TRUE(descriptors.ok());
  // Threads that a burst of allowed clients may bring: the threads waiting for connections
  // (TIdTCPServer::kWaitingThreads) and one serving.  A thread per connection held would be
  // thousands.
  constexpr std::size_t kThreadMargin = 9;
  // Descriptors besides: a few connections of the allowed client being served.
  constexpr std::size_t kDescriptorMargin = 8;
  const std::int64_t memoryMargin = (test::kUnderSanitizer ? 64 : 16) * kMiB;

  TempDir images;
  const std::string picture = test::patternBytes(300 * 1024, 5);
  images.write("a.jpg", picture);
  Server server(images.path(), {"--allow", "127.0.0.1"});
  const auto fetch = [&] {
    Client allowed(server.port());
    allowed.send("PIC a.jpg\n");
    return allowed.readAll(30s);
  };
  ASSERT_TRUE(fetch() == picture); // what serving allocates once
  ASSERT_TRUE(test::eventually([&] { return test::everyThreadAsleep(server.pid()); }, 30s));
  const std::size_t threadsBefore = procEntries(server.pid(), "task");
  const std::size_t descriptorsBefore = procEntries(server.pid(), "fd");
  const std::int64_t peakBefore = server.peakResident();

  struct Held {
    std::unique_ptr<Client> client;
    bool sent; // false: the send met the reset (and took its report)
  };
  std::vector<Held> held;
  held.reserve(static_cast<std::size_t>(flood));
  std::atomic<int> notConnected{0};
  std::atomic<bool> flooding{true};
  std::thread flooder([&] {
    for (int i = 0; i < flood; ++i) {
      auto client = std::make_unique<Client>();
      if (!client->bindSource("127.0.0.2")) {
        ++notConnected;
        continue;
      }
      if (!client->connect(server.port())) {
        if (errno != ECONNRESET) { // a reset may come before the connect has returned
          ++notConnected;
        }
        continue;
      }
      const bool sent = client->sendAll("PIC a.jpg\n");
      held.push_back(Held{std::move(client), sent});
    }
    flooding = false;
  });
  int answered = 0;
  int wrong = 0;
  std::size_t mostThreads = 0;
  std::size_t mostDescriptors = 0;
  do {
    if (fetch() == picture) {
      ++answered;
    } else {
      ++wrong;
    }
    mostThreads = std::max(mostThreads, procEntries(server.pid(), "task"));
    mostDescriptors = std::max(mostDescriptors, procEntries(server.pid(), "fd"));
  } while (flooding.load());
  flooder.join();
  std::cout << answered << " allowed requests answered during a flood of " << flood
            << " connections from an address not allowed\n";
  EXPECT_EQ(notConnected.load(), 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(answered, 1);

  // Every connection of the flood was reset without a byte.
  for (std::size_t i = 0; i < held.size(); ++i) {
    const Client::Reply reply = held[i].client->readToEnding();
    ASSERT_TRUE(reply.bytes.empty())
        << "connection " << i << ": " << reply.bytes.size() << " bytes";
    ASSERT_TRUE(!held[i].sent || reply.ending == Client::Ending::Reset)
        << "connection " << i << ": " << ::testing::PrintToString(reply.ending);
  }
  EXPECT_FALSE(server.ranAway());
  EXPECT_LE(mostThreads, threadsBefore + kThreadMargin);
  EXPECT_LE(mostDescriptors, descriptorsBefore + kDescriptorMargin);
  const std::int64_t grown = server.peakResident() - peakBefore;
  std::cout << "threads " << threadsBefore << " before, at most " << mostThreads
            << " during the flood; resident memory's peak " << grown / 1024 << " KiB higher\n";
  EXPECT_LE(grown, memoryMargin) << "the peak rose by " << grown / kMiB << " MiB";
  EXPECT_TRUE(fetch() == picture);

  // The lines of picserverd's own: the readiness check's connection, closed without a request,
  // is reported as a failure of the service.
  const auto closedLines = [&] {
    std::vector<std::string> lines;
    std::istringstream err(server.err());
    for (std::string line; std::getline(err, line);) {
      if (line.starts_with("picserverd: ")) {
        lines.push_back(line);
      }
    }
    return lines;
  };
  EXPECT_TRUE(test::eventually([&] { return !closedLines().empty(); }));
  EXPECT_EQ(closedLines(), std::vector<std::string>{"picserverd: closed 1 connection from an "
                                                    "address not allowed (127.0.0.2)"});
}

} // namespace
} // namespace picserver
