#include "app/gallery/web_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace picgallery {
namespace {

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b", "a%20b"},
      {"#?%+&=/;", "%23%3F%25%2B%26%3D%2F%3B"},
      {std::string("\0\r\n", 3), "%00%0D%0A"},
      {"\xE8\x9A", "%E8%9A"},
      {"", ""},
  };
  for (const auto& [bytes, encoded] : cases) {
    EXPECT_EQ(PercentEncode(bytes), encoded);
    EXPECT_EQ(PercentDecode(encoded), bytes);
  }
}

TEST(PercentDecode, RefusesBrokenEscapes) {
  for (const char* text : {"%", "%4", "%G0", "a%", "%%41"}) {
    EXPECT_FALSE(PercentDecode(text).has_value()) << text;
  }
  EXPECT_EQ(PercentDecode("a+b%2b"), "a+b+"); // a plus is a plus in a path
}

TEST(PercentEncode, EveryByteRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
  }
  EXPECT_EQ(PercentDecode(PercentEncode(all)), all);
  EXPECT_EQ(PictureUrl("a b"), "/pictures/a%20b");
  EXPECT_EQ(ThumbnailUrl("#1"), "/thumbnails/%231");
}

// A picture's address holds its name in UTF-8 where it has one, and leads back to the listed
// bytes; the address every picture had before (its wire bytes) leads to it too.
TEST(NameInAddress, UnicodeWhereTheNameHasItAndOldAddressesStillLeadToThePicture) {
  const struct {
    const char* what;
    std::string wire;    // as the picture server lists it
    std::string address; // NameInAddress
  } cases[] = {
      {"ASCII", "beach 01.jpg", "beach%2001.jpg"},
      {"Czech, listed in Windows-1250", "\x9Elu\x9Dou\xE8k\xFD k\xF9\xF2.jpg",
       "%C5%BElu%C5%A5ou%C4%8Dk%C3%BD%20k%C5%AF%C5%88.jpg"},
      {"Japanese, listed in UTF-8", "\xE6\x97\xA5\xE6\x9C\xAC.jpg", "%E6%97%A5%E6%9C%AC.jpg"},
      {"Windows-1250 bytes that are UTF-8 too: \"Ĺľ\", the UTF-8 of \"ž\"", "\xC5\xBE.jpg",
       "%C4%B9%C4%BE.jpg"},
      {"bytes that are text in neither", "raw \x81\x83.jpg", "raw%20%C2%81%C2%83.jpg"},
      {"markup", "<b>&amp;.jpg", "%3Cb%3E%26amp%3B.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NameInAddress(c.wire), c.address);
    EXPECT_EQ(PictureUrl(c.wire), "/pictures/" + c.address);
    const AddressedName named = NameFromAddress(*PercentDecode(c.address));
    EXPECT_EQ(named.wire, c.wire);
    // The old address: the wire bytes, read as the picture's or as the second reading.
    const AddressedName old = NameFromAddress(c.wire);
    EXPECT_TRUE(old.wire == c.wire || old.other == c.wire) << PercentEncode(old.wire);
  }
  // The one address two pictures could share: the UTF-8 of "ž.jpg" is the new address of "ž.jpg"
  // (listed as \x9E.jpg) first, and the old one of "Ĺľ.jpg" second.
  const AddressedName shared = NameFromAddress("\xC5\xBE.jpg");
  EXPECT_EQ(shared.wire, "\x9E.jpg");
  EXPECT_EQ(shared.other, "\xC5\xBE.jpg");
  EXPECT_FALSE(NameFromAddress("a.jpg").other);
  EXPECT_FALSE(NameFromAddress("\xE6\x97\xA5.jpg").other);
}

TEST(HtmlEscape, NamesAreText) {
  const std::pair<std::string, std::string> cases[] = {
      {"<img src=x onerror=alert(1)>.jpg", "&lt;img src=x onerror=alert(1)&gt;.jpg"},
      {"a&b \"q\" 'r'", "a&amp;b &quot;q&quot; &#39;r&#39;"},
      {std::string("tab\tnul\0", 8), "tab\xEF\xBF\xBDnul\xEF\xBF\xBD"},
      {"\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD", "\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD"},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(HtmlEscape(text), escaped);
  }
}

// A ZIP's name after its filter, and the header that names a download.
TEST(ArchiveName, TheFilterWordsInAFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "pictures.zip"},
      {"   ", "pictures.zip"},
      {"beach", "pictures-beach.zip"},
      {"  beach   2024 ", "pictures-beach-2024.zip"},
      {"a/b\\c:d*e?f\"g<h>i|j", "pictures-abcdefghij.zip"},
      {std::string("tab\tnul\x01\x7F", 10), "pictures-tab-nul.zip"},
      {"\xC4\x8C"
       "esk\xC3\xBD Krumlov",
       "pictures-\xC4\x8C"
       "esk\xC3\xBD-Krumlov.zip"},
      {"/ : *", "pictures.zip"},
      {"end.", "pictures-end.zip"},
      {std::string(59, 'x') + "\xC5\xBE", "pictures-" + std::string(59, 'x') + ".zip"},
      {std::string(80, 'y'), "pictures-" + std::string(60, 'y') + ".zip"},
  };
  for (const auto& [filter, name] : cases) {
    EXPECT_EQ(ArchiveName(filter), name) << filter;
  }
  EXPECT_EQ(ContentDisposition("attachment", "pictures-\xC5\xBE \"x\".zip"),
            "attachment; filename=\"pictures-__ _x_.zip\"; "
            "filename*=UTF-8''pictures-%C5%BE%20%22x%22.zip");
}

} // namespace
} // namespace picgallery
