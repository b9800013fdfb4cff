// The segments of a JPEG before its image data, read from its bytes alone: the frame header (the
// size in pixels and the colour components the picture claims) and the EXIF block.  Thumbnails and
// details both take the EXIF block from here; libjpeg reads the frame again when it decodes, and
// its reading decides whether a picture is shown (jpeg_decoder.h).
#pragma once

#include <optional>
#include <string_view>

namespace picgallery {

// The most segments read before the first scan: a camera's picture has some 10 to 30 (APPn
// segments, tables, the frame), a colour profile in chunks of 64 KiB adds a few, and a picture
// made of thousands of tiny segments is only there to make a reader loop.
inline constexpr int kMaxJpegSegments = 1024;

// A frame header (SOFn) as the picture writes it.
struct JpegFrame {
  unsigned char marker = 0; // 0xC0 baseline, 0xC1 extended, 0xC2 progressive, 0xC9 … arithmetic
  int precision = 0;        // bits per sample
  int width = 0;
  int height = 0;
  int components = 0;
};

// Where the reading ended.
enum class JpegSegmentsEnd {
  kNoJpeg,     // the bytes do not start with the start-of-image marker
  kScan,       // at the first scan: the image data follows
  kEndOfImage, // at the end-of-image marker, with no scan before it
  kCut,        // the bytes end, or the next segment runs past them
  kDamaged,    // a byte that is no marker where one must be, or a length below 2
  kTooMany,    // kMaxJpegSegments segments and no scan
};

struct JpegSegments {
  // The first frame header, when it holds all it claims; nothing when it does not (a later one
  // is not taken instead) or when there is none before the reading ended.
  std::optional<JpegFrame> frame;
  // The body of the first APP1 segment that starts with "Exif\0\0" (that, then the TIFF
  // structure), a part of the bytes given; empty when there is none.
  std::string_view exif;
  JpegSegmentsEnd end = JpegSegmentsEnd::kNoJpeg;
};

// Reads the segments of a JPEG from its start up to the first scan, the end-of-image marker, the
// first damage or kMaxJpegSegments segments, whichever comes first; what lay wholly before that
// is given.  Reads nothing outside the bytes given, allocates nothing and takes time linear in
// their size at most.
JpegSegments ReadJpegSegments(std::string_view jpeg) noexcept;

} // namespace picgallery
