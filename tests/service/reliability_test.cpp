// The real server on loopback against hostile clients, exhausted resources and faults in the
// middle of a transfer.  Every test that changes a process setting (a resource limit, a seam) puts
// it back; gtest_discover_tests runs each test in a process of its own anyway.
#include "base/unique_fd.h"
#include "process_probe.h"
#include "service/errors.h"
#include "service/request_handler.h"
#include "service/server.h"
#include "service/shared_pictures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace picserver {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::eventually;

constexpr std::size_t kBigPicture = 50 * 1024 * 1024;

void makeSparseFile(const std::filesystem::path& path, off_t size) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(::ftruncate(file.get(), size), 0);
}

// Makes the thread starts of servers made with test::StartThreadUnlessFailing fail for as long as
// it lives.
struct NoWorkerThreads {
  NoWorkerThreads() { test::FailThreadStarts(true); }
  ~NoWorkerThreads() { test::FailThreadStarts(false); }
  NoWorkerThreads(const NoWorkerThreads&) = delete;
  NoWorkerThreads& operator=(const NoWorkerThreads&) = delete;
};

struct ReliabilityTest : ::testing::Test {
  test::TempDir images;
  const std::string small = test::patternBytes(1000, 7);

  void SetUp() override { images.write("a.jpg", small); }
};

TEST_F(ReliabilityTest, OutOfDescriptorsTheListenerWaitsWithoutSpinningAndAcceptsLater) {
  test::ServedFolder served(images.path());
  // The clients' sockets are made before the descriptors run out: connecting needs none.
  std::vector<Client> clients(3);
  std::chrono::nanoseconds cpu{};
  {
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    test::SoftLimit limit(RLIMIT_NOFILE, static_cast<rlim_t>(highest) + 32);
    ASSERT_TRUE(limit.ok());
    std::vector<UniqueFd> fillers; // these hold /dev/null
    for (UniqueFd f; (f = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))).valid();) {
      fillers.push_back(std::move(f));
    }
    ASSERT_EQ(errno, EMFILE);
    for (auto& c : clients) {
      ASSERT_TRUE(c.connect(served.port())); // waits in the backlog: accept has no descriptor
    }
    const auto before = test::processCpuTime();
    std::this_thread::sleep_for(1s);
    cpu = test::processCpuTime() - before;
    // A listener already waiting inside accept holds the descriptor it was given before the
    // table filled up: that one connection may be taken, no other.
    EXPECT_LE(served.server.WorkerCount(), 1u);
  } // the descriptors are free again
  // A listener that retried at once would have burnt about one second of CPU.
  EXPECT_LT(cpu, 250ms) << "CPU time while out of descriptors: " << cpu.count() << " ns";
  for (auto& c : clients) {
    ASSERT_TRUE(c.sendAll("LST\n"));
  }
  for (auto& c : clients) {
    EXPECT_EQ(c.readUpTo(64), "a.jpg\r\n");
  }
}

TEST_F(ReliabilityTest, NoThreadForAWorkerClosesItsConnectionAndAcceptingGoesOn) {
  test::ServedFolder served(images.path(), &test::StartThreadUnlessFailing);
  {
    NoWorkerThreads seam;
    for (int i = 0; i < 5; ++i) {
      Client c(served.port());
      c.send("LST\n");
      EXPECT_EQ(c.readAll(5s), "") << "client " << i; // closed without a byte
    }
    EXPECT_EQ(served.server.WorkerCount(), 0u);
  }
  EXPECT_EQ(served.request("LST\n"), "a.jpg\r\n");
  EXPECT_TRUE(served.reports.failures().empty());
}

TEST_F(ReliabilityTest, NoThreadToListenFailsTheSwitchOnWhichWorksOnceThreadsAreBack) {
  TIdTCPServer server(&test::StartThreadUnlessFailing);
  server.EditBindings().push_back(TIdSocketHandle{"127.0.0.1", 0, Socket()});
  server.OnExecute([](TIdPeerThread& thread) {
    thread.Connection().WriteLine("served");
    thread.Connection().CloseConnection();
  });
  {
    NoWorkerThreads seam;
    EXPECT_THROW(server.Active(true), std::system_error);
    EXPECT_FALSE(server.Active());
    EXPECT_FALSE(server.Bindings()[0].Handle.valid()); // nothing left listening
  }
  server.Active(true);
  Client c(server.Bindings()[0].Port);
  EXPECT_EQ(c.readAll(), "served\r\n");
}

TEST_F(ReliabilityTest, ThousandsOfIdleConnectionsLeaveOthersServedAndSwitchOffInTime) {
  // Each idle connection holds a worker thread and two descriptors (both ends live here).
  // Sanitizers multiply a thread's cost: they get fewer connections.
  const rlim_t hard = test::hardLimit(RLIMIT_NOFILE);
  test::SoftLimit limit(RLIMIT_NOFILE, hard);
  ASSERT_TRUE(limit.ok());
  std::size_t count = test::kUnderSanitizer ? 1000 : 5000;
  if (hard < 2 * count + 256) {
    count = (hard - 256) / 2;
  }
  test::ServedFolder served(images.path());
  EXPECT_EQ(served.request("LST\n"), "a.jpg\r\n"); // what serving a client allocates once

  const std::int64_t rssBefore = test::residentBytes();
  std::vector<Client> idle;
  idle.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Keeps the backlog short: a full one drops connection attempts for a second.
    ASSERT_TRUE(eventually([&] { return i - served.server.WorkerCount() < 10; }, 30s));
    idle.emplace_back(served.port());
  }
  ASSERT_TRUE(eventually([&] { return served.server.WorkerCount() == count; }, 30s));
  // Every worker has reached its read.
  eventually(test::everyOtherThreadAsleep, 30s);
  const std::int64_t perConnection =
      (test::residentBytes() - rssBefore) / static_cast<std::int64_t>(count);
  std::cout << "resident memory per idle connection: " << perConnection << " bytes (" << count
            << " connections)\n";
  RecordProperty("BytesPerIdleConnection", std::to_string(perConnection));

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(served.request("LST\n"), "a.jpg\r\n");
    EXPECT_EQ(served.request("PIC A.JPG\n"), small);
  }

  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(served.server.Active(false));
  EXPECT_FALSE(served.server.Active());
  std::cout << "switch-off with " << count << " idle connections took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << " ms\n";
  EXPECT_EQ(served.server.WorkerCount(), 0u);
  std::size_t closed = 0;
  for (auto& c : idle) {
    closed += c.closedWithin(1s) ? 1u : 0u;
  }
  EXPECT_EQ(closed, count);
  EXPECT_EQ(served.reports.failures().size(), count); // each worker's read failed once
}

// A picture of 2 GiB or more lies past what a stream may hold: it fails before a byte is sent.  A
// picture larger than the memory that the process may have is sent piece by piece all the same.
TEST_F(ReliabilityTest, PictureOf2GiBFailsAndOneLargerThanMemoryIsSentInPieces) {
  struct Case {
    const char* name;
    const char* upperName;
    off_t size;
    bool limitAddressSpace; // the process may not have that much memory
    bool sent;
  } cases[] = {
      {"huge.jpg", "HUGE.JPG", off_t{2147483648}, false, false}, // 2 GiB: past any stream
      {"large.jpg", "LARGE.JPG", off_t{1} << 30, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.limitAddressSpace && test::kUnderSanitizer) {
      std::cout << "skipped under sanitizers (they reserve more address space than a limit "
                   "would leave): "
                << tc.name << "\n";
      continue;
    }
    makeSparseFile(images.path() / tc.name, tc.size);
    test::ServedFolder served(images.path());
    const std::string listing = served.handler.Vypis() + "\r\n";
    std::optional<test::SoftLimit> limit;
    if (tc.limitAddressSpace) {
      std::ifstream statm("/proc/self/statm");
      std::int64_t pages = 0;
      statm >> pages;
      limit.emplace(RLIMIT_AS, static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE)) + (256u << 20));
      ASSERT_TRUE(limit->ok());
    }
    Client c(served.port());
    c.send(std::string("PIC ") + tc.name + "\n");
    const std::string path = images.path().string() + "/" + tc.upperName;
    if (tc.sent) {
      // Every byte of it (the sparse file holds zeros), counted as it comes.
      std::int64_t received = 0;
      bool zeros = true;
      std::vector<char> buf(1 << 20);
      for (ssize_t n; c.fd() >= 0 && (n = ::recv(c.fd(), buf.data(), buf.size(), 0)) > 0;) {
        zeros = zeros && std::all_of(buf.begin(), buf.begin() + n, [](char b) { return b == 0; });
        received += n;
      }
      EXPECT_EQ(received, tc.size);
      EXPECT_TRUE(zeros);
      EXPECT_EQ(served.reports.reports(),
                (std::vector<test::RecordingReporter::Report>{{false, path}}));
      limit.reset();
    } else {
      ASSERT_TRUE(served.reports.waitFor(2));
      EXPECT_EQ(served.reports.reports(),
                (std::vector<test::RecordingReporter::Report>{
                    {false, path}, {true, std::string(kOutOfMemoryStream)}}));
      EXPECT_EQ(c.readFor(300ms), ""); // not a byte of it
      limit.reset();
      c.send("LST\n"); // the connection stays open for another line
      EXPECT_EQ(c.readAll(), listing);
    }
    std::filesystem::remove(images.path() / tc.name);
  }
}

// A client asks for a big picture, takes the first megabyte and then fails in one of two ways.
// Meanwhile other clients are served; each fault ends its worker with a socket error text.
TEST_F(ReliabilityTest, ClientFailingInTheMiddleOfABigPictureHarmsNoOne) {
  const std::string big = test::patternBytes(kBigPicture, 9);
  images.write("big.jpg", big);
  enum class Fault { Reset, StopsReading };
  for (const Fault fault : {Fault::Reset, Fault::StopsReading}) {
    SCOPED_TRACE(fault == Fault::Reset ? "reset" : "stops reading");
    test::ServedFolder served(images.path());
    Client greedy(served.port());
    greedy.send("PIC big.jpg\n");
    const std::string head = greedy.readUpTo(1 << 20);
    ASSERT_EQ(head, big.substr(0, head.size()));
    ASSERT_EQ(head.size(), 1u << 20);
    // Its worker is blocked in the send now; others are served all the same.
    EXPECT_EQ(served.request("LST\n"), served.handler.Vypis() + "\r\n");
    EXPECT_EQ(served.request("PIC a.jpg\n"), small);
    if (fault == Fault::Reset) {
      greedy.reset();
      EXPECT_TRUE(eventually([&] { return served.server.WorkerCount() == 0; }));
    } else {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_NO_THROW(served.server.Active(false)); // cuts the blocked send
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    const auto failures = served.reports.failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("Socket Error # ", 0), 0u) << failures[0];
  }
}

// Clients that ask for a big picture and read nothing hold one copy of it between them when it is
// held whole, or shared by the requests that come while it is sent piece by piece, and none when
// the budget has no room for it (it is larger than an address's share): never a copy for each.
// Every one of them, once it reads, gets all of its bytes.
TEST_F(ReliabilityTest, StalledClientsOfOneBigPictureHoldOneCopyOfItAtMost) {
  constexpr std::int64_t kPicture = 16 << 20; // more than the socket buffers of one client hold
  // Fewer under the sanitizers, which make every byte moved many times slower.
  const int stalled = test::kUnderSanitizer ? 51 : 201;
  // What a connection may cost besides the picture (its thread's stack, its buffers: some
  // 50 KiB), with a wide margin; the sanitizers add their own state to every thread (about
  // 1.2 MiB with ThreadSanitizer) and a shadow to the picture's memory (4 copies' worth).
  const std::int64_t perConnection = test::kUnderSanitizer ? 2 << 20 : 256 << 10;
  const std::int64_t copyCost = test::kUnderSanitizer ? 6 : 3; // one copy, counted this often
  const std::string big = test::patternBytes(static_cast<std::size_t>(kPicture), 5);
  images.write("big.jpg", big);
  std::this_thread::sleep_for(TSharedPictures::kTrustedAge + 200ms); // old enough to share
  const struct Mode {
    const char* what;
    bool whole;          // read whole before it is sent
    std::int64_t memory; // what the service is given for picture bytes
    std::size_t held;    // copies held
  } modes[] = {
      // One address's share: 28 MiB, room for the picture; 14 MiB, too little.
      {"held whole", true, std::int64_t{128} << 20, 1},
      {"shared while it is sent in pieces", false, std::int64_t{128} << 20, 1},
      {"sent in pieces", false, std::int64_t{64} << 20, 0},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.what);
    test::ServedFolder served(images.path());
    served.server.PictureMemory(static_cast<std::size_t>(mode.memory));
    if (mode.whole) {
      served.handler.WholePictureLimit(kPicture);
    }
    ASSERT_EQ(served.request("PIC a.jpg\n"), small); // the service's threads are warm

    if (!test::resetPeakResident()) {
      GTEST_SKIP() << "the peak of resident memory cannot be reset here (/proc/self/clear_refs)";
    }
    const std::int64_t before = test::peakResidentBytes();
    const std::int64_t held = mode.held == 1 ? copyCost * kPicture : mode.memory;
    const std::int64_t bound = before + held + stalled * perConnection;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < stalled; ++i) {
      clients.push_back(std::make_unique<Client>(served.port()));
      clients.back()->send("PIC big.jpg\n");
      // Its worker is sending once the first byte is here.
      ASSERT_EQ(clients.back()->readUpTo(1, 30s), big.substr(0, 1)) << "client " << i;
      ASSERT_LE(test::peakResidentBytes(), bound) << "after " << i + 1 << " stalled clients";
    }
    EXPECT_EQ(served.server.Pictures().Count(), mode.held);
    std::cout << "resident memory with " << stalled << " clients stalled on one picture of "
              << (kPicture >> 20) << " MiB, " << mode.what << ": "
              << (test::peakResidentBytes() - before) / 1024 << " KiB more than before\n";

    for (int i = 0; i < stalled; ++i) {
      const auto rest = clients[static_cast<std::size_t>(i)]->readAll(30s);
      ASSERT_TRUE(rest.has_value()) << "client " << i;
      ASSERT_EQ(static_cast<std::int64_t>(rest->size()), kPicture - 1) << "client " << i;
      ASSERT_TRUE(std::equal(rest->begin(), rest->end(), big.begin() + 1)) << "client " << i;
    }
    EXPECT_TRUE(served.reports.failures().empty());
    EXPECT_TRUE(eventually([&] { return served.server.Pictures().Count() == 0; }));
    EXPECT_TRUE(eventually([&] { return served.server.PictureBudget().Held() == 0; }));
  }
}

TEST_F(ReliabilityTest, SlowClientBlocksNoOne) {
  test::ServedFolder served(images.path());
  std::atomic<bool> lineComplete{false}; // set before the slow client's last byte goes out
  std::atomic<bool> otherServed{false};
  std::string slowReply;
  std::thread slow([&] {
    Client c(served.port());
    const std::string line = "LST\r\n";
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i + 1 == line.size()) {
        // The last byte waits for the other client's reply: a server that served one client
        // after the other would give it only after this byte, which then goes out 5 s late.
        eventually([&] { return otherServed.load(); }, 5s);
        lineComplete = true;
      }
      c.send(line.substr(i, 1));
      std::this_thread::sleep_for(100ms);
    }
    slowReply = c.readAll().value_or("(no reply)");
  });
  ASSERT_TRUE(eventually([&] { return served.server.WorkerCount() == 1; }));
  EXPECT_EQ(served.request("LST\n"), "a.jpg\r\n");
  const bool slowFirst = lineComplete.load(); // before the slow client is let go on
  otherServed = true;
  EXPECT_FALSE(slowFirst) << "the other client was served only after the slow one";
  slow.join();
  EXPECT_EQ(slowReply, "a.jpg\r\n");
  EXPECT_TRUE(served.reports.failures().empty());
}

TEST_F(ReliabilityTest, SixteenMebibytesWithoutLineEndFailOnceAndCloseTheConnection) {
  test::ServedFolder served(images.path());
  Client flood(served.port());
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    const std::string piece(64 * 1024, 'A');
    for (int i = 0; i < 256 && flood.sendAll(piece); ++i) { // 16 MiB, or until refused
      sent += piece.size();
    }
  });
  EXPECT_EQ(served.request("LST\n"), "a.jpg\r\n");
  EXPECT_EQ(flood.readAll(), ""); // closed, and nothing of the flood was answered
  sender.join();
  EXPECT_LT(sent.load(), std::size_t{16} << 20) << "the server read everything";
  EXPECT_TRUE(eventually([&] { return served.server.WorkerCount() == 0; }));
  EXPECT_EQ(served.reports.failures(),
            std::vector<std::string>{std::string(kMaxLineLengthExceeded)});
}

TEST_F(ReliabilityTest, ThousandsOfClientsThatConnectAndVanish) {
  test::ServedFolder served(images.path());
  constexpr int kPerThread = 1000;
  std::atomic<int> connected{0};
  std::atomic<int> running{2};
  auto vanish = [&](bool reset) {
    for (int i = 0; i < kPerThread; ++i) {
      // Keeps the backlog short: a full one drops connection attempts for a second.  A service
      // that stops reporting the vanished clients ends the loop.
      if (!eventually([&] {
            return connected - static_cast<int>(served.reports.failures().size()) < 10;
          })) {
        break;
      }
      Client c(served.port());
      ++connected;
      if (reset) {
        c.reset();
      } else {
        c.close();
      }
    }
    --running;
  };
  std::thread orderly(vanish, false);
  std::thread rude(vanish, true);
  int servedMeanwhile = 0;
  while (running > 0) {
    EXPECT_EQ(served.request("LST\n"), "a.jpg\r\n");
    ++servedMeanwhile;
  }
  orderly.join();
  rude.join();
  EXPECT_GT(servedMeanwhile, 0);
  ASSERT_TRUE(eventually([&] { return served.reports.failures().size() == 2 * kPerThread; }, 30s))
      << served.reports.failures().size() << " failures reported";
  const std::string graceful(kConnClosedGracefully);
  const std::string reset = SocketErrorText(WSAECONNRESET);
  std::size_t gracefulCount = 0;
  std::size_t resetCount = 0;
  for (const auto& text : served.reports.failures()) {
    gracefulCount += text == graceful ? 1u : 0u;
    resetCount += text == reset ? 1u : 0u;
  }
  EXPECT_EQ(gracefulCount + resetCount, std::size_t{2 * kPerThread});
  EXPECT_GE(gracefulCount, std::size_t{kPerThread});
  EXPECT_TRUE(eventually([&] { return served.server.WorkerCount() == 0; }));
}

} // namespace
} // namespace picserver
