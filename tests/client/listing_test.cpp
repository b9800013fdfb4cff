// picclient and the server's list: names with commas against the picture service itself, the one
// listing that cannot be told, and lists whose end is no picture's name from a scripted server.
#include "fake_server.h"
#include "run_client.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace picclient::test {
namespace {

namespace fs = std::filesystem;
using picserver::Socket;
using picserver::test::ServedFolder;
using picserver::test::TempDir;

constexpr int kOk = 0, kMissing = 3;

// Names on disk (UTF-8) with commas everywhere a name can hold one, each with bytes of its own.
// "Brno, Špilberk.jpg" goes on the wire in Windows-1250, "日,本.jpg" as its raw bytes.
struct CommaNames {
  struct Picture {
    std::string name;
    std::string bytes;
  };
  std::vector<Picture> pictures{
      {"Brno, \xC5\xA0pilberk.jpg", picserver::test::patternBytes(70'000, 1)},
      {",first.jpg", picserver::test::patternBytes(1'500'000, 2)}, // sent piece by piece
      {"last,.JPG", picserver::test::patternBytes(10, 3)},
      {"a,,,b.Jpg", picserver::test::patternBytes(20'000, 4)},
      {",.jpg", "tiny"},
      {"\xE6\x97\xA5,\xE6\x9C\xAC.jpg", picserver::test::patternBytes(5'000, 5)},
      {"plain.jpg", picserver::test::patternBytes(3'000, 6)},
  };
  std::vector<std::string> sortedNames() const {
    std::vector<std::string> names;
    for (const auto& p : pictures) {
      names.push_back(p.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

class CommaNamesTest : public ::testing::Test {
protected:
  CommaNamesTest() {
    for (const auto& p : names_.pictures) {
      images_.write(p.name, p.bytes);
    }
  }
  Result run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", std::to_string(served_.port())});
    return RunClient(args, work_.path());
  }

  CommaNames names_;
  TempDir images_;
  TempDir work_;
  ServedFolder served_{images_.path()};
};

TEST_F(CommaNamesTest, ListGetAndMirrorTakeNamesWithCommas) {
  const Result list = run({"list"});
  EXPECT_EQ(list.exitCode, kOk);
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(SortedLines(list.out), names_.sortedNames());

  for (const auto& p : names_.pictures) {
    SCOPED_TRACE(p.name);
    const Result get = run({"get", p.name, "-o", "got.jpg"});
    EXPECT_EQ(get.exitCode, kOk) << get.err;
    EXPECT_TRUE(readFile(work_.path() / "got.jpg") == p.bytes);
    fs::remove(work_.path() / "got.jpg");
  }

  const Result mirror = run({"mirror", "copy"});
  EXPECT_EQ(mirror.exitCode, kOk);
  EXPECT_EQ(mirror.err, "");
  EXPECT_EQ(entries(work_.path() / "copy"), names_.sortedNames());
  for (const auto& p : names_.pictures) {
    EXPECT_TRUE(readFile(work_.path() / "copy" / p.name) == p.bytes) << p.name;
  }
}

// A name in which ".jpg," occurs lists as two names, which the service does not have: mirror
// tells each as missing.  The whole name given to get still finds the picture.
TEST(CommaNamesAmbiguous, ANameHoldingDotJpgCommaReadsAsTwo) {
  TempDir images;
  images.write("x.jpg,y.JPG", "one picture");
  TempDir work;
  ServedFolder served(images.path());
  const std::vector<std::string> port = {"--port", std::to_string(served.port())};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), port.begin(), port.end());
    return RunClient(args, work.path());
  };

  const Result list = run({"list"});
  EXPECT_EQ(list.exitCode, kOk);
  EXPECT_EQ(list.out, "x.jpg\ny.JPG\n");

  const Result mirror = run({"mirror", "copy"});
  EXPECT_EQ(mirror.exitCode, kMissing);
  EXPECT_NE(mirror.err.find("no such picture: \"x.jpg\""), std::string::npos) << mirror.err;
  EXPECT_NE(mirror.err.find("no such picture: \"y.JPG\""), std::string::npos) << mirror.err;
  EXPECT_EQ(entries(work.path() / "copy"), std::vector<std::string>{});

  const Result get = run({"get", "x.jpg,y.JPG"});
  EXPECT_EQ(get.exitCode, kOk) << get.err;
  EXPECT_EQ(readFile(work.path() / "x.jpg,y.JPG"), "one picture");
}

void sendAll(Socket& client, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = client.send(bytes.data(), bytes.size());
    if (sent <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// A server whose list is `listing` and whose every picture is "picture NAME".
class ListingServer {
public:
  explicit ListingServer(std::string listing)
      : listing_(std::move(listing)), server_([this](const std::string& line, Socket& client) {
          sendAll(client, line == "LST" ? listing_ : "picture " + line);
        }) {}
  std::uint16_t port() const { return server_.port(); }

private:
  std::string listing_;
  FakeServer server_; // last: its thread ends before the listing goes
};

// An end of the list that never ends in .jpg is no name: left out with a warning, whose length
// stays bounded however long the end, and the exit code stays as the rest of the command makes it.
TEST(ListingEnds, AnEndThatIsNoNameIsLeftOutWithAWarning) {
  const std::string kWarning = "picclient: the list ends in ";
  struct Case {
    const char* what;
    std::string listing;
    std::vector<std::string> names; // as list prints them
    std::string shown;              // the end as the warning shows it; empty: no warning
  } cases[] = {
      {"a whole list", "a.jpg,b, c.jpg\r\n", {"a.jpg", "b, c.jpg"}, ""},
      {"a cut piece", "a.jpg,b\r\n", {"a.jpg"}, "\"b\""},
      {"a comma at the end", "a.jpg,\r\n", {"a.jpg"}, "\"\""},
      {"control characters", "a.jpg,\x1B[31m\x81\x9D\r\n", {"a.jpg"}, "\"?[31m?\xC5\xA5\""},
      {"a million commas",
       std::string(1 << 20, ',') + "\r\n",
       {},
       "\"" + std::string(60, ',') + "\xE2\x80\xA6\" (1048576 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ListingServer server(c.listing);
    TempDir work;
    const std::vector<std::string> port = {"--port", std::to_string(server.port())};
    const std::string warning =
        c.shown.empty() ? ""
                        : kWarning + c.shown +
                              ", which is no picture's name (a listed name ends in .jpg); left "
                              "out\n";

    std::vector<std::string> args = port;
    args.push_back("list");
    const Result list = RunClient(args, work.path());
    EXPECT_EQ(list.exitCode, kOk);
    std::string printed;
    for (const auto& name : c.names) {
      printed += name + "\n";
    }
    EXPECT_EQ(list.out, printed);
    EXPECT_EQ(list.err, warning);

    args = port;
    args.insert(args.end(), {"mirror", "copy"});
    const Result mirror = RunClient(args, work.path());
    EXPECT_EQ(mirror.exitCode, kOk);
    EXPECT_EQ(mirror.err, warning);
    std::vector<std::string> sorted = c.names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(entries(work.path() / "copy"), sorted);
    for (const auto& name : c.names) {
      EXPECT_EQ(readFile(work.path() / "copy" / name), "picture PIC " + name);
    }
  }
}

// What the protocol cannot carry is never asked for: a listed name longer than a request line
// holds is left out of a mirror with its reason, the others are copied, and the exit code says one
// was left out.
TEST(ListingEnds, AMirrorLeavesOutANameNoRequestCanCarry) {
  const std::string tooLong = std::string(150, 'x') + ".jpg";
  ListingServer server("a.jpg," + tooLong + "\r\n");
  TempDir work;
  const Result mirror =
      RunClient({"--port", std::to_string(server.port()), "mirror", "copy"}, work.path());
  EXPECT_EQ(mirror.exitCode, 1);
  EXPECT_EQ(mirror.err, "picclient: leaving out the listed name \"" + tooLong +
                            "\": a request cannot carry it\n");
  EXPECT_EQ(entries(work.path() / "copy"), std::vector<std::string>{"a.jpg"});
}

// A server that never ends its list: picclient stops reading at its bound, exit code 1, and
// mirrors nothing.
TEST(ListingEnds, AListThatNeverEndsIsCutAtItsBound) {
  FakeServer server([](const std::string& line, Socket& client) {
    if (line != "LST") {
      return;
    }
    const std::string names = [] {
      std::string piece;
      while (piece.size() < 1 << 20) {
        piece += "picture.jpg,";
      }
      return piece;
    }();
    // Until the client goes away (a failed send), or well past its bound.
    for (std::size_t sent = 0; sent < std::size_t{256} << 20; sent += names.size()) {
      if (client.send(names.data(), names.size()) <= 0) {
        return;
      }
    }
  });
  TempDir work;
  for (const char* command : {"list", "mirror"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {"--port", std::to_string(server.port()), command};
    if (std::string(command) == "mirror") {
      args.push_back("copy");
    }
    const Result r = RunClient(args, work.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "picclient: the list from 127.0.0.1:" + std::to_string(server.port()) +
                         " is longer than picclient reads (64 MiB)\n");
  }
  EXPECT_FALSE(std::filesystem::exists(work.path() / "copy" / "picture.jpg"));
}

} // namespace
} // namespace picclient::test
