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

// Why a picture is not shown, in the few words its placeholder, the viewer and its details give.
inline constexpr const char* kEmptyReason = "an empty file";
inline constexpr const char* kNoJpegReason = "not a JPEG picture";
inline constexpr const char* kCutShortReason = "the file is cut short";
inline constexpr const char* kDamagedReason = "damaged JPEG data";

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

// Whether a JPEG's bytes hold the whole picture, as far as its structure tells without decoding:
// read as they come, a piece at a time, from the start-of-image marker through every segment and
// the image data of every scan (where a 0xFF byte is always a stuffed zero, a restart marker or
// the next marker) to the end-of-image marker.  Stray bytes before a marker are skipped, as
// decoders skip them; what follows the end-of-image marker (a trailer some cameras add) is not
// looked at.  Damage inside the image data that keeps to the form (a bad Huffman code) shows only
// when the picture is decoded (jpeg_decoder.h), which refuses what this calls cut short as well.
class JpegStructure {
public:
  enum class Verdict {
    kWhole,    // the end-of-image marker came
    kEmpty,    // no byte at all
    kNoJpeg,   // the bytes do not start with the start-of-image marker
    kCutShort, // the bytes end before the end-of-image marker
    kDamaged,  // a second start-of-image marker, or a segment length below 2
  };

  // Reads the next bytes.  Takes time linear in their number, allocates nothing.
  void Feed(std::string_view bytes) noexcept;
  // What the bytes fed so far are, taken as the whole file.
  Verdict End() const noexcept;

  // The verdict in a few words for a picture that is not whole ("the file is cut short"); empty
  // for kWhole.
  static const char* Reason(Verdict verdict) noexcept;

private:
  enum class State {
    kStart,      // the first two bytes
    kMarker,     // 0xFF expected
    kCode,       // after 0xFF: fill bytes, then the marker's code
    kLength,     // the two length bytes of a segment
    kBody,       // skipping a segment's body
    kData,       // image data after a scan's header
    kDataMarker, // image data, after a 0xFF
    kWhole,
    kDamaged,
    kNoJpeg,
  };
  void code(unsigned char b) noexcept; // a marker's code, after its 0xFF
  State state_ = State::kStart;
  unsigned char code_ = 0;   // the segment's marker
  unsigned lengthBytes_ = 0; // of the length read so far
  std::size_t length_ = 0;   // the segment's length, then what is left of its body
  std::size_t fed_ = 0;      // bytes fed in all
};

} // namespace picgallery
