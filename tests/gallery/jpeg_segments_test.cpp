// The JPEG segment reader over pictures made here (libjpeg-turbo) and segments written by hand.
#include "app/gallery/jpeg_segments.h"

#include "tests/gallery/pictures.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace picgallery {
namespace {

using test::quartersJpeg;

// A segment: marker, length, body.
std::string segment(unsigned char marker, const std::string& body) {
  const std::size_t length = body.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xFF)} +
         body;
}

// The JPEG with `bytes` right after its start marker.
std::string afterStart(const std::string& jpeg, const std::string& bytes) {
  return jpeg.substr(0, 2) + bytes + jpeg.substr(2);
}

// The JPEG with `bytes` after its first segment (the JFIF one that libjpeg-turbo writes).
std::string afterFirstSegment(const std::string& jpeg, const std::string& bytes) {
  const std::size_t end = 4 + (std::size_t{static_cast<unsigned char>(jpeg[4])} << 8 |
                               static_cast<unsigned char>(jpeg[5]));
  return jpeg.substr(0, end) + bytes + jpeg.substr(end);
}

// The JPEG with `bytes` after its frame header.
std::string afterFrame(const std::string& jpeg, const std::string& bytes) {
  const std::size_t frame = jpeg.find("\xFF\xC0");
  const std::size_t end = frame + 2 +
                          (std::size_t{static_cast<unsigned char>(jpeg[frame + 2])} << 8 |
                           static_cast<unsigned char>(jpeg[frame + 3]));
  return jpeg.substr(0, end) + bytes + jpeg.substr(end);
}

std::string times(std::size_t n, const std::string& bytes) {
  std::string all;
  all.reserve(n * bytes.size());
  for (std::size_t i = 0; i < n; ++i) {
    all += bytes;
  }
  return all;
}

std::string describe(const std::optional<JpegFrame>& frame, std::string_view exif,
                     JpegSegmentsEnd end) {
  std::string text = "no frame";
  if (frame) {
    text = "frame " + std::to_string(frame->marker) + " " + std::to_string(frame->width) + "x" +
           std::to_string(frame->height) + " of " + std::to_string(frame->components) + " at " +
           std::to_string(frame->precision) + " bits";
  }
  const char* const ends[] = {"no JPEG", "scan", "end of image", "cut", "damaged", "too many"};
  return text + ", EXIF " + testing::PrintToString(std::string(exif)) +
         ", end: " + ends[static_cast<int>(end)];
}

// What the reader finds in exactly these bytes: they are copied to a buffer of their own size, so
// that a read past them is one past an allocation (which AddressSanitizer reports); the EXIF
// block it gives must be a part of them.
std::string found(std::string_view bytes) {
  const std::vector<char> exact(bytes.begin(), bytes.end());
  const JpegSegments read = ReadJpegSegments(std::string_view(exact.data(), exact.size()));
  if (!read.exif.empty()) {
    EXPECT_GE(read.exif.data(), exact.data());
    EXPECT_LE(read.exif.data() + read.exif.size(), exact.data() + exact.size());
  }
  return describe(read.frame, read.exif, read.end);
}

TEST(JpegSegments, FramesExifAndWhereTheReadingEnds) {
  using End = JpegSegmentsEnd;
  const std::string jpeg = quartersJpeg(96, 64);
  const std::string exif = std::string("Exif\0\0", 6) + test::exifTiff(6);
  const std::string bigExif = std::string("Exif\0\0", 6) + test::exifTiff(3, true);
  const std::string app1 = segment(0xE1, exif);
  const JpegFrame colour{0xC0, 8, 96, 64, 3};
  // A frame header that claims three components and holds one.
  const std::string shortFrame =
      segment(0xC0, std::string("\x08\x00\x10\x00\x10\x03\x01\x11\x00", 9));
  // A DHT segment whose body would read as a frame of 16 x 16.
  const std::string tables =
      segment(0xC4, std::string("\x08\x00\x10\x00\x10\x01\x01\x11\x00\x00\x00\x00\x00\x00\x00"
                                "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                                29));
  std::string sof1 = jpeg;
  sof1[sof1.find("\xFF\xC0") + 1] = '\xC1';
  std::string pastTheEnd = afterStart(jpeg, app1);
  pastTheEnd[4] = '\x7F'; // the segment runs past the end of the data
  const std::string comment = segment(0xFE, "");
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<JpegFrame> frame;
    std::string exif;
    End end;
  } cases[] = {
      {"baseline, colour", jpeg, colour, "", End::kScan},
      {"progressive, 4:2:0", test::progressiveJpeg(200, 150, TJSAMP_420),
       JpegFrame{0xC2, 8, 200, 150, 3}, "", End::kScan},
      {"progressive, grey", test::progressiveJpeg(17, 13, TJSAMP_GRAY),
       JpegFrame{0xC2, 8, 17, 13, 1}, "", End::kScan},
      {"extended (SOF1)", sof1, JpegFrame{0xC1, 8, 96, 64, 3}, "", End::kScan},
      {"EXIF first", afterStart(jpeg, app1), colour, exif, End::kScan},
      {"big-endian EXIF", afterStart(jpeg, segment(0xE1, bigExif)), colour, bigExif, End::kScan},
      {"EXIF after JFIF, a colour profile, a comment and XMP",
       afterFirstSegment(
           jpeg,
           segment(0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(3000, 'p')) +
               segment(0xFE, "made here") +
               segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>") +
               app1),
       colour, exif, End::kScan},
      {"EXIF after the frame", afterFrame(jpeg, app1), colour, exif, End::kScan},
      {"two EXIF blocks: the first", afterStart(jpeg, app1 + segment(0xE1, bigExif)), colour, exif,
       End::kScan},
      {"an APP1 of another kind", afterStart(jpeg, segment(0xE1, "Exif\0")), colour, "",
       End::kScan},
      {"fill bytes before markers",
       "\xFF\xD8\xFF\xFF\xFF" + app1.substr(1) + "\xFF\xFF" + jpeg.substr(2), colour, exif,
       End::kScan},
      {"markers without a length", afterStart(jpeg, "\xFF\x01\xFF\xD0\xFF\xD7" + app1), colour,
       exif, End::kScan},
      {"a table segment is no frame", afterStart(jpeg, tables), colour, "", End::kScan},
      {"a frame that does not hold its components, then EXIF", afterStart(jpeg, shortFrame + app1),
       std::nullopt, exif, End::kScan},
      {"no EXIF after the image data", jpeg + app1, colour, "", End::kScan},
      {"the end of the image first", afterStart(jpeg, "\xFF\xD9" + app1), std::nullopt, "",
       End::kEndOfImage},
      {"a segment length past the end", pastTheEnd, std::nullopt, "", End::kCut},
      {"a length of 0", afterStart(jpeg, std::string("\xFF\xE1\x00\x00", 4)), std::nullopt, "",
       End::kDamaged},
      {"a length of 1", afterStart(jpeg, std::string("\xFF\xE1\x00\x01", 4)), std::nullopt, "",
       End::kDamaged},
      {"no marker where one must be", afterStart(jpeg, "x"), std::nullopt, "", End::kDamaged},
      {"a stuffed zero where a marker must be", afterStart(jpeg, std::string("\xFF\x00", 2)),
       std::nullopt, "", End::kDamaged},
      {"EXIF as the last of the segments read",
       afterStart(jpeg, times(kMaxJpegSegments - 1, comment) + app1), std::nullopt, exif,
       End::kTooMany},
      {"EXIF after as many segments as are read",
       afterStart(jpeg, times(kMaxJpegSegments, comment) + app1), std::nullopt, "", End::kTooMany},
      {"a hundred thousand segments", afterStart(jpeg, times(100'000, comment) + app1),
       std::nullopt, "", End::kTooMany},
      {"the start marker alone", "\xFF\xD8", std::nullopt, "", End::kCut},
      {"empty", "", std::nullopt, "", End::kNoJpeg},
      {"one byte", "\xFF", std::nullopt, "", End::kNoJpeg},
      {"the end marker first", "\xFF\xD9\xFF\xD8", std::nullopt, "", End::kNoJpeg},
      {"a PNG", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16), std::nullopt, "", End::kNoJpeg},
      {"text", "not a picture at all", std::nullopt, "", End::kNoJpeg},
      {"EXIF without a JPEG", exif, std::nullopt, "", End::kNoJpeg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(found(c.bytes), describe(c.frame, c.exif, c.end));
  }
}

// A JPEG cut anywhere in its EXIF segment or frame header gives only what lies wholly before the
// cut.
TEST(JpegSegments, ACutGivesWhatLiesWhollyBeforeIt) {
  using End = JpegSegmentsEnd;
  const std::string exif = std::string("Exif\0\0", 6) + test::exifTiff(6);
  const std::string jpeg = afterStart(quartersJpeg(96, 64), segment(0xE1, exif));
  const std::size_t exifEnd = 2 + 4 + exif.size();
  const std::size_t frame = jpeg.find("\xFF\xC0");
  const std::size_t frameEnd = frame + 2 + 17; // 8 bytes and 3 for each of the 3 components
  const std::size_t scan = jpeg.find("\xFF\xDA");
  ASSERT_NE(frame, std::string::npos);
  ASSERT_NE(scan, std::string::npos);
  const std::optional<JpegFrame> none;
  const JpegFrame colour{0xC0, 8, 96, 64, 3};
  const struct {
    std::size_t cut;
    std::optional<JpegFrame> frame;
    std::string exif;
    End end;
  } cuts[] = {
      {3, none, "", End::kCut},                // inside the marker
      {5, none, "", End::kCut},                // inside the length
      {9, none, "", End::kCut},                // inside "Exif\0\0"
      {12, none, "", End::kCut},               // right after it
      {20, none, "", End::kCut},               // inside the TIFF structure
      {exifEnd - 1, none, "", End::kCut},      // a byte short
      {exifEnd, none, exif, End::kCut},        // the whole segment
      {frame + 1, none, exif, End::kCut},      // inside the frame's marker
      {frameEnd - 1, none, exif, End::kCut},   // a byte short of the frame
      {frameEnd, colour, exif, End::kCut},     // the whole frame
      {scan + 1, colour, exif, End::kCut},     // inside the scan's marker
      {scan + 2, colour, exif, End::kScan},    // the scan's marker
      {jpeg.size(), colour, exif, End::kScan}, // all of it
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE("the first " + std::to_string(c.cut) + " bytes");
    EXPECT_EQ(found(std::string_view(jpeg).substr(0, c.cut)), describe(c.frame, c.exif, c.end));
  }
  // Every cut: whatever it gives, it reads only the bytes it has.
  for (std::size_t cut = 0; cut <= jpeg.size(); ++cut) {
    found(std::string_view(jpeg).substr(0, cut));
  }
}

// What JpegStructure makes of exactly these bytes fed at once, and fed in two pieces at every
// split (the verdict must not depend on how the bytes come).
JpegStructure::Verdict structureOf(std::string_view bytes) {
  JpegStructure whole;
  whole.Feed(bytes);
  const JpegStructure::Verdict verdict = whole.End();
  for (std::size_t split = 0; split <= bytes.size(); split += 1 + bytes.size() / 97) {
    JpegStructure pieces;
    pieces.Feed(bytes.substr(0, split));
    pieces.Feed(bytes.substr(split));
    EXPECT_EQ(pieces.End(), verdict) << "split at " << split;
  }
  return verdict;
}

// Whether a picture's bytes are whole, from their structure: pictures made here and damaged
// copies of them; every cut of a whole picture is cut short, wherever it falls.
TEST(JpegStructure, AWholePictureEndsWithItsEndMarkerAndEveryCutOfItIsCutShort) {
  using Verdict = JpegStructure::Verdict;
  const std::string jpeg = quartersJpeg(96, 64);
  // An EXIF block that holds a small JPEG of its own, end marker and all: the picture is not
  // whole for it.
  const std::string small = quartersJpeg(16, 16);
  const std::string withThumbnail =
      afterStart(jpeg, segment(0xE1, std::string("Exif\0\0", 6) + small));
  const std::string progressive = test::progressiveJpeg(200, 150, TJSAMP_420);
  const std::string scans = test::scansJpeg(64, 64, 20);
  const struct {
    const char* what;
    std::string bytes;
    Verdict verdict;
  } cases[] = {
      {"baseline", jpeg, Verdict::kWhole},
      {"progressive", progressive, Verdict::kWhole},
      {"twenty scans", scans, Verdict::kWhole},
      {"a JPEG in its EXIF block", withThumbnail, Verdict::kWhole},
      {"a trailer after the end", jpeg + "TRAILER\xFF\xD8\xFF", Verdict::kWhole},
      {"stray bytes and fill bytes before markers",
       afterStart(jpeg, std::string("ab\xFF\x00"
                                    "cd\xFF\xFF",
                                    8)),
       Verdict::kWhole},
      {"restart markers and stuffed zeros in the data",
       jpeg.substr(0, jpeg.size() - 2) + std::string("\xFF\x00\xFF\xD0\x12\xFF\xD7", 7) +
           "\xFF\xD9",
       Verdict::kWhole},
      {"empty", "", Verdict::kEmpty},
      {"one byte", "\xFF", Verdict::kNoJpeg},
      {"a PNG", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16), Verdict::kNoJpeg},
      {"the end marker first", "\xFF\xD9\xFF\xD8", Verdict::kNoJpeg},
      {"the start marker alone", "\xFF\xD8", Verdict::kCutShort},
      {"cut right after the EXIF block", withThumbnail.substr(0, 2 + 4 + 6 + small.size()),
       Verdict::kCutShort},
      {"the end marker missing", jpeg.substr(0, jpeg.size() - 2), Verdict::kCutShort},
      {"a second start marker", afterStart(jpeg, "\xFF\xD8"), Verdict::kDamaged},
      {"a length of 1", afterStart(jpeg, std::string("\xFF\xE1\x00\x01", 4)), Verdict::kDamaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(structureOf(c.bytes), c.verdict);
  }
  for (const std::string* whole : {&jpeg, &progressive, &withThumbnail}) {
    for (std::size_t cut = 2; cut < whole->size(); ++cut) {
      JpegStructure read;
      read.Feed(std::string_view(*whole).substr(0, cut));
      ASSERT_EQ(read.End(), Verdict::kCutShort) << "the first " << cut << " bytes";
    }
  }
  EXPECT_STREQ(JpegStructure::Reason(Verdict::kCutShort), "the file is cut short");
  EXPECT_STREQ(JpegStructure::Reason(Verdict::kWhole), "");
}

} // namespace
} // namespace picgallery
