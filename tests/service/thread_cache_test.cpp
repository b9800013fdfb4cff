#include "service/thread_cache.h"

#include "process_probe.h"
#include "service/server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace picserver {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::eventually;

struct Counter {
  std::atomic<int> runs{0};
  std::atomic<bool> release{true};
  static void job(void* arg) noexcept {
    auto* self = static_cast<Counter*>(arg);
    while (!self->release) {
      std::this_thread::sleep_for(1ms);
    }
    ++self->runs;
  }
};

TEST(ThreadCache, MakesAThreadForEveryJobThatFindsNoneParkedAndParksFinishedOnes) {
  Counter counter;
  counter.release = false;
  TWorkerThreadCache cache(256 * 1024, 10s);
  for (int i = 0; i < 20; ++i) { // all at once: no job waits for another
    ASSERT_TRUE(cache.Run(&Counter::job, &counter));
  }
  EXPECT_EQ(cache.ThreadCount(), 20u);
  EXPECT_EQ(cache.ParkedCount(), 0u);
  counter.release = true;
  EXPECT_TRUE(eventually([&] { return cache.ParkedCount() == 20; }));
  EXPECT_EQ(counter.runs, 20);
  ASSERT_TRUE(cache.Run(&Counter::job, &counter)); // on a parked thread
  EXPECT_TRUE(eventually([&] { return counter.runs == 21 && cache.ParkedCount() == 20; }));
  EXPECT_EQ(cache.ThreadCount(), 20u);
}

TEST(ThreadCache, ParkedThreadsEndAfterTheIdleWhileAndAtEndParked) {
  Counter counter;
  TWorkerThreadCache cache(256 * 1024, 100ms);
  ASSERT_TRUE(cache.Run(&Counter::job, &counter));
  EXPECT_TRUE(eventually([&] { return cache.ThreadCount() == 0; }, 5s));

  cache.IdleTime(10s);
  ASSERT_TRUE(cache.Run(&Counter::job, &counter));
  ASSERT_TRUE(eventually([&] { return cache.ParkedCount() == 1; }));
  cache.EndParked(5s);
  EXPECT_EQ(cache.ThreadCount(), 0u);
  EXPECT_EQ(counter.runs, 2);
}

TEST(ThreadCache, DestructionWaitsForARunningJob) {
  Counter counter;
  counter.release = false;
  std::thread releaser;
  const pid_t destroying = test::threadId();
  {
    TWorkerThreadCache cache(256 * 1024, 10s);
    ASSERT_TRUE(cache.Run(&Counter::job, &counter));
    releaser = std::thread([&] {
      eventually([&] { return test::asleep(destroying); }); // the destructor waits
      counter.release = true;
    });
  }
  EXPECT_EQ(counter.runs, 1);
  releaser.join();
}

// The server's workers on cached threads: threads wait at the listening socket themselves, serve
// what they accept and wait again; a waiting or parked thread is no worker, no more than a few
// wait at once, and none outlives the switch-off.
struct ServerThreadsTest : ::testing::Test {
  TIdTCPServer server;
  Mutex mutex; // guards threadIds
  std::vector<std::thread::id> threadIds GUARDED_BY(mutex);

  void SetUp() override {
    server.EditBindings().push_back(TIdSocketHandle{"127.0.0.1", 0, Socket()});
    server.OnExecute([this](TIdPeerThread& thread) {
      {
        MutexLock lock(mutex);
        threadIds.push_back(std::this_thread::get_id());
      }
      auto& conn = thread.Connection();
      conn.WriteLine(conn.ReadLine());
      conn.CloseConnection();
    });
    server.Active(true);
  }
  void TearDown() override { server.Active(false); } // before the handler's members go
  std::uint16_t port() { return server.Bindings()[0].Port; }
  std::string request(const std::string& line) {
    Client c(port());
    c.send(line + "\n");
    return c.readAll().value_or("(no reply)");
  }
};

TEST_F(ServerThreadsTest, OneClientAfterAnotherIsServedByTheSameTwoThreads) {
  // The first connection finds one thread waiting, which sends another one to wait before it
  // serves; from then on a thread that is done waits again, and no thread is made or woken.
  ASSERT_TRUE(eventually([&] { return server.WaitingThreadCount() == 1; }));
  for (const std::string line : {"one", "two", "three", "four", "five", "six"}) {
    EXPECT_EQ(request(line), line + "\r\n");
    ASSERT_TRUE(eventually([&] { return server.WaitingThreadCount() == 2; }));
    EXPECT_EQ(server.WorkerCount(), 0u);
    EXPECT_EQ(server.ThreadCount(), 2u);
  }
  MutexLock lock(mutex);
  const std::set<std::thread::id> distinct(threadIds.begin(), threadIds.end());
  EXPECT_EQ(distinct.size(), 2u);
}

TEST_F(ServerThreadsTest, SilentClientsEachGetAThreadAtOnce) {
  EXPECT_EQ(request("warm"), "warm\r\n");
  ASSERT_TRUE(eventually([&] { return server.WaitingThreadCount() == 2; }));
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(std::make_unique<Client>(port()));
  }
  EXPECT_TRUE(eventually([&] { return server.WorkerCount() == 5; }));
  EXPECT_EQ(request("still served"), "still served\r\n");
}

// After a crowd, a few threads wait and the rest park; idle, the waiting ones leave the waiting
// to one of them, and parked threads end after the idle while.
TEST_F(ServerThreadsTest, AfterACrowdFewThreadsWaitAndIdleOnesEnd) {
  server.ThreadIdleTime(100ms);
  constexpr int kCrowd = 20;
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(std::make_unique<Client>(port()));
  }
  ASSERT_TRUE(eventually([&] { return server.WorkerCount() == kCrowd; }));
  for (auto& c : crowd) {
    c->send("x\n");
  }
  for (auto& c : crowd) {
    EXPECT_EQ(c->readAll(), "x\r\n");
  }
  ASSERT_TRUE(eventually([&] { return server.WorkerCount() == 0; }));
  EXPECT_LE(server.WaitingThreadCount(), static_cast<std::size_t>(TIdTCPServer::kWaitingThreads));
  EXPECT_TRUE(eventually([&] { return server.ThreadCount() == 1; }, 20s));
  EXPECT_EQ(server.WaitingThreadCount(), 1u);
  EXPECT_EQ(request("still served"), "still served\r\n");
}

TEST_F(ServerThreadsTest, SwitchOffEndsEveryThread) {
  Client a(port()), b(port());
  ASSERT_TRUE(eventually([&] { return server.WorkerCount() == 2; }));
  a.send("a\n");
  b.send("b\n");
  a.readAll();
  b.readAll();
  server.Active(false);
  EXPECT_EQ(server.ThreadCount(), 0u);
  EXPECT_EQ(server.WaitingThreadCount(), 0u);
  server.Active(true); // serves again, on new threads
  EXPECT_EQ(request("again"), "again\r\n");
}

} // namespace
} // namespace picserver
