// Thumbnails of JPEG pictures, made with libjpeg-turbo.
//
// The picture is decoded at the smallest of the decoder's scales (1/8, 2/8 … 8/8) that still
// gives at least the target size, so a large photo is never decoded at full size; the result is
// averaged down to the target by area, turned as its EXIF orientation says, and compressed again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace picgallery {

inline constexpr int kThumbnailSide = 320;   // longest side of a thumbnail, in pixels
inline constexpr int kThumbnailQuality = 80; // its JPEG quality
// The decoder's output for one picture is refused beyond this many pixels (a header may claim
// up to 65535 x 65535, which even at 1/8 would take 200 MB).
inline constexpr long long kMaxDecodedPixels = 16LL * 1024 * 1024;

struct Thumbnail {
  std::string jpeg;
  int width = 0;
  int height = 0;
};

// The thumbnail of a JPEG picture whose longer side is at most maxSide (a smaller picture keeps
// its size); nothing when the bytes are no JPEG the decoder can read.  Thread safe.
std::optional<Thumbnail> MakeThumbnail(std::string_view jpeg, int maxSide = kThumbnailSide,
                                       int quality = kThumbnailQuality);

// The EXIF orientation (1 to 8) of a JPEG: the value of tag 0x0112 in the first IFD of its APP1
// Exif segment; 1 when there is none or it cannot be read.  Reads only inside the given bytes.
int ExifOrientation(std::string_view jpeg) noexcept;

// The media type of a picture from its first bytes: JPEG, PNG, GIF, WebP, or
// "application/octet-stream".
std::string_view PictureContentType(std::string_view bytes) noexcept;

} // namespace picgallery
