#include "app/client/file_names.h"
#include "client/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace picclient {
namespace {

using picserver::client::CanBeAsked;
using picserver::client::ListedNames;
using picserver::client::LocalName;
using picserver::client::ReadListing;
using picserver::client::SplitListing;
using picserver::client::WireFromLocal;

TEST(Names, WireAndLocalFormsMapBothWays) {
  struct Case {
    std::string local; // UTF-8, as the user types it and the disk holds it
    std::string wire;  // as the server lists it
  } cases[] = {
      {"a.jpg", "a.jpg"},
      {"\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88.jpg",
       "\x9Elu\x9Dou\xE8k\xFD k\xF9\xF2.jpg"},
      {"\xC4\x82\xC2\xA9.jpg", "\xC3\xA9.jpg"}, // Windows-1250 text that looks like UTF-8
      {"\xE6\x97\xA5\xE6\x9C\xAC.jpg", "\xE6\x97\xA5\xE6\x9C\xAC.jpg"}, // no Windows-1250 form: raw
      {"\xE2\x82\xAC \xE2\x80\x9E.jpg", "\x80 \x84.jpg"},               // euro sign, low quote
      {"\xC2\x81x.jpg", "\x81x.jpg"}, // an unassigned byte: the control character of its number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    EXPECT_EQ(WireFromLocal(c.local), c.wire);
    EXPECT_EQ(LocalName(c.wire), c.local);
  }
}

TEST(Names, OnlyPlainNamesAreSafeFileNames) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"a.jpg", true},
      {"..a.jpg", true},
      {"a..jpg", true},
      {" .jpg", true},
      {"back\\slash", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../a.jpg", false},
      {"sub/a.jpg", false},
      {"/etc/passwd", false},
      {"a/", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSafeFileName(c.name), c.safe) << '"' << c.name << '"';
  }
}

TEST(Names, OnlyNamesTheServerCanFindCanBeAsked) {
  struct Case {
    std::string wire;
    bool askable;
  } cases[] = {
      {"a.jpg", true},
      {"\x9Elu\x9Dou\xE8k\xFD k\xF9\xF2.jpg", true}, // Windows-1250
      {"\xE6\x97\xA5\xE6\x9C\xAC.jpg", true},        // raw UTF-8
      {"<script>&\"'.jpg", true},
      {"..a.jpg", true},
      {" .jpg", true},
      {"a,b.jpg", true},
      {"\x7F\t.jpg", true},
      {std::string(100, 'x'), true},
      {std::string(101, 'x'), false}, // the server reads 100 bytes of name
      {"", false},
      {".", false},
      {"..", false},
      {"a\rb.jpg", false},
      {"a\nb.jpg", false},
      {std::string("a\0b.jpg", 7), false},
      {"c:a.jpg", false},
      {"back\\slash.jpg", false},
      {"sub/a.jpg", false},
      {"../a.jpg", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanBeAsked(c.wire), c.askable) << '"' << c.wire << '"';
  }
}

// The listing cut only at a comma after ".jpg": every other comma belongs to a name.
TEST(Names, ListingJoinsCommasBackIntoNames) {
  struct Case {
    const char* what;
    std::string reply;
    std::vector<std::string> names;
    std::optional<std::string> dropped;
  } cases[] = {
      {"an empty folder", "\r\n", {}, std::nullopt},
      {"nothing at all", "", {}, std::nullopt},
      {"one name", "a.jpg\r\n", {"a.jpg"}, std::nullopt},
      {"two names", "a.jpg,b.jpg\r\n", {"a.jpg", "b.jpg"}, std::nullopt},
      {"without CR LF", "a.jpg,b.jpg", {"a.jpg", "b.jpg"}, std::nullopt},
      {"ended by LF", "a.jpg,b.jpg\n", {"a.jpg", "b.jpg"}, std::nullopt},
      {"a comma in a name (Windows-1250)",
       "Brno, \x8Apilberk.jpg\r\n",
       {"Brno, \x8Apilberk.jpg"},
       std::nullopt},
      {"a comma in a name among others",
       "a.jpg,Brno, \x8Apilberk.jpg,b.jpg\r\n",
       {"a.jpg", "Brno, \x8Apilberk.jpg", "b.jpg"},
       std::nullopt},
      {"several commas in a name", "a, b, c.jpg,d.jpg\r\n", {"a, b, c.jpg", "d.jpg"}, std::nullopt},
      {"consecutive commas", "a,,,b.jpg\r\n", {"a,,,b.jpg"}, std::nullopt},
      {"a comma at the start of the listing", ",a.jpg\r\n", {",a.jpg"}, std::nullopt},
      {"a comma at the start of a name", "a.jpg,,b.jpg\r\n", {"a.jpg", ",b.jpg"}, std::nullopt},
      {"a comma at the end of a name", "a,.jpg,b.jpg\r\n", {"a,.jpg", "b.jpg"}, std::nullopt},
      {"commas only before the last name", ",,,.jpg\r\n", {",,,.jpg"}, std::nullopt},
      {"the name .jpg", ".jpg,.jpg\r\n", {".jpg", ".jpg"}, std::nullopt},
      {"letter case of .jpg",
       "a.JPG,b.Jpg,c.jPg,d,e.jpG\r\n",
       {"a.JPG", "b.Jpg", "c.jPg", "d,e.jpG"},
       std::nullopt},
      {".jpg inside a piece", "a.jpgx,b.jpg\r\n", {"a.jpgx,b.jpg"}, std::nullopt},
      {"almost .jpg",
       "a.jp,g.jpg,jpg,c.jpeg,d.jpg\r\n",
       {"a.jp,g.jpg", "jpg,c.jpeg,d.jpg"},
       std::nullopt},
      {"raw UTF-8 with a comma",
       "\xE6\x97\xA5,\xE6\x9C\xAC.jpg\r\n",
       {"\xE6\x97\xA5,\xE6\x9C\xAC.jpg"},
       std::nullopt},
      // An end that never ends in .jpg is no name: dropped, and told.
      {"a cut piece at the end", "a.jpg,b\r\n", {"a.jpg"}, "b"},
      {"a cut name with a comma at the end", "a.jpg,b, c\r\n", {"a.jpg"}, "b, c"},
      {"a comma at the end of the listing", "a.jpg,\r\n", {"a.jpg"}, ""},
      {"only a comma", ",\r\n", {}, ","},
      {"no name at all", "notes.txt\r\n", {}, "notes.txt"},
      // The one listing that cannot be told: a single name in which ".jpg," occurs reads as two.
      {"a name holding .jpg,", "a.jpg,b.jpg\r\n", {"a.jpg", "b.jpg"}, std::nullopt},
      {"a name holding .JPG,", "x.JPG, y.jpg\r\n", {"x.JPG", " y.jpg"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ListedNames listed = ReadListing(c.reply);
    EXPECT_EQ(listed.names, c.names);
    EXPECT_EQ(listed.dropped, c.dropped);
    EXPECT_EQ(SplitListing(c.reply), c.names);
  }
}

// Runs `work` in a child process; true when it ended and returned true within `deadline`.  A
// child still at work then is killed.
bool finishesWithin(std::chrono::seconds deadline, const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    return false;
  }
  if (child == 0) {
    ::_exit(work() ? 0 : 1);
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (ended < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid failed: " << std::strerror(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "still at work after " << deadline.count() << " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A hostile listing of a million commas is read in time in proportion to its size: joined
// piece by piece anew, or searched from the name's start at every comma, it would take about
// 10^12 steps and never end within the deadline.
TEST(Names, HostileListingsAreReadInLinearTime) {
  constexpr std::size_t kCommas = 1 << 20;
  struct Case {
    const char* what;
    std::string reply;
    std::size_t names;   // how many names it lists
    std::size_t longest; // the size of the longest
    std::size_t dropped; // the size of its dropped end
  } cases[] = {
      {"commas only", std::string(kCommas, ',') + "\r\n", 0, 0, kCommas},
      {"commas, then .jpg", std::string(kCommas, ',') + ".jpg\r\n", 1, kCommas + 4, 0},
      {"short pieces joined into one name",
       [] {
         std::string reply;
         for (std::size_t i = 0; i < kCommas / 2; ++i) {
           reply += "a,";
         }
         return reply + "z.jpg\r\n";
       }(),
       1, kCommas + 5, 0},
      {"many names",
       [] {
         std::string reply;
         for (std::size_t i = 0; i < kCommas / 8; ++i) {
           reply += "a,b.jpg,";
         }
         return reply + "x\r\n";
       }(),
       kCommas / 8, 7, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(finishesWithin(std::chrono::seconds(60), [&c] {
      const ListedNames listed = ReadListing(c.reply);
      std::size_t longest = 0;
      for (const auto& name : listed.names) {
        longest = std::max(longest, name.size());
      }
      return listed.names.size() == c.names && longest == c.longest &&
             listed.dropped.value_or("").size() == c.dropped;
    }));
  }
}

} // namespace
} // namespace picclient
