#include "service/server.h"

#include "service/errors.h"
#include "test_support.h"

#include <cerrno>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace picserver {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::eventually;
using ::testing::ThrowsMessage;

// A server on an ephemeral loopback port whose handler echoes one line and closes, or reads
// lines for ever (silent clients keep it waiting).
struct ServerTest : ::testing::Test {
  TIdTCPServer server;
  std::atomic<int> passes{0};

  void SetUp() override {
    // Port 0 lets the system pick a free port, so port() gives a usable number only after a
    // switch-on has written it back into the binding.
    server.EditBindings().push_back(TIdSocketHandle{"127.0.0.1", 0, Socket()});
    server.OnExecute([this](TIdPeerThread& thread) {
      ++passes;
      auto& conn = thread.Connection();
      const std::string line = conn.ReadLine();
      conn.WriteLine("echo " + line);
      conn.CloseConnection();
    });
  }
  // The handler captures this, and passes is destroyed before server, so the workers have to be
  // gone before the members are. A switch-off that throws, as after a worker timeout, is swallowed
  // here.
  void TearDown() override {
    try {
      server.Active(false);
    } catch (...) {
    }
  }
  std::uint16_t port() { return server.Bindings().at(0).Port; }
};

// Takes a runtime_error from the Client constructor as the refusal; an exception of another type
// escapes and fails the test.
bool connectRefused(std::uint16_t port) {
  try {
    Client c(port);
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

TEST_F(ServerTest, SwitchesOnAndServesEachClientOnItsOwnWorker) {
  server.Active(true);
  server.Active(true); // already on: nothing happens
  EXPECT_TRUE(server.Active());
  ASSERT_NE(port(), 0);
  Client a(port()), b(port());
  EXPECT_TRUE(eventually([&] { return server.WorkerCount() == 2; }));
  // Both clients are connected before either sends, and the later one speaks first: a single
  // worker would still be blocked reading from a.
  b.send("two\n");
  a.send("one\r\n");
  EXPECT_EQ(a.readAll(), "echo one\r\n");
  EXPECT_EQ(b.readAll(), "echo two\r\n");
  EXPECT_TRUE(eventually([&] { return server.WorkerCount() == 0; }));
}

TEST_F(ServerTest, SendsNoGreeting) {
  server.Active(true);
  Client c(port());
  EXPECT_EQ(c.readFor(200ms), "");
}

TEST_F(ServerTest, SwitchedOffRefusesConnectionsAndSwitchingOffAgainDoesNothing) {
  server.Active(false);
  server.Active(true);
  const auto p = port();
  server.Active(false);
  EXPECT_FALSE(server.Active());
  EXPECT_TRUE(connectRefused(p));
}

TEST_F(ServerTest, SwitchOffWithoutClientsTakesOnePassAndFreesThePort) {
  server.Active(true);
  { // a served client leaves the port with a connection in TIME_WAIT
    Client c(port());
    c.send("x\n");
    // Reading to the end waits for the server to close first, which is what leaves the TIME_WAIT
    // on the server's port.
    c.readAll();
  }
  const auto start = std::chrono::steady_clock::now();
  server.Active(false);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  server.Active(true); // the same binding, the same port
  Client c(port());
  c.send("again\n");
  EXPECT_EQ(c.readAll(), "echo again\r\n");
}

TEST_F(ServerTest, SwitchOffCutsSilentClients) {
  server.Active(true);
  Client silent(port());
  // A connect can succeed before the server has accepted it, so this waits until a worker really
  // holds the silent client.
  ASSERT_TRUE(eventually([&] { return server.WorkerCount() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  server.Active(false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(server.WorkerCount(), 0u);
  EXPECT_TRUE(silent.closedWithin(1s));
}

TEST_F(ServerTest, PortHeldByAnotherListenerFailsWithThePortInUseText) {
  test::Listener other({.backlog = 1});
  const std::uint16_t held = other.port();
  // The binding now names a fixed port. It keeps that number after the failed switch-on, so the
  // retry below needs only the other listener closed.
  server.EditBindings().at(0).Port = held;
  EXPECT_THAT([&] { server.Active(true); },
              ThrowsMessage<EIdCouldNotBindSocket>(
                  "Could not bind socket. Address and port are already in use."));
  EXPECT_FALSE(server.Active());
  other.close();
  server.Active(true);
  EXPECT_TRUE(server.Active());
  EXPECT_EQ(port(), held);
}

// The listeners refer to the bindings while switched on: changing them is refused until the
// switch-off, and what is refused leaves the running server as it was.
TEST_F(ServerTest, BindingsChangeOnlyWhileSwitchedOff) {
  server.Active(true);
  const std::uint16_t first = port();
  EXPECT_THROW(server.EditBindings(), std::logic_error);
  ASSERT_EQ(server.Bindings().size(), 1u);
  {
    Client c(first);
    c.send("on\n");
    EXPECT_EQ(c.readAll(), "echo on\r\n");
  }
  server.Active(false);
  server.EditBindings().push_back(TIdSocketHandle{"127.0.0.1", 0, Socket()});
  server.Active(true);
  ASSERT_EQ(server.Bindings().size(), 2u);
  for (const TIdSocketHandle& binding : server.Bindings()) {
    Client c(binding.Port);
    c.send("both\n");
    EXPECT_EQ(c.readAll(), "echo both\r\n") << binding.Port;
  }
}

TEST_F(ServerTest, WorkerThatOutlivesTheWaitTimesOutAndIsWaitedForAgain) {
  std::atomic<bool> entered{false}, release{false};
  server.OnExecute([&](TIdPeerThread& thread) {
    entered = true;
    while (!release) { // ignores the cut until released
      std::this_thread::sleep_for(5ms);
    }
    thread.Connection().CloseConnection();
  });
  // Shortened so that the first switch-off gives up after half a second; the second succeeds
  // because release is set before it.
  server.TerminateWaitTime(500);
  server.Active(true);
  Client c(port());
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  EXPECT_THAT([&] { server.Active(false); },
              ThrowsMessage<EIdTerminateThreadTimeout>("Terminate Thread Timeout"));
  EXPECT_TRUE(server.Active()); // still counts as on, but no longer listens
  EXPECT_TRUE(connectRefused(port()));
  release = true;
  server.Active(false);
  EXPECT_FALSE(server.Active());
}

TEST_F(ServerTest, FailureEscapingTheHandlerFollowsTheWorkerRule) {
  // A reset escapes as socket error 10054: the worker closes the connection and ends.
  // Any other failure ends the worker at once.
  std::atomic<int> calls{0};
  server.OnExecute([&](TIdPeerThread&) {
    ++calls;
    throw std::logic_error("unexpected");
  });
  server.Active(true);
  Client c(port());
  // WorkerCount is also 0 before the worker starts, so calls == 1 is needed to show that it ran,
  // and that the handler was not called again.
  EXPECT_TRUE(eventually([&] { return calls == 1 && server.WorkerCount() == 0; }));
  EXPECT_TRUE(c.closedWithin(2s));

  server.Active(false);
  // Reset only after the switch-off, when no worker can still add to it.
  calls = 0;
  server.OnExecute([&](TIdPeerThread&) {
    ++calls;
    throw EIdSocketError(WSAECONNRESET);
  });
  server.Active(true);
  Client d(port());
  EXPECT_TRUE(eventually([&] { return calls == 1 && server.WorkerCount() == 0; }));
}

TEST_F(ServerTest, HandlerReturningWithTheConnectionOpenGetsTheNextLine) {
  server.OnExecute([](TIdPeerThread& thread) {
    auto& conn = thread.Connection();
    const std::string line = conn.ReadLine();
    conn.WriteLine("got " + line);
    if (line == "bye") {
      conn.CloseConnection();
    }
  });
  server.Active(true);
  Client c(port());
  // Three lines arrive in one send but each handler call reads one, so the unread rest must
  // survive in the connection between calls.
  c.send("a\nb\nbye\n");
  EXPECT_EQ(c.readAll(), "got a\r\ngot b\r\ngot bye\r\n");
}

// What the server tells OnRefused, in order, as "COUNT, the last from ADDRESS" (the address in
// hex).  Thread safe.
class RefusedReports {
public:
  void Add(const TRefusedConnections::Summary& s) {
    std::ostringstream text;
    text << s.count << ", the last from " << std::hex << s.lastPeer;
    MutexLock lock(mutex_);
    reports_.push_back(text.str());
  }
  std::vector<std::string> Get() {
    MutexLock lock(mutex_);
    return reports_;
  }

private:
  Mutex mutex_; // guards reports_
  std::vector<std::string> reports_ GUARDED_BY(mutex_);
};

// A connection from an address the filter refuses is reset by the thread that accepted it: no
// byte is read or sent, the handler never runs for it, and it gets no worker and no thread of its
// own; the allowed client that follows is served as before.  The first refusal is reported at
// once, the others (within the minute) at the switch-off.
TEST_F(ServerTest, AcceptFilterResetsRefusedAddressesWithoutAWorkerOrAThread) {
  constexpr std::uint32_t kAllowed = 0x7F000001; // 127.0.0.1
  constexpr int kRefusals = 100;
  using Summary = TRefusedConnections::Summary;
  RefusedReports reports;
  server.AcceptFilter([](std::uint32_t peer) { return peer == kAllowed; });
  server.OnRefused([&reports](const Summary& s) { reports.Add(s); });
  server.Active(true);
  EXPECT_THROW(server.AcceptFilter({}), std::logic_error);
  {
    Client c(port());
    c.send("first\n");
    EXPECT_EQ(c.readAll(), "echo first\r\n");
  }
  ASSERT_TRUE(eventually([&] { return server.WorkerCount() == 0; }));
  const std::size_t threads = server.ThreadCount();

  for (int i = 0; i < kRefusals; ++i) {
    SCOPED_TRACE(i);
    Client c;
    ASSERT_TRUE(c.bindSource("127.0.0.2"));
    if (!c.connect(port())) {
      // The reset can come before the client's connect has returned.
      EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
      continue;
    }
    // A send that fails has met the reset (and taken its report: the read then ends plainly).
    const bool sent = c.sendAll("LST\n");
    const Client::Reply reply = c.readToEnding();
    EXPECT_EQ(reply.bytes, "");
    EXPECT_TRUE(!sent || reply.ending == Client::Ending::Reset)
        << ::testing::PrintToString(reply.ending);
    EXPECT_EQ(server.WorkerCount(), 0u);
  }
  EXPECT_LE(server.ThreadCount(), threads);
  EXPECT_TRUE(eventually([&] { return !reports.Get().empty(); }));
  EXPECT_EQ(reports.Get(), std::vector<std::string>{"1, the last from 7f000002"});

  {
    Client c(port());
    c.send("after\n");
    EXPECT_EQ(c.readAll(), "echo after\r\n");
  }
  EXPECT_EQ(passes, 2); // the allowed clients' only
  server.Active(false);
  EXPECT_EQ(reports.Get(),
            (std::vector<std::string>{"1, the last from 7f000002", "99, the last from 7f000002"}));

  // Without a filter every address is served again.
  server.AcceptFilter({});
  server.Active(true);
  Client c;
  ASSERT_TRUE(c.bindSource("127.0.0.2"));
  ASSERT_TRUE(c.connect(port()));
  c.send("back\n");
  EXPECT_EQ(c.readAll(), "echo back\r\n");
}

TEST(ServerDestruction, SwitchesOffAndCutsClients) {
  // Declared outside the block so that the client outlives the server, whose destructor alone has
  // to cut it.
  std::optional<Client> client;
  {
    TIdTCPServer server;
    server.EditBindings().push_back(TIdSocketHandle{"127.0.0.1", 0, Socket()});
    server.OnExecute([](TIdPeerThread& thread) { thread.Connection().ReadLine(); });
    server.Active(true);
    client.emplace(server.Bindings()[0].Port);
    ASSERT_TRUE(eventually([&] { return server.WorkerCount() == 1; }));
  }
  EXPECT_TRUE(client->closedWithin(1s));
}

} // namespace
} // namespace picserver
