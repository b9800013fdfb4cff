// JPEG decoding with libjpeg-turbo's libjpeg API, within bounds: what a header claims is checked
// before anything is decoded, and the scans, rows and memory of the decode while it runs.
//
// Every header read and every decode has a decompressor of its own, made for it and destroyed
// with it, so that a picture that fails leaves nothing behind for the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace picgallery {

// What a picture's header may claim; beyond any of these bounds the picture is refused before
// anything is decoded.
//
// The most pixels: a 200-megapixel phone camera's picture (16 320 x 12 240) with room.  Even at
// 1/8 of its size the decoder's work grows with them, and a few bytes of header may claim
// 65 535 x 65 535 (4.3 gigapixels).
inline constexpr std::int64_t kMaxJpegPixels = std::int64_t{256} * 1024 * 1024;
// The longest side: beyond any camera's (a 200-megapixel sensor is 16 320 pixels wide) and the
// panoramas phones stitch (up to about 30 000); JPEG itself allows 65 535.
inline constexpr int kMaxJpegSide = 32768;
// Colour components: CMYK pictures have 4, the most of any picture meant to be shown; a header may
// claim up to 255, and every one is a plane of memory and work.  (Of those within the bound, the
// gallery shows grey and colour pictures, 1 and 3 components.)
inline constexpr int kMaxJpegComponents = 4;
// Scans of a picture with more than one (a progressive one): libjpeg's own progressive pictures
// have 10, optimising encoders some 20.  Every scan passes over the picture's blocks again, so a
// few kilobytes of scans can cost minutes of work.
inline constexpr int kMaxJpegScans = 100;
// The work of one decode, in 8 x 8 blocks: each scan counts the blocks it covers as it goes by,
// the output the blocks of every row it makes.  Some 50 times the blocks of a 12-megapixel
// picture, a second or two of a core: a picture of many scans over many blocks stops here.
inline constexpr std::int64_t kMaxJpegWork = std::int64_t{64} * 1024 * 1024;

// What a JPEG's header says.
struct JpegHeader {
  int width = 0;
  int height = 0;
  int components = 0;
  bool progressive = false;
};

// A header read: the header when libjpeg could read it, and why the picture is refused when it
// claims more than the bounds (a short text; empty otherwise).
struct JpegHeaderRead {
  std::optional<JpegHeader> header;
  std::string refused;
};

// Reads the header of a JPEG (its markers up to the first scan) from the bytes given, which may be
// only the picture's first part, and checks it against the bounds.  Never throws for what the
// bytes hold.  Thread safe.
JpegHeaderRead ReadJpegHeader(std::string_view jpeg);

// Takes the rows of a picture being decoded, top to bottom, each width x 3 bytes of RGB.
class RowSink {
public:
  virtual void Row(const unsigned char* rgb) = 0;

protected:
  ~RowSink() = default;
};

// One picture's decode at a scale of libjpeg's (N/8, N from 1 to 8).  The header is read and
// checked when it is made; Run decodes.  Not thread safe; it may move between threads between its
// calls.
class JpegDecode {
public:
  // `jpeg` must stay valid for the object's life.
  explicit JpegDecode(std::string_view jpeg);
  ~JpegDecode();
  JpegDecode(const JpegDecode&) = delete;
  JpegDecode& operator=(const JpegDecode&) = delete;

  // Why the picture is not (or no further) decoded: a short text, empty while it may be.
  const std::string& Refused() const;
  // What its header says; valid while Refused() is empty.
  const JpegHeader& Header() const;

  // Chooses the smallest scale whose longer side still reaches `atLeast` (the whole picture when
  // none does).
  void ScaleTo(int atLeast);
  // The size of the rows Run gives, at the scale chosen.
  int Width() const;
  int Height() const;
  // The most libjpeg allocates for the decode at this scale: its coefficient buffers when the
  // picture has more than one scan (2 bytes for each coefficient of the whole picture, whatever
  // the scale), its tables and row buffers.
  std::size_t Memory() const;

  // Decodes at the scale chosen, giving every row to `sink`; libjpeg may allocate at most `memory`
  // bytes.  True when every row was given and the data held them all, up to the end-of-image
  // marker; false, with Refused() saying why, when the data ends early (kCutShortReason), breaks
  // off inside a scan or cannot be decoded (kDamagedReason), or the decode needs more scans, work
  // or memory than it may have.  Stray bytes before a marker leave a picture whole.  Call once,
  // while Refused() is empty.
  bool Run(RowSink& sink, std::size_t memory);

private:
  struct State;
  friend JpegHeaderRead ReadJpegHeader(std::string_view jpeg);
  std::unique_ptr<State> state_;
};

} // namespace picgallery
