// picserverd as a user runs it: copied into a folder of its own with its own Images beside it.
#include "base/windows1250.h"
#include "child.h"
#include "service/run_service.h"
#include "test_support.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

namespace picserver {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::Client;
using test::TempDir;

constexpr std::uint16_t kPort = 5050;

bool listening() {
  try {
    Client probe(kPort);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

struct HeadlessTest : ::testing::Test {
  TempDir dir;
  std::filesystem::path program = dir.path() / "picserverd";
  void SetUp() override {
    ASSERT_FALSE(listening()) << "port 5050 is taken: these tests need it";
    std::filesystem::copy_file(PICSERVERD_PATH, program);
    dir.write("Images/a.jpg", "picture a");
  }
};

TEST_F(HeadlessTest, WithoutOptionsServesTheFolderBesideItOnEveryInterfaceAndStopsOnSignal) {
  Child server(program, dir.path() / "out");
  ASSERT_TRUE(test::eventually(listening, 10s));
  EXPECT_EQ(test::listeningAddresses(kPort), std::vector<std::string>{"0.0.0.0"});

  Client list(kPort);
  list.send("LST\n");
  EXPECT_EQ(list.readAll(), "a.jpg\r\n");
  Client pic(kPort);
  pic.send("pic a.jpg\r\n");
  EXPECT_EQ(pic.readAll(), "picture a");
  EXPECT_TRUE(test::eventually([&] { return !server.out().empty(); }));
  EXPECT_EQ(server.out(), (dir.path() / "Images/A.JPG").string() + "\n");

  // A stop signal takes no more connections, lets a request under way be answered and cuts a
  // silent connection once the finishing wait is over.
  Client silent(kPort);
  Client late(kPort);
  // Both are under way before the signal: taken from the accept queue.
  EXPECT_TRUE(test::eventually([] { return test::notYetAccepted(kPort) == 0; }));
  const auto signalled = std::chrono::steady_clock::now();
  server.signal(SIGTERM);
  EXPECT_TRUE(test::eventually([] { return !listening(); }, 2s));
  late.send("PIC a.jpg\n");
  EXPECT_EQ(late.readAll(), "picture a");
  EXPECT_EQ(server.wait(10s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, kFinishWait - 100ms);
  EXPECT_TRUE(silent.closedWithin(1s));
  // The silent client's read was cut: its failure text, then LF, follows those of the probes that
  // connected without a request.
  const std::string err = server.err();
  EXPECT_TRUE(err.ends_with("Disconnected.\n") || err.ends_with("Connection Closed Gracefully.\n"))
      << err;
  EXPECT_FALSE(listening());
}

TEST_F(HeadlessTest, SecondStopSignalEndsTheFinishingWait) {
  Child server(program, dir.path() / "out");
  ASSERT_TRUE(test::eventually(listening, 10s));
  Client silent(kPort);
  // Under way before the signal: taken from the accept queue.
  EXPECT_TRUE(test::eventually([] { return test::notYetAccepted(kPort) == 0; }));
  server.signal(SIGTERM);
  EXPECT_TRUE(test::eventually([] { return !listening(); }, 2s));
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(kFinishWait - 1s), 0);
  EXPECT_TRUE(silent.closedWithin(1s));
}

TEST_F(HeadlessTest, ReportLinesAreUtf8InANonAsciiFolder) {
  const std::filesystem::path home = dir.path() / "je\xC5\xA1t\xC4\x9B jedna slo\xC5\xBEka";
  std::filesystem::create_directories(home / "out");
  std::filesystem::copy_file(PICSERVERD_PATH, home / "picserverd");
  dir.write(home.filename().string() +
                "/Images/\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88.jpg",
            "czech");
  dir.write(home.filename().string() + "/Images/\xE6\x97\xA5\xE6\x9C\xAC.jpg", "japanese");
  std::filesystem::create_symlink(dir.path() / "gone", home / "Images/\xC4\x8D.jpg");
  Child server(home / "picserverd", home / "out");
  ASSERT_TRUE(test::eventually(listening, 10s));

  for (const std::string name : {"\x9Elu\x9Dou\xE8k\xFD k\xF9\xF2.jpg", // Windows-1250
                                 "\xE6\x97\xA5\xE6\x9C\xAC.jpg"}) {     // raw: no 1250 form
    Client pic(kPort);
    pic.send("PIC " + name + "\n");
    EXPECT_TRUE(pic.readAll().has_value());
  }
  Client failing(kPort);
  failing.send("PIC \xE8.jpg\n");
  EXPECT_TRUE(test::eventually([&] { return server.err().find("Cannot") != std::string::npos; }));
  failing.close(); // nothing left under way: the stop need not wait for it
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(10s), 0);

  const std::string images = (home / "Images/").string();
  EXPECT_EQ(server.out(), images + "\xC5\xBELU\xC5\xA5OU\xC4\x8DK\xC3\xBD K\xC5\xAF\xC5\x88.JPG\n" +
                              images + "\xE6\x97\xA5\xE6\x9C\xAC.JPG\n" + images +
                              "\xC4\x8D.JPG\n");
  EXPECT_TRUE(server.err().find("Cannot open file \"" + images +
                                "\xC4\x8D.JPG\". No such file or directory\n") != std::string::npos)
      << server.err();
  EXPECT_TRUE(utf8::IsValid(server.out()));
  EXPECT_TRUE(utf8::IsValid(server.err()));
}

TEST_F(HeadlessTest, PortInUseEndsWithTheFailureTextAndCode1) {
  Child first(program, dir.path() / "first");
  ASSERT_TRUE(test::eventually(listening, 10s));
  Child second(program, dir.path() / "second");
  EXPECT_EQ(second.wait(10s), 1);
  EXPECT_EQ(second.err(), "Could not bind socket. Address and port are already in use.\n");
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(10s), 0);
}

} // namespace
} // namespace picserver
