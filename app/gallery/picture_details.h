// What the gallery tells of a picture besides its bytes: its size in pixels and what its EXIF
// says (when it was taken, with what camera and settings), read with libexif.
#pragma once

#include <string>
#include <string_view>

namespace picgallery {

// The bytes of a picture read for its details: the EXIF segment is at most 64 KiB and comes first,
// the frame header (the size in pixels) after it and any colour profile.
inline constexpr std::size_t kDetailsPrefix = 256 * 1024;

struct PictureDetails {
  int width = 0;  // pixels as the picture is shown (its EXIF orientation applied); 0: unknown
  int height = 0;
  // Texts of the EXIF fields, each printable ASCII (at most 64 characters), empty when absent.
  std::string taken;       // DateTimeOriginal (else DateTime) as "2024-05-01 14:03:22"
  std::string make;        // camera make, e.g. "Canon"
  std::string model;       // camera model
  std::string exposure;    // exposure time, e.g. "1/250 s" or "2 s"
  std::string aperture;    // f-number, e.g. "f/2.8"
  std::string focalLength; // e.g. "35 mm"
  std::string iso;         // e.g. "100"
};

// The details of a picture from its first bytes (up to kDetailsPrefix of them, or all when it is
// shorter).  Whatever the bytes are, it returns (a non-JPEG or damaged EXIF gives empty fields)
// and reads nothing outside them.  Thread safe.
PictureDetails ReadPictureDetails(std::string_view firstBytes);

} // namespace picgallery
