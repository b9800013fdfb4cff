#include "app/gallery/jpeg_segments.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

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

void JpegStructure::code(unsigned char b) noexcept {
  if (b == 0x00) {
    state_ = State::kMarker; // 0xFF 0x00 outside image data: stray bytes too
  } else if (b == kStartOfImage) {
    state_ = State::kDamaged;
  } else if (b == kEndOfImage) {
    state_ = State::kWhole;
  } else if (standsAlone(b)) {
    state_ = State::kMarker;
  } else {
    code_ = b;
    lengthBytes_ = 0;
    length_ = 0;
    state_ = State::kLength;
  }
}

void JpegStructure::Feed(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    switch (state_) {
    case State::kStart:
      if (b != (fed_ + i == 0 ? 0xFF : kStartOfImage)) {
        state_ = State::kNoJpeg;
      } else if (fed_ + i == 1) {
        state_ = State::kMarker;
      }
      break;
    case State::kMarker:
      if (b == 0xFF) {
        state_ = State::kCode;
      } // else a stray byte before a marker, which decoders skip (and some cameras write)
      break;
    case State::kCode:
      if (b != 0xFF) { // else a fill byte
        code(b);
      }
      break;
    case State::kLength:
      length_ = length_ << 8 | b;
      if (++lengthBytes_ == 2) {
        if (length_ < 2) {
          state_ = State::kDamaged;
        } else {
          length_ -= 2;
          state_ = length_ > 0             ? State::kBody
                   : code_ == kStartOfScan ? State::kData
                                           : State::kMarker;
        }
      }
      break;
    case State::kBody: {
      // The rest of the body at once.
      const std::size_t skipped = std::min(length_, bytes.size() - i);
      length_ -= skipped;
      i += skipped - 1;
      if (length_ == 0) {
        state_ = code_ == kStartOfScan ? State::kData : State::kMarker;
      }
      break;
    }
    case State::kData: {
      // Up to the next 0xFF at once.
      const void* found = std::memchr(bytes.data() + i, 0xFF, bytes.size() - i);
      if (found == nullptr) {
        i = bytes.size() - 1;
      } else {
        i = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
        state_ = State::kDataMarker;
      }
      break;
    }
    case State::kDataMarker:
      if (b == 0x00 || (b >= 0xD0 && b <= 0xD7)) {
        state_ = State::kData; // a stuffed zero or a restart marker: the data goes on
      } else if (b != 0xFF) {
        code(b); // the next marker: another scan's tables and header, or the end
      }
      break;
    case State::kWhole:
    case State::kDamaged:
    case State::kNoJpeg:
      fed_ += bytes.size();
      return;
    }
  }
  fed_ += bytes.size();
}

JpegStructure::Verdict JpegStructure::End() const noexcept {
  switch (state_) {
  case State::kWhole:
    return Verdict::kWhole;
  case State::kDamaged:
    return Verdict::kDamaged;
  case State::kNoJpeg:
    return Verdict::kNoJpeg;
  case State::kStart:
    return fed_ == 0 ? Verdict::kEmpty : Verdict::kNoJpeg;
  default:
    return Verdict::kCutShort;
  }
}

const char* JpegStructure::Reason(Verdict verdict) noexcept {
  switch (verdict) {
  case Verdict::kWhole:
    return "";
  case Verdict::kEmpty:
    return kEmptyReason;
  case Verdict::kNoJpeg:
    return kNoJpegReason;
  case Verdict::kCutShort:
    return kCutShortReason;
  case Verdict::kDamaged:
    return kDamagedReason;
  }
  return "";
}

} // namespace picgallery
