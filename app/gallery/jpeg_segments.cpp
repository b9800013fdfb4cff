#include "app/gallery/jpeg_segments.h"

#include <cstddef>

namespace picgallery {
namespace {

constexpr unsigned char kStartOfImage = 0xD8;
constexpr unsigned char kEndOfImage = 0xD9;
constexpr unsigned char kStartOfScan = 0xDA;
constexpr unsigned char kApp1 = 0xE1;
constexpr std::string_view kExifId("Exif\0\0", 6);

// Markers that stand alone, without a length: TEM and the restart markers.
bool standsAlone(unsigned char marker) {
  return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

// The frame headers: SOF0 to SOF15 but for DHT (0xC4), JPG (0xC8) and DAC (0xCC).
bool isFrame(unsigned char marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// A frame header's body: precision, height, width, the number of components, then three bytes
// for each; nothing when it is shorter than that.
std::optional<JpegFrame> frameOf(unsigned char marker, std::string_view body) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(body[at]); };
  if (body.size() < 6) {
    return std::nullopt;
  }
  JpegFrame frame;
  frame.marker = marker;
  frame.precision = byte(0);
  frame.height = byte(1) << 8 | byte(2);
  frame.width = byte(3) << 8 | byte(4);
  frame.components = byte(5);
  if (body.size() < 6 + 3 * std::size_t{byte(5)}) {
    return std::nullopt;
  }
  return frame;
}

} // namespace

JpegSegments ReadJpegSegments(std::string_view jpeg) noexcept {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(jpeg[at]); };
  JpegSegments read;
  if (jpeg.size() < 2 || byte(0) != 0xFF || byte(1) != kStartOfImage) {
    return read;
  }
  bool frameSeen = false;
  std::size_t pos = 2;
  for (int segments = 0;; ++segments) {
    if (segments == kMaxJpegSegments) {
      read.end = JpegSegmentsEnd::kTooMany;
      return read;
    }
    // A marker: 0xFF, any number of 0xFF fill bytes, then its code.
    if (pos >= jpeg.size()) {
      read.end = JpegSegmentsEnd::kCut;
      return read;
    }
    if (byte(pos) != 0xFF) {
      read.end = JpegSegmentsEnd::kDamaged;
      return read;
    }
    while (pos < jpeg.size() && byte(pos) == 0xFF) {
      ++pos;
    }
    if (pos >= jpeg.size()) {
      read.end = JpegSegmentsEnd::kCut;
      return read;
    }
    const unsigned char marker = byte(pos++);
    if (marker == 0x00) { // a stuffed zero, as in image data: no marker
      read.end = JpegSegmentsEnd::kDamaged;
      return read;
    }
    if (marker == kStartOfScan || marker == kEndOfImage) {
      read.end = marker == kStartOfScan ? JpegSegmentsEnd::kScan : JpegSegmentsEnd::kEndOfImage;
      return read;
    }
    if (standsAlone(marker)) {
      continue;
    }
    // A segment: its length counts itself (two bytes) and the body after it.
    if (jpeg.size() - pos < 2) {
      read.end = JpegSegmentsEnd::kCut;
      return read;
    }
    const std::size_t length = std::size_t{byte(pos)} << 8 | byte(pos + 1);
    if (length < 2) {
      read.end = JpegSegmentsEnd::kDamaged;
      return read;
    }
    if (length > jpeg.size() - pos) {
      read.end = JpegSegmentsEnd::kCut;
      return read;
    }
    const std::string_view body = jpeg.substr(pos + 2, length - 2);
    pos += length;
    if (isFrame(marker) && !frameSeen) {
      frameSeen = true;
      read.frame = frameOf(marker, body);
    } else if (marker == kApp1 && read.exif.empty() && body.starts_with(kExifId)) {
      read.exif = body;
    }
  }
}

} // namespace picgallery
