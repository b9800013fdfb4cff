#include "service/request_handler.h"

#include "base/unique_fd.h"
#include "process_probe.h"
#include "service/errors.h"
#include "service/image_folder.h"
#include "test_support.h"

#include <algorithm>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace picserver {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::ServedFolder;
using test::TempDir;
using Report = test::RecordingReporter::Report;

const std::string kMissing = "Sobor neexistuje!!\r\n";
const std::string kUnknown = "nezn\xE1m\xFD p\xF8\xED"
                             "kaz!!\r\n";

std::set<std::string> splitListing(std::string reply) {
  EXPECT_TRUE(reply.size() >= 2 && reply.substr(reply.size() - 2) == "\r\n") << reply;
  reply.resize(reply.size() - 2);
  std::set<std::string> names;
  std::size_t start = 0;
  while (!reply.empty()) {
    const std::size_t comma = reply.find(',', start);
    names.insert(reply.substr(start, comma - start));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return names;
}

// A pictures folder with one of each kind of entry, and a decoy beside it.
struct HandlerTest : ::testing::Test {
  TempDir root;
  std::filesystem::path images = root.path() / "Images";
  std::string longName = std::string(97, 'n') + ".jpg"; // 101 bytes

  HandlerTest() {
    root.write("x.jpg", "outside the folder");
    root.write("Images/a.jpg", "AAA");
    root.write("Images/b.JPG", "BB");
    root.write("Images/X.Jpg", "mixed case");
    root.write("Images/notes.txt", "notes");
    root.write("Images/photo.jpeg", "jpeg");
    root.write("Images/empty.jpg", "");
    root.write("Images/old.jpg/inside.jpg", "in a folder");
    root.write("Images/SUB/x.jpg", "below");
    root.write("Images/" + longName, "long");
    root.write("Images/" + std::string(96, 'h') + ".txt", "hundred"); // exactly 100 bytes
  }
};

TEST_F(HandlerTest, AnswersEachRequestLineWithItsReply) {
  ServedFolder served(images);
  const std::string listing = served.request("LST\n");
  EXPECT_EQ(splitListing(listing),
            (std::set<std::string>{"a.jpg", "b.JPG", "X.Jpg", "empty.jpg", "old.jpg", longName}));
  struct {
    std::string line;
    std::string reply;
  } cases[] = {
      {"LST\r\n", listing},
      {"lst\n", listing},
      {"Lst\n", listing},
      {"LSTX\n", listing},
      {"LST all\n", listing},
      {"\n", kUnknown},
      {"LS\n", kUnknown},
      {" LST\n", kUnknown},
      {"GET\n", kUnknown},
      {"PIC a.jpg\n", "AAA"},
      {"pic A.JPG\r\n", "AAA"},
      {"PICXa.jpg\n", "AAA"},
      {"PIC x.jpg\n", "mixed case"},
      {"PIC b.jpg\n", "BB"},
      {"PIC notes.txt\n", "notes"},
      {"PIC photo.jpeg\n", "jpeg"},
      {"PIC empty.jpg\n", ""},
      {"PIC " + std::string(96, 'h') + ".txt\n", "hundred"},
      {"PIC a.jpg trailing bytes past the hundredth are ignored" + std::string(60, ' ') + "\n",
       kMissing},
      {"PIC " + longName + "\n", kMissing},
      {"PIC OLD.JPG\n", kMissing},
      {"PIC\n", kMissing},
      {"PIC \n", kMissing},
      {"PIC  a.jpg\n", kMissing},
      {"PIC ../x.jpg\n", kMissing},
      {"PIC ..\\x.jpg\n", kMissing},
      {"PIC C:\\x.jpg\n", kMissing},
      {"PIC SUB\\x.jpg\n", kMissing},
      {"PIC SUB/x.jpg\n", kMissing},
      {"PIC ..\n", kMissing},
      {"PIC .\n", kMissing},
      {"PIC *.JPG\n", kMissing},
      {"PIC ?.JPG\n", kMissing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(served.request(c.line), c.reply) << c.line;
  }
  EXPECT_TRUE(served.reports.failures().empty());
}

TEST_F(HandlerTest, ShowsThePathWithTheUpperCasedName) {
  ServedFolder served(images);
  EXPECT_EQ(served.request("PIC x.jpg\n"), "mixed case");
  EXPECT_EQ(served.reports.reports(), (std::vector<Report>{{false, images.string() + "/X.JPG"}}));
}

TEST(HandlerListing, EmptyOrMissingFolderGivesTheEmptyLine) {
  TempDir root;
  root.write("Images/readme.txt", "");
  ServedFolder withoutPictures(root.path() / "Images");
  EXPECT_EQ(withoutPictures.request("LST\n"), "\r\n");
  ServedFolder missing(root.path() / "nothing-here");
  EXPECT_EQ(missing.request("LST\n"), "\r\n");
  EXPECT_EQ(missing.request("PIC a.jpg\n"), kMissing);

  root.write("Images/a.jpg", "a");
  EXPECT_EQ(withoutPictures.request("LST\n"), "a.jpg\r\n");
}

TEST(HandlerPictures, ArriveExactToTheByte) {
  TempDir root;
  const std::size_t sizes[] = {1,     32767,         32768,   32769,
                               65536, 3 * 32768 + 1, 1 << 20, (3 << 20) + 5};
  for (std::size_t size : sizes) {
    root.write("Images/p" + std::to_string(size) + ".jpg",
               test::patternBytes(size, static_cast<unsigned>(size)));
  }
  ServedFolder served(root.path() / "Images");
  for (std::size_t size : sizes) {
    const std::string got = served.request("PIC p" + std::to_string(size) + ".jpg\n");
    EXPECT_TRUE(got == test::patternBytes(size, static_cast<unsigned>(size))) << size;
  }
}

TEST(HandlerNames, ListedNamesFindTheirPicturesInTheirWireForm) {
  TempDir root;
  const std::string czech = "\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88.jpg"; // UTF-8
  const std::string czechWire = "\x9Elu\x9Dou\xE8k\xFD k\xF9\xF2.jpg";                     // 1250
  const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC.jpg"; // no 1250 bytes: sent raw
  const std::string comma = "a,b.jpg";
  root.write("Images/" + czech, "czech");
  root.write("Images/" + japanese, "japanese");
  root.write("Images/" + comma, "comma");
  ServedFolder served(root.path() / "Images");

  EXPECT_EQ(splitListing(served.request("LST\n")),
            (std::set<std::string>{czechWire, japanese, "a", "b.jpg"}));
  EXPECT_EQ(served.request("PIC " + czechWire + "\n"), "czech");
  EXPECT_EQ(served.request("pic " + czechWire + "\n"), "czech"); // only ASCII is upper-cased
  EXPECT_EQ(served.request("PIC " + japanese + "\n"), "japanese");
  EXPECT_EQ(served.request("PIC " + comma + "\n"), "comma");
  EXPECT_EQ(served.request("PIC " + czech + "\n"), kMissing); // UTF-8 is not the wire form
}

TEST(HandlerNames, ReportsAreUtf8WhateverFormTheNameCameIn) {
  TempDir root;
  const std::string folder = "je\xC5\xA1t\xC4\x9B slo\xC5\xBEka/Images"; // UTF-8 on disk
  const std::string czech = "\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88.jpg";
  const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC.jpg";
  root.write(folder + "/" + czech, "czech");
  root.write(folder + "/" + japanese, "japanese");
  std::filesystem::create_symlink(root.path() / "gone",
                                  root.path() / folder / ("\xC4\x8D" + japanese));
  const std::string images = (root.path() / folder).string();
  ServedFolder served(images);

  EXPECT_EQ(served.request("PIC \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2.jpg\n"), "czech"); // 1250
  EXPECT_EQ(served.request("PIC " + japanese + "\n"), "japanese");                 // raw
  Client client(served.port());
  client.send("PIC \xC4\x8D" + japanese + "\n"); // raw: one of its letters has no 1250 byte
  ASSERT_TRUE(served.reports.waitFor(4));

  // The name's ASCII letters are upper-cased, the others kept, all of it in UTF-8.
  const std::string czechShown =
      images + "/\xC5\xBELU\xC5\xA5OU\xC4\x8DK\xC3\xBD K\xC5\xAF\xC5\x88.JPG";
  const std::string mixedShown = images + "/\xC4\x8D\xE6\x97\xA5\xE6\x9C\xAC.JPG";
  EXPECT_EQ(served.reports.reports(),
            (std::vector<Report>{
                {false, czechShown},
                {false, images + "/\xE6\x97\xA5\xE6\x9C\xAC.JPG"},
                {false, mixedShown},
                {true, "Cannot open file \"" + mixedShown + "\". No such file or directory"}}));
}

TEST(HandlerNames, SpellingsThatDifferOnlyInCaseHaveAFixedWinner) {
  TempDir root;
  for (const char* name : {"pHoto.jpg", "Photo.jpg", "photo.jpg", "PHOTO.JPG"}) {
    root.write(std::string("Images/") + name, name);
  }
  ServedFolder served(root.path() / "Images");
  for (const char* winner : {"PHOTO.JPG", "photo.jpg", "Photo.jpg", "pHoto.jpg"}) {
    EXPECT_EQ(served.request("PIC photo.JPG\n"), winner);
    std::filesystem::remove(root.path() / "Images" / winner);
  }
  EXPECT_EQ(served.request("PIC photo.jpg\n"), kMissing);
  EXPECT_EQ(served.request(std::string("PIC photo.jpg\0x\n", 17)), kMissing);
}

TEST(HandlerEntries, LinksAreFollowedAndSpecialFilesSendOnlyWhatTheyHold) {
  TempDir root;
  root.write("outside.bin", "linked file");
  root.write("folder/inner.jpg", "inner");
  std::filesystem::create_directories(root.path() / "Images");
  std::filesystem::create_symlink(root.path() / "outside.bin", root.path() / "Images/link.jpg");
  std::filesystem::create_symlink(root.path() / "folder", root.path() / "Images/dir.jpg");
  ASSERT_EQ(::mkfifo((root.path() / "Images/pipe.jpg").c_str(), 0600), 0);
  ServedFolder served(root.path() / "Images");

  EXPECT_EQ(served.request("PIC link.jpg\n"), "linked file");
  EXPECT_EQ(served.request("PIC dir.jpg\n"), kMissing);
  EXPECT_EQ(served.request("PIC pipe.jpg\n"), ""); // never waits for a writer

  // A link that leads nowhere is an entry: it is found, and its open fails.
  std::filesystem::create_symlink(root.path() / "gone", root.path() / "Images/gone.jpg");
  const std::size_t before = served.reports.reports().size();
  Client client(served.port());
  client.send("PIC gone.jpg\n");
  ASSERT_TRUE(served.reports.waitFor(before + 2));
  const std::string path = (root.path() / "Images/GONE.JPG").string();
  EXPECT_EQ(served.reports.failures().back(),
            "Cannot open file \"" + path + "\". No such file or directory");
}

TEST(HandlerOpen, FailedOpenLeavesTheConnectionForAnotherLine) {
  TempDir root;
  root.write("Images/a.jpg", "AAA");
  std::filesystem::create_symlink(root.path() / "gone", root.path() / "Images/gone.jpg");
  ServedFolder served(root.path() / "Images");
  const std::string path = (root.path() / "Images/GONE.JPG").string();
  Client client(served.port());
  client.send("PIC gone.jpg\n");
  ASSERT_TRUE(served.reports.waitFor(2));
  EXPECT_EQ(
      served.reports.reports(),
      (std::vector<Report>{
          {false, path}, {true, "Cannot open file \"" + path + "\". No such file or directory"}}));
  EXPECT_EQ(client.readFor(100ms), "");
  client.send("PIC a.jpg\n"); // the same connection answers the next line
  EXPECT_EQ(client.readAll(), "AAA");
}

TEST(HandlerOpen, ManyClientsGetOnePictureWhileAnotherStopsReadingIt) {
  TempDir root;
  const std::string big = test::patternBytes(16 << 20); // more than the socket buffers hold
  root.write("Images/big.jpg", big);
  ServedFolder served(root.path() / "Images");
  Client stalled(served.port());
  stalled.send("PIC big.jpg\n");
  const std::string firstByte = stalled.readUpTo(1);
  ASSERT_EQ(firstByte.size(), 1u); // its worker is sending, and blocks

  // Meanwhile several clients ask for the same picture at the same moment.
  constexpr int kClients = 6;
  std::vector<std::optional<std::string>> got(kClients);
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        Client client(served.port());
        client.send("PIC big.jpg\n");
        got[static_cast<std::size_t>(i)] = client.readAll(30s);
      });
    }
    for (auto& t : clients) {
      t.join();
    }
  }
  for (const auto& reply : got) {
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(*reply == big) << reply->size();
  }
  EXPECT_TRUE(served.reports.failures().empty());

  const auto rest = stalled.readAll(30s);
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(firstByte + *rest == big);
}

// Bytes shared between the senders of a picture are never other bytes than a fresh read gives:
// not after a copy with the same size and time stamps is renamed over the picture (as rsync
// --times does), nor after it is rewritten in place with its time stamps put back, while a client
// that stopped reading still holds the bytes of before.  (The pictures are held whole here, more
// than the socket buffers take, with room for three of them from one address.)
TEST(HandlerPictures, SharedBytesAreNeverStale) {
  TempDir root;
  const std::filesystem::path images = root.path() / "Images";
  const std::size_t size = 16 << 20; // more than the socket buffers hold
  const std::string first = test::patternBytes(size, 1);
  const std::string second = test::patternBytes(size, 2);
  const std::string third = test::patternBytes(size, 3);
  root.write("Images/big.jpg", first);
  root.write("Images/.incoming", second);
  struct stat st {};
  ASSERT_EQ(::stat((images / "big.jpg").c_str(), &st), 0);
  const timespec sameTimes[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (images / ".incoming").c_str(), sameTimes, 0), 0);
  // Old enough for their bytes to be shared.
  std::this_thread::sleep_for(TSharedPictures::kTrustedAge + 200ms);

  ServedFolder served(images);
  served.handler.WholePictureLimit(size);
  served.server.PictureMemory(256 << 20);
  Client holdsFirst(served.port());
  holdsFirst.send("PIC big.jpg\n");
  ASSERT_EQ(holdsFirst.readUpTo(1), first.substr(0, 1));
  EXPECT_TRUE(served.request("PIC big.jpg\n") == first);
  EXPECT_EQ(served.server.Pictures().Count(), 1u); // sent from the same bytes

  std::filesystem::rename(images / ".incoming", images / "big.jpg");
  EXPECT_TRUE(served.request("PIC big.jpg\n") == second);

  Client holdsSecond(served.port());
  holdsSecond.send("PIC big.jpg\n");
  ASSERT_EQ(holdsSecond.readUpTo(1), second.substr(0, 1));
  {
    UniqueFd file(::open((images / "big.jpg").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::pwrite(file.get(), third.data(), third.size(), 0), static_cast<ssize_t>(size));
    ASSERT_EQ(::futimens(file.get(), sameTimes), 0);
  }
  EXPECT_TRUE(served.request("PIC big.jpg\n") == third);

  // The clients that held the old bytes get all of them.
  const auto restOfFirst = holdsFirst.readAll(30s);
  const auto restOfSecond = holdsSecond.readAll(30s);
  ASSERT_TRUE(restOfFirst && restOfSecond);
  EXPECT_TRUE(first.substr(0, 1) + *restOfFirst == first);
  EXPECT_TRUE(second.substr(0, 1) + *restOfSecond == second);
  EXPECT_TRUE(served.reports.failures().empty());
  EXPECT_TRUE(test::eventually([&] { return served.server.Pictures().Count() == 0; }));
}

// A picture held whole takes its memory from the budget, and one client address holds at most its
// share of it: a request that finds no room within the wait fails as a read failure does (its text
// shown, no reply, the connection left for another line), while another address is served.
TEST(HandlerMemory, ARequestBeyondItsAddressShareWaitsThenFails) {
  TempDir root;
  const std::filesystem::path images = root.path() / "Images";
  const std::size_t size = 12 << 20; // more than the socket buffers hold
  const std::string first = test::patternBytes(size, 1);
  const std::string second = test::patternBytes(size, 2);
  root.write("Images/first.jpg", first);
  root.write("Images/second.jpg", second);
  ServedFolder served(images);
  served.handler.WholePictureLimit(16 << 20);
  served.server.PictureMemory(64 << 20); // 56 MiB held for sending, 14 MiB for one address
  served.server.PictureMemoryWait(200ms);

  Client stalled(served.port());
  stalled.send("PIC first.jpg\n");
  ASSERT_EQ(stalled.readUpTo(1), first.substr(0, 1)); // holds its picture, and stops reading
  Client refused(served.port());
  refused.send("PIC second.jpg\n");
  ASSERT_TRUE(served.reports.waitFor(3));
  EXPECT_EQ(served.reports.reports(),
            (std::vector<Report>{{false, (images / "FIRST.JPG").string()},
                                 {false, (images / "SECOND.JPG").string()},
                                 {true, "Out of memory while expanding memory stream"}}));
  EXPECT_EQ(refused.readFor(100ms), "");

  Client other;
  ASSERT_TRUE(other.bindSource("127.0.0.2"));
  ASSERT_TRUE(other.connect(served.port()));
  other.send("PIC second.jpg\n");
  EXPECT_TRUE(other.readAll(30s) == second);

  // Once the first picture has gone out, its address has room again.
  const auto rest = stalled.readAll(30s);
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(first.substr(0, 1) + *rest == first);
  refused.send("PIC second.jpg\n");
  EXPECT_TRUE(refused.readAll(30s) == second);
  EXPECT_EQ(served.reports.failures().size(), 1u);
}

TEST(HandlerFailures, ReadFailuresAreShownOnceAndCloseTheConnection) {
  TempDir root;
  ServedFolder served(root.path());
  {
    Client quiet(served.port());
    quiet.shutdownSending();
    EXPECT_TRUE(quiet.closedWithin(5s));
    ASSERT_TRUE(served.reports.waitFor(1));
  }
  {
    Client resetting(served.port());
    ASSERT_TRUE(test::eventually([&] { return served.server.WorkerCount() == 1; }));
    resetting.reset();
    ASSERT_TRUE(served.reports.waitFor(2));
  }
  {
    Client flooding(served.port());
    flooding.send(std::string(16385, 'x'));
    EXPECT_TRUE(flooding.closedWithin(5s));
  }
  ASSERT_TRUE(test::eventually([&] { return served.server.WorkerCount() == 0; }));
  EXPECT_EQ(served.reports.failures(),
            (std::vector<std::string>{"Connection Closed Gracefully.",
                                      "Socket Error # 10054\r\nConnection reset by peer.",
                                      "Max line length exceeded."}));
}

TEST(HandlerFailures, SwitchOffWithAWaitingClientReportsItsReadFailure) {
  TempDir root;
  std::filesystem::create_directories(root.path() / "Images");
  std::filesystem::create_symlink(root.path() / "gone", root.path() / "Images/gone.jpg");
  ServedFolder served(root.path() / "Images");
  // A failed request leaves the connection open: its worker goes on to wait for the next line
  // (a cut that came before that would end it without a read to fail).
  Client waiting(served.port());
  waiting.send("PIC gone.jpg\n");
  ASSERT_TRUE(served.reports.waitFor(2));
  // The worker that reported the failure sleeps next in its read of the next line.
  const pid_t worker = served.reports.threadOf(1);
  test::eventually([&] { return test::asleep(worker); });
  served.server.Active(false);
  EXPECT_TRUE(waiting.closedWithin(1s));
  const auto failures = served.reports.failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_THAT(failures[1], ::testing::AnyOf("Disconnected.", "Connection Closed Gracefully."));
}

TEST(ApplicationDirectory, IsTheFolderOfTheRunningExecutable) {
  const std::string dir = ApplicationDirectory();
  EXPECT_TRUE(std::filesystem::exists(dir + "/service_tests"));
  EXPECT_NE(dir.back(), '/');
}

} // namespace
} // namespace picserver
