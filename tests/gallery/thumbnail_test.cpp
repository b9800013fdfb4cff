#include "app/gallery/thumbnail.h"

#include "app/gallery/exif_block.h"
#include "app/gallery/jpeg_decoder.h"
#include "base/sanitizers.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace picgallery {
namespace {

using test::decodeJpeg;
using test::quarterColours;
using test::quartersJpeg;
using test::withApp1;
using test::withOrientation;

// The longer side shrinks to 320 and the other in proportion, with the fraction dropped but at
// least one pixel left: 641 x 17 gives 17 * 320 / 641 = 8.49, so 8, and 2000 x 1 gives 0.16, which
// becomes 1.
TEST(Thumbnail, SizeFollowsTheLongerSide) {
  struct Case {
    int width, height;
    int expectWidth, expectHeight;
  } cases[] = {
      {4000, 3000, 320, 240}, // scaled decoding, then averaged down
      {3000, 4000, 240, 320}, {1000, 600, 320, 192},
      {641, 17, 320, 8},      {320, 320, 320, 320}, // already the size
      {100, 50, 100, 50},                           // smaller pictures keep their size
      {1, 1, 1, 1},           {2000, 1, 320, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto thumbnail = MakeThumbnail(quartersJpeg(c.width, c.height));
    // The assertion has to end the test here, since the lines below dereference the optional.
    ASSERT_TRUE(thumbnail.has_value());
    EXPECT_EQ(thumbnail->width, c.expectWidth);
    EXPECT_EQ(thumbnail->height, c.expectHeight);
    // The JPEG is decoded as well because the width and height fields could be right while the
    // encoded bytes are not.
    const auto decoded = decodeJpeg(thumbnail->jpeg);
    EXPECT_EQ(decoded.width, c.expectWidth);
    EXPECT_EQ(decoded.height, c.expectHeight);
    // A picture one pixel high or wide has no four quarters to tell apart, so 1 x 1 and 2000 x 1
    // are checked for size only.
    if (c.width >= 4 && c.height >= 4) {
      EXPECT_EQ(quarterColours(decoded), "RGBW");
    }
  }
}

// The eight EXIF orientations mirror the picture, turn it or do both. Orientation 6 shows the
// stored picture turned clockwise: stored as RG above BW, it has B and R on top and W and G below,
// hence "BRWG".
TEST(Thumbnail, ExifOrientationTurnsThePixels) {
  // Quarters of the picture as shown: top left, top right, bottom left, bottom right.
  struct Case {
    int orientation;
    const char* quarters;
    bool turned; // width and height swap
  } cases[] = {
      {1, "RGBW", false}, {2, "GRWB", false}, {3, "WBGR", false}, {4, "BWRG", false},
      {5, "RBGW", true},  {6, "BRWG", true},  {7, "WGBR", true},  {8, "GWRB", true},
  };
  // Twice as wide as high, so that a missing swap of the sides shows: 800 x 400 shrinks to 320 x
  // 160, or to 160 x 320 when turned.
  const std::string plain = quartersJpeg(800, 400);
  for (const Case& c : cases) {
    // TIFF data names its own byte order, II for little-endian and MM for big-endian, and the tag
    // has to be read the same from both.
    for (const bool bigEndian : {false, true}) {
      SCOPED_TRACE("orientation " + std::to_string(c.orientation) + (bigEndian ? " MM" : " II"));
      const auto thumbnail = MakeThumbnail(withOrientation(plain, c.orientation, bigEndian));
      ASSERT_TRUE(thumbnail.has_value());
      const auto decoded = decodeJpeg(thumbnail->jpeg);
      EXPECT_EQ(decoded.width, c.turned ? 160 : 320);
      EXPECT_EQ(decoded.height, c.turned ? 320 : 160);
      EXPECT_EQ(quarterColours(decoded), c.quarters);
    }
  }
}

TEST(Thumbnail, WhatIsNoReadableJpegHasNone) {
  // Valid as a whole, so the cases cut from it fail because of what was taken away.
  const std::string jpeg = quartersJpeg(200, 100);
  const std::string cases[] = {
      "",
      "\xFF\xD8",
      "\xFF\xD8\xFF",
      "\xFF\xD8\xFF\xE0 garbage that is no JPEG at all",
      "\x89PNG\r\n\x1A\n rest",
      "GIF89a rest",
      jpeg.substr(0, 100),                          // cut inside the header
      jpeg.substr(0, 2) + std::string(500, '\x55'), // the start marker, then noise
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes.substr(0, 16)));
    EXPECT_FALSE(MakeThumbnail(bytes).has_value());
  }
}

// Every hostile or damaged picture is refused within a bound of time, with its reason (one cut
// short anywhere, to its last byte, among them), while stray bytes and trailers that decoders
// take leave a picture whole; and a failed decode leaves nothing behind: after each, the same
// thread makes a good picture's thumbnail and preview.
TEST(Thumbnail, HostilePicturesAreRefusedAndLeaveNothingBehind) {
  const std::string good = quartersJpeg(400, 300);
  const std::size_t frame = good.find("\xFF\xC0");
  const std::size_t scan = good.find("\xFF\xDA");
  ASSERT_NE(frame, std::string::npos);
  ASSERT_NE(scan, std::string::npos);
  const std::string noise = test::randomBytes(1 << 20);
  const std::string tiny = quartersJpeg(16, 16);
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    const char* what;
    std::string bytes;
    const char* refused; // part of the reason; nullptr: a thumbnail of what there is
    std::size_t memory = kThumbnailMemory;
  } cases[] = {
      {"random bytes behind an APP0 marker", "\xFF\xD8\xFF\xE0" + noise, "damaged"},
      {"random bytes behind the start marker", "\xFF\xD8" + noise, "not a JPEG"},
      {"the start marker, then zeros", "\xFF\xD8" + std::string(4096, '\0'), "not a JPEG"},
      {"no JPEG", "GIF89a" + noise, "not a JPEG"},
      {"empty", "", "an empty file"},
      {"cut after the start marker", good.substr(0, 20), "cut short"},
      {"cut before the frame header", good.substr(0, frame), "cut short"},
      {"cut inside the frame header", good.substr(0, frame + 9), "cut short"},
      {"cut before the image data", good.substr(0, scan), "cut short"},
      {"cut inside the image data", good.substr(0, (scan + good.size()) / 2), "cut short"},
      {"cut before its end marker", good.substr(0, good.size() - 2), "cut short"},
      {"image data that breaks off at a marker",
       good.substr(0, (scan + good.size()) / 2) + "\xFF\xD9", "damaged"},
      // What decoders take: stray bytes before a marker, and a trailer after the end marker.
      {"stray bytes before the end marker",
       good.substr(0, good.size() - 2) + std::string("\0\0ab\xFF\xD9", 6), nullptr},
      {"a trailer after the end marker", good + "TRAILER" + noise.substr(0, 4096), nullptr},
      {"progressive, grey, claims 32760 x 32760",
       test::claiming(test::progressiveJpeg(16, 16, TJSAMP_GRAY), 32760, 32760), "megapixels"},
      {"progressive, grey, claims 32000 x 8000",
       test::claiming(test::progressiveJpeg(16, 16, TJSAMP_GRAY), 32000, 8000), "needs"},
      {"progressive, 4:2:0, claims 16000 x 16000",
       test::claiming(test::progressiveJpeg(16, 16, TJSAMP_420), 16000, 16000), "needs"},
      {"progressive, 4:4:4, claims 16000 x 16000",
       test::claiming(test::progressiveJpeg(16, 16, TJSAMP_444), 16000, 16000), "needs"},
      {"claims 65000 x 100", test::claiming(tiny, 65000, 100), "wider"},
      {"claims 20000 x 16000", test::claiming(tiny, 20000, 16000), "megapixels"},
      {"505 scans", test::scansJpeg(64, 64, 505), "more than 100 scans"},
      {"495 scans claiming 16000 x 12000",
       test::claiming(test::scansJpeg(64, 64, 495), 16000, 12000), "needs"},
      // Within the memory it is given, 99 passes over a million blocks: the data of its first
      // scan ends long before the blocks it claims, which stops it there (one whose scans cover
      // them, by runs of empty blocks, is stopped by the bound on work).
      {"99 scans claiming 8000 x 8000", test::claiming(test::scansJpeg(64, 64, 99), 8000, 8000),
       "damaged", 256 * kMiB},
      {"5 components", test::componentsJpeg(5), "5 colour components"},
      {"10 components", test::componentsJpeg(10), "10 colour components"},
      {"11 components", test::componentsJpeg(11), "damaged"}, // more than libjpeg reads
      {"CMYK", test::componentsJpeg(4), "CMYK"},
      {"2 components", test::componentsJpeg(2), "colours of 2 components"},
  };
  // Seconds a refusal may take at most: the most work a decode may do, with room for a busy
  // machine (and a sanitizer's slowness).
  const auto bound = std::chrono::seconds(picserver::kUnderSanitizer ? 60 : 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const int side : {kThumbnailSide, 2048}) {
      const auto start = std::chrono::steady_clock::now();
      ThumbnailJob job(c.bytes, side, kThumbnailQuality, c.memory);
      const std::optional<Thumbnail> made = job.Run();
      EXPECT_LE(std::chrono::steady_clock::now() - start, bound);
      if (c.refused == nullptr) {
        ASSERT_TRUE(made.has_value()) << job.Refused();
        EXPECT_EQ(decodeJpeg(made->jpeg).width, std::min(side, 400));
      } else {
        EXPECT_FALSE(made.has_value());
        EXPECT_NE(job.Refused().find(c.refused), std::string::npos) << job.Refused();
      }
      const auto thumbnail = MakeThumbnail(good, side);
      ASSERT_TRUE(thumbnail.has_value());
      EXPECT_EQ(quarterColours(decodeJpeg(thumbnail->jpeg)), "RGBW");
    }
  }
}

TEST(Thumbnail, HugeDeclaredSizeIsRefusedBeforeDecoding) {
  // A valid header that claims 65000 x 65000 pixels: 1/8 of it is still 8125 x 8125.
  std::string jpeg = quartersJpeg(16, 16);
  const std::size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // After the marker (2 bytes), the segment length (2) and the sample precision (1), the height
  // starts at offset 5 and the width at 7. FD E8 is 253 * 256 + 232 = 65000.
  for (const std::size_t at : {sof + 5, sof + 7}) { // height, then width, big-endian
    jpeg[at] = static_cast<char>(0xFD);
    jpeg[at + 1] = static_cast<char>(0xE8);
  }
  EXPECT_FALSE(MakeThumbnail(jpeg).has_value());
}

// Counts the rows a decode gives.
class RowCounter final : public RowSink {
public:
  void Row(const unsigned char*) override { ++rows; }
  // Starts at zero, so it also shows that a decode stopped early has delivered nothing.
  int rows = 0;
};

// The memory a decode says it takes is enough for it, whatever the picture's sampling, scans and
// scale; libjpeg's own limit stops a decode that is given less.
TEST(JpegDecode, TheMemoryItNamesIsEnoughAndLessStopsIt) {
  // Sides such as 17 and 3001 are no multiple of 8, which leaves blocks partly filled at the
  // edges; memory counted from whole blocks only would fall short there.
  const std::pair<int, int> sizes[] = {{17, 13}, {1000, 750}, {3001, 2001}};
  for (const int subsampling : {TJSAMP_GRAY, TJSAMP_420, TJSAMP_422, TJSAMP_444, TJSAMP_440}) {
    for (const auto& [width, height] : sizes) {
      for (const bool progressive : {false, true}) {
        // One flat colour will do, as only memory and rows are checked. The size is multiplied as
        // int, and the largest, 3001 * 2001 * 3 = 18,015,003, fits.
        const std::string jpeg =
            progressive ? test::progressiveJpeg(width, height, subsampling)
                        : test::compressRgb(std::vector<unsigned char>(
                                                static_cast<std::size_t>(width * height * 3), 90),
                                            width, height, subsampling, 90);
        for (const int side : {kThumbnailSide, 2048}) {
          SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " sampling " +
                       std::to_string(subsampling) + (progressive ? " progressive" : "") + " for " +
                       std::to_string(side));
          JpegDecode decode(jpeg);
          decode.ScaleTo(side);
          RowCounter counter;
          // Memory() is asked after ScaleTo, so that the figure given back to Run as its limit
          // belongs to the chosen scale.
          EXPECT_TRUE(decode.Run(counter, decode.Memory())) << decode.Refused();
          EXPECT_EQ(counter.rows, decode.Height());
        }
      }
    }
  }
  // A progressive picture needs the coefficients of the whole image in memory at once. At 4:4:4
  // that is 2000 * 1500 * 3 coefficients of 2 bytes, about 18 MB, far above the 1 MiB allowed
  // below.
  JpegDecode starved(test::progressiveJpeg(2000, 1500, TJSAMP_444));
  RowCounter counter;
  EXPECT_FALSE(starved.Run(counter, 1024 * 1024));
  EXPECT_NE(starved.Refused().find("memory"), std::string::npos) << starved.Refused();
  EXPECT_EQ(counter.rows, 0);
}

TEST(ExifOrientation, ReadsOnlyWellFormedTags) {
  const std::string jpeg = quartersJpeg(16, 16);
  const std::string exif("Exif\0\0", 6);
  std::string wrongType = test::exifTiff(6);
  wrongType[12] = 4; // LONG instead of SHORT
  std::string twoValues = test::exifTiff(6);
  twoValues[14] = 2; // two SHORTs, the first of them 6
  std::string ifdPastEnd = test::exifTiff(6);
  ifdPastEnd[4] = static_cast<char>(0xF0);
  std::string manyEntries = test::exifTiff(6);
  manyEntries[8] = static_cast<char>(0xFF); // 65535 entries in a body of one
  manyEntries[9] = static_cast<char>(0xFF);
  manyEntries[10] = 0x11; // and the one there is another tag
  std::string longSegment = withApp1(jpeg, exif + test::exifTiff(6));
  longSegment[4] = static_cast<char>(0x7F); // the segment runs past the end of the data
  struct Case {
    const char* what;
    std::string bytes;
    int expect;
  } cases[] = {
      {"plain JPEG", jpeg, 1},
      {"orientation 6", withOrientation(jpeg, 6), 6},
      {"big-endian 8", withOrientation(jpeg, 8, true), 8},
      {"out of range 9", withOrientation(jpeg, 9), 1},
      {"out of range 0", withOrientation(jpeg, 0), 1},
      {"wrong type", withApp1(jpeg, exif + wrongType), 1},
      {"two values", withApp1(jpeg, exif + twoValues), 1},
      {"an orientation of no value, then one of 6: the first counts",
       withApp1(jpeg, test::Tiff(64).Ifd(8, {{0x0112, 3, 0, 0}, {0x0112, 3, 1, 6}}).Body()), 1},
      {"after other fields",
       withApp1(jpeg,
                test::Tiff(64).Ifd(8, {{0x010F, 2, 4, 0x41414141}, {0x0112, 3, 1, 8}}).Body()),
       8},
      {"IFD past the end", withApp1(jpeg, exif + ifdPastEnd), 1},
      {"more entries than bytes", withApp1(jpeg, exif + manyEntries), 1},
      {"segment past the end", longSegment, 1},
      {"TIFF cut short", withApp1(jpeg, exif + test::exifTiff(6).substr(0, 12)), 1},
      {"no TIFF byte order", withApp1(jpeg, exif + "XX" + test::exifTiff(6).substr(2)), 1},
      {"other APP1", withApp1(jpeg, "http://ns.adobe.com/xap/1.0/\0" + test::exifTiff(6)), 1},
      {"empty", "", 1},
      {"start marker only", "\xFF\xD8", 1},
      {"zero length", std::string("\xFF\xD8\xFF\xE1\x00\x00", 6), 1},
      {"fill bytes", "\xFF\xD8\xFF\xFF\xFF" + withOrientation(jpeg, 3).substr(3), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ExifOrientation(c.bytes), c.expect);
  }
}

TEST(ExifOrientation, EveryCutOfATaggedPictureIsSafe) {
  const std::string tagged = withOrientation(quartersJpeg(16, 16), 6);
  for (std::size_t n = 0; n < 64; ++n) {
    // A cut that loses the tag may give 1 and one that keeps it 6; another value would mean that
    // bytes were misread.
    const int found = ExifOrientation(tagged.substr(0, n));
    EXPECT_TRUE(found == 1 || found == 6) << n;
  }
}

// A type needs its full signature: two bytes of a JPEG are too few, and RIFF counts only with WEBP
// at offset 8, as WAVE files start the same way. The RIFF strings carry explicit lengths because
// their size field contains zero bytes.
TEST(PictureContentType, FromTheFirstBytes) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\x00\x00\x00WAVE", 12), "application/octet-stream"},
      {"\xFF\xD8", "application/octet-stream"},
      {"<svg>", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [bytes, type] : cases) {
    EXPECT_EQ(PictureContentType(bytes), type) << testing::PrintToString(bytes);
  }
}

} // namespace
} // namespace picgallery
