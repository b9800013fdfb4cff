#include "service/thread_cache.h"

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
  {
    TWorkerThreadCache cache(256 * 1024, 10s);
    ASSERT_TRUE(cache.Run(&Counter::job, &counter));
    releaser = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      counter.release = true;
    });
  }
  EXPECT_EQ(counter.runs, 1);
  releaser.join();
}

// The server's workers on cached threads: the threads take turns at listening and serving, a
// parked or listening thread is no worker, and none outlives the switch-off.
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
  std::string request(const std::string& line) {
    Client c(server.Bindings()[0].Port);
    c.send(line + "\n");
    return c.readAll().value_or("(no reply)");
  }
};

TEST_F(ServerThreadsTest, TwoThreadsTakeTurnsAtOneConnectionAfterAnother) {
  // The thread that accepts a connection serves it while the parked one listens, and then parks.
  for (const std::string line : {"one", "two", "three", "four"}) {
    EXPECT_EQ(request(line), line + "\r\n");
    ASSERT_TRUE(eventually([&] { return server.ParkedThreadCount() == 1; }));
    EXPECT_EQ(server.WorkerCount(), 0u);
  }
  MutexLock lock(mutex);
  ASSERT_EQ(threadIds.size(), 4u);
  EXPECT_NE(threadIds[0], threadIds[1]);
  EXPECT_EQ(threadIds[0], threadIds[2]);
  EXPECT_EQ(threadIds[1], threadIds[3]);
}

TEST_F(ServerThreadsTest, SilentClientsEachGetAThreadAtOnceEvenWithThreadsParked) {
  EXPECT_EQ(request("warm"), "warm\r\n");
  ASSERT_TRUE(eventually([&] { return server.ParkedThreadCount() == 1; }));
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(std::make_unique<Client>(server.Bindings()[0].Port));
  }
  EXPECT_TRUE(eventually([&] { return server.WorkerCount() == 5; }));
  EXPECT_EQ(server.ParkedThreadCount(), 0u);
  EXPECT_EQ(request("still served"), "still served\r\n");
}

TEST_F(ServerThreadsTest, SwitchOffEndsParkedThreads) {
  Client a(server.Bindings()[0].Port), b(server.Bindings()[0].Port);
  ASSERT_TRUE(eventually([&] { return server.WorkerCount() == 2; }));
  a.send("a\n");
  b.send("b\n");
  a.readAll();
  b.readAll();
  ASSERT_TRUE(eventually([&] { return server.ParkedThreadCount() == 2; }));
  server.Active(false);
  EXPECT_EQ(server.ParkedThreadCount(), 0u);
  server.Active(true); // serves again, on new threads
  EXPECT_EQ(request("again"), "again\r\n");
}

TEST_F(ServerThreadsTest, ParkedThreadsEndAfterTheIdleWhile) {
  server.ThreadIdleTime(100ms);
  EXPECT_EQ(request("one"), "one\r\n");
  EXPECT_TRUE(eventually([&] { return server.ParkedThreadCount() == 0; }, 5s));
  EXPECT_EQ(request("two"), "two\r\n");
}

} // namespace
} // namespace picserver
