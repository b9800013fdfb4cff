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
  // Pixels as the picture is shown (orientations 5 to 8 swap the two), from the JPEG's frame
  // header; 0 when the first bytes do not hold it or libjpeg cannot read it.
  int width = 0;
  int height = 0;
  // Texts of the EXIF fields, empty when absent or of another format: printable ASCII only
  // (other bytes dropped), no spaces at either end, at most 64 characters.
  std::string taken;       // DateTimeOriginal (else DateTime) as "2024-05-01 14:03:22"; only
                           // an EXIF date "YYYY:MM:DD HH:MM:SS" (not of zeros) is shown
  std::string make;        // camera make, e.g. "Canon"
  std::string model;       // camera model
  std::string exposure;    // exposure time: "1/250 s" below a second (1/N, N rounded), else
                           // the seconds with at most one decimal, "2 s" or "2.5 s"
  std::string aperture;    // f-number with at most one decimal, "f/2.8" or "f/8"
  std::string focalLength; // with at most one decimal, "35 mm"
  std::string iso;         // ISOSpeedRatings, e.g. "100"
  // Why the gallery does not show the picture, when its header says so already: it claims more
  // than the decoder's bounds (jpeg_decoder.h), e.g. "more than 268 megapixels".
  std::string problem;
};

// The details of a picture from its first bytes (up to kDetailsPrefix of them, or all when it is
// shorter).  The EXIF is read only from an APP1 segment that lies wholly inside the bytes.
// Whatever the bytes are, it returns (a non-JPEG or damaged EXIF gives empty fields) and reads
// nothing outside them.  Thread safe.
PictureDetails ReadPictureDetails(std::string_view firstBytes);

// When a picture was taken, from its EXIF block alone (as PictureDetails::taken, the block read
// as ReadPictureDetails reads it): empty when its first bytes hold none.  Thread safe.
std::string TakenOf(std::string_view firstBytes);

// When a picture was taken as its name tells, for a picture without that in its EXIF: the first
// date in the name, as cameras, phones and programs write them ("IMG_20240501_140322.jpg",
// "PXL_20240501_140322123.jpg", "2024-05-01 14.03.22.jpg", "Screenshot_2024-05-01-14-03-22",
// "photo 2024_05_01.jpg"): year (1900 to 2099), month and day, as eight digits or with "-", "_"
// or "." between them, not inside a longer run of digits; then the time of day when one follows
// (after "_", "-", " ", "T" or " at "), as six digits or with "-", "." or ":" between them.  As
// "YYYY-MM-DD HH:MM:SS", or "YYYY-MM-DD" without a time; empty when the name holds no date.
std::string DateFromName(std::string_view name);

} // namespace picgallery
