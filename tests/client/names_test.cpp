#include "app/client/file_names.h"
#include "client/names.h"

#include <gtest/gtest.h>

namespace picclient {
namespace {

using picserver::client::CanBeAsked;
using picserver::client::LocalName;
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

TEST(Names, ListingSplitsAtCommas) {
  struct Case {
    std::string reply;
    std::vector<std::string> names;
  } cases[] = {
      {"\r\n", {}},
      {"", {}},
      {"a.jpg\r\n", {"a.jpg"}},
      {"a.jpg,b.JPG\r\n", {"a.jpg", "b.JPG"}},
      {"a.jpg,b.jpg", {"a.jpg", "b.jpg"}},
      {"x,y.jpg\r\n", {"x", "y.jpg"}}, // one name holding a comma reads as two
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitListing(c.reply), c.names) << c.reply;
  }
}

} // namespace
} // namespace picclient
