// Thumbnails of JPEG pictures, made with libjpeg-turbo.
//
// The picture is decoded (jpeg_decoder.h) at the smallest of the decoder's scales (1/8, 2/8 … 8/8)
// that still gives at least the target size, so a large photo is never decoded at full size; its
// rows are averaged down to the target by area as they come, so that the decoded picture is never
// held whole, placed as its EXIF orientation says (exif_block.h), and compressed again with
// TurboJPEG.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace picgallery {

class JpegDecode;

inline constexpr int kThumbnailSide = 320;   // longest side of a thumbnail, in pixels
inline constexpr int kThumbnailQuality = 80; // its JPEG quality
// The most memory one thumbnail may take while it is made, when its maker sets no other bound:
// three quarters of the gallery's default memory budget (64 MiB), as the gallery allows
// (MemoryBudget::DecodingShare).
inline constexpr std::size_t kThumbnailMemory = 48u * 1024 * 1024;

struct Thumbnail {
  std::string jpeg;
  int width = 0;
  int height = 0;
};

// One thumbnail to make.  Made, it has read the picture's header and knows the thumbnail's size
// and the memory it takes at most; Run decodes and compresses.  A picture that is no JPEG, is
// damaged, claims more than the decoder's bounds (jpeg_decoder.h) or needs more memory than the
// job may take is refused, with a short reason.  It may move between threads between its calls.
class ThumbnailJob {
public:
  // `jpeg` must stay valid for the job's life.  The thumbnail's longer side is at most maxSide (a
  // smaller picture keeps its size).
  ThumbnailJob(std::string_view jpeg, int maxSide = kThumbnailSide, int quality = kThumbnailQuality,
               std::size_t mostMemory = kThumbnailMemory);
  ~ThumbnailJob();
  ThumbnailJob(const ThumbnailJob&) = delete;
  ThumbnailJob& operator=(const ThumbnailJob&) = delete;

  // Why there is no thumbnail: empty while there may be one.
  const std::string& Refused() const { return refused_; }
  // The most the job holds while it runs, the picture's own bytes aside: the decoder's buffers,
  // the thumbnail's pixels and its compressed bytes.
  std::size_t Memory() const { return memory_; }
  // Decodes and compresses, once; nothing when the picture is refused (Refused() says why).
  // Throws std::runtime_error when the compression fails.
  std::optional<Thumbnail> Run();

private:
  std::string_view jpeg_;
  int quality_;
  std::unique_ptr<JpegDecode> decode_; // until it has run
  int width_ = 0;                      // the thumbnail's size, before it is turned
  int height_ = 0;
  int orientation_ = 1;
  std::size_t memory_ = 0;
  std::string refused_;
};

// The thumbnail of a JPEG picture (ThumbnailJob with the default bound on memory); nothing when
// the picture is refused.  Thread safe.
std::optional<Thumbnail> MakeThumbnail(std::string_view jpeg, int maxSide = kThumbnailSide,
                                       int quality = kThumbnailQuality);

// The media type of a picture from its first bytes: JPEG, PNG, GIF, WebP, or
// "application/octet-stream".
std::string_view PictureContentType(std::string_view bytes) noexcept;

} // namespace picgallery
