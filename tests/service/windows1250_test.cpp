#include "base/windows1250.h"

#include <gtest/gtest.h>
#include <iconv.h>

namespace picserver {
namespace {

// glibc's own CP1250 converter, as an independent reading of the code page.
std::optional<std::string> iconvToUtf8(unsigned char byte) {
  iconv_t cd = ::iconv_open("UTF-8", "CP1250");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "no CP1250 converter";
    return std::nullopt;
  }
  char in = static_cast<char>(byte);
  char out[8] = {};
  char* inp = &in;
  char* outp = out;
  std::size_t inLeft = 1;
  std::size_t outLeft = sizeof out;
  const bool ok = ::iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<std::size_t>(-1);
  ::iconv_close(cd);
  if (!ok) {
    return std::nullopt;
  }
  return std::string(out, sizeof out - outLeft);
}

TEST(Windows1250, EveryByteHasOneCharacterAndComesBackFromIt) {
  const std::string unassigned = "\x81\x83\x88\x90\x98";
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const auto byte = static_cast<unsigned char>(b);
    const char32_t cp = windows1250::ToUnicode(byte);
    EXPECT_EQ(windows1250::FromUnicode(cp), byte);
    const std::string text = windows1250::ToUtf8(std::string(1, static_cast<char>(byte)));
    EXPECT_EQ(windows1250::FromUtf8(text), std::string(1, static_cast<char>(byte)));
    if (unassigned.find(static_cast<char>(byte)) != std::string::npos) {
      EXPECT_EQ(cp, char32_t{byte}); // the control character of the same number
      EXPECT_EQ(iconvToUtf8(byte), std::nullopt);
    } else {
      EXPECT_EQ(iconvToUtf8(byte), text);
    }
  }
}

TEST(Windows1250, TextWithoutBytesOrNoUtf8HasNoWindows1250Form) {
  for (const std::string text : {"\xE6\x97\xA5", "\xC3\xA3", "\xF0\x9F\x98\x80", "\xC3", "\xFF",
                                 "\xC0\x80", "\xED\xA0\x80"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(windows1250::FromUtf8(text), std::nullopt);
  }
  const std::string word = "P\xC5\x99\xC3\xAD\xC5\xA1"
                           "ern\xC4\x9B"; // "Příšerně"
  EXPECT_EQ(windows1250::FromUtf8(word), "P\xF8\xED\x9A"
                                         "ern\xEC");
}

TEST(Windows1250, NamesGoOnTheWireAndComeBackUnchanged) {
  struct Case {
    std::string name; // UTF-8, as the disk holds it
    std::string wire;
  } cases[] = {
      {"a.jpg", "a.jpg"},
      {"\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88.jpg",
       "\x9Elu\x9Dou\xE8k\xFD k\xF9\xF2.jpg"},
      {"\xC4\x82\xC2\xA9.jpg", "\xC3\xA9.jpg"}, // looks like UTF-8 on the wire
      {"\xE6\x97\xA5\xE6\x9C\xAC.jpg", "\xE6\x97\xA5\xE6\x9C\xAC.jpg"}, // no Windows-1250 form: raw
      {"\xC5\xBE\xE6\x97\xA5.jpg", "\xC5\xBE\xE6\x97\xA5.jpg"},         // one character without
      {"\xC2\x81.jpg", "\x81.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windows1250::NameToWire(c.name), c.wire);
    EXPECT_EQ(windows1250::NameToUtf8(c.wire), c.name);
  }
  // A name that is no UTF-8 on disk goes out raw; read back it is taken as Windows-1250.
  EXPECT_EQ(windows1250::NameToWire("\xFF.jpg"), "\xFF.jpg");
}

} // namespace
} // namespace picserver
