#include "app/gallery/thumbnail.h"

#include "service/errors.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace picgallery {
namespace {

struct HandleCloser {
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// One decoder and one encoder per thread: making them costs more than a small thumbnail.
tjhandle decoder() {
  thread_local Handle handle(tjInitDecompress());
  if (!handle) {
    throw picserver::Exception("cannot start the JPEG decoder");
  }
  return handle.get();
}

tjhandle encoder() {
  thread_local Handle handle(tjInitCompress());
  if (!handle) {
    throw picserver::Exception("cannot start the JPEG encoder");
  }
  return handle.get();
}

struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb; // width * height * 3 bytes, rows top to bottom

  unsigned char* at(int x, int y) {
    return rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(x)) *
                            3;
  }
};

// For every output position, the first input position it covers and the share of each input
// position it covers, so that the shares of one output position add up to 1.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights; // count[i] weights per output position, one after the other
  std::vector<std::size_t> offset;
};

Taps areaTaps(int in, int out) {
  Taps taps;
  const double step = static_cast<double>(in) / out;
  for (int o = 0; o < out; ++o) {
    const double begin = o * step;
    const double end = std::min(static_cast<double>(in), (o + 1) * step);
    const int first = static_cast<int>(begin);
    const int last = std::min(in - 1, static_cast<int>(std::ceil(end)) - 1);
    taps.first.push_back(first);
    taps.count.push_back(last - first + 1);
    taps.offset.push_back(taps.weights.size());
    for (int i = first; i <= last; ++i) {
      const double covered = std::min(end, i + 1.0) - std::max(begin, static_cast<double>(i));
      taps.weights.push_back(static_cast<float>(covered / step));
    }
  }
  return taps;
}

unsigned char toByte(float v) {
  return static_cast<unsigned char>(std::clamp(v + 0.5f, 0.0f, 255.0f));
}

// Averages the image down to width x height by area (every input pixel counts by how much of it
// an output pixel covers).
Image shrink(const Image& in, int width, int height) {
  const Taps across = areaTaps(in.width, width);
  const Taps down = areaTaps(in.height, height);
  const auto w = static_cast<std::size_t>(width);
  std::vector<float> rows(static_cast<std::size_t>(in.height) * w * 3);
  for (int y = 0; y < in.height; ++y) {
    const unsigned char* src =
        in.rgb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(in.width) * 3;
    float* dst = rows.data() + static_cast<std::size_t>(y) * w * 3;
    for (std::size_t x = 0; x < w; ++x) {
      float r = 0;
      float g = 0;
      float b = 0;
      const float* wt = across.weights.data() + across.offset[x];
      const unsigned char* p = src + static_cast<std::size_t>(across.first[x]) * 3;
      for (int k = 0; k < across.count[x]; ++k, p += 3) {
        r += wt[k] * p[0];
        g += wt[k] * p[1];
        b += wt[k] * p[2];
      }
      dst[x * 3] = r;
      dst[x * 3 + 1] = g;
      dst[x * 3 + 2] = b;
    }
  }
  Image out{width, height, std::vector<unsigned char>(w * static_cast<std::size_t>(height) * 3)};
  std::vector<float> sum(w * 3);
  for (int y = 0; y < height; ++y) {
    const auto yi = static_cast<std::size_t>(y);
    std::fill(sum.begin(), sum.end(), 0.0f);
    const float* wt = down.weights.data() + down.offset[yi];
    for (int k = 0; k < down.count[yi]; ++k) {
      const float* row = rows.data() + static_cast<std::size_t>(down.first[yi] + k) * w * 3;
      for (std::size_t i = 0; i < w * 3; ++i) {
        sum[i] += wt[k] * row[i];
      }
    }
    unsigned char* dst = out.rgb.data() + yi * w * 3;
    for (std::size_t i = 0; i < w * 3; ++i) {
      dst[i] = toByte(sum[i]);
    }
  }
  return out;
}

// Turns and mirrors the pixels as EXIF orientation 2 to 8 asks, so that they show upright.
Image orient(Image in, int orientation) {
  if (orientation < 2 || orientation > 8) {
    return in;
  }
  const bool swap = orientation >= 5;
  Image out{swap ? in.height : in.width, swap ? in.width : in.height,
            std::vector<unsigned char>(in.rgb.size())};
  const int w = in.width;
  const int h = in.height;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int dx = x;
      int dy = y;
      switch (orientation) {
      case 2: // mirrored left to right
        dx = w - 1 - x;
        break;
      case 3: // turned half way
        dx = w - 1 - x;
        dy = h - 1 - y;
        break;
      case 4: // mirrored top to bottom
        dy = h - 1 - y;
        break;
      case 5: // mirrored along the diagonal from the top left
        dx = y;
        dy = x;
        break;
      case 6: // to be turned a quarter clockwise
        dx = h - 1 - y;
        dy = x;
        break;
      case 7: // mirrored along the other diagonal
        dx = h - 1 - y;
        dy = w - 1 - x;
        break;
      default: // 8: to be turned a quarter counter-clockwise
        dx = y;
        dy = w - 1 - x;
        break;
      }
      const unsigned char* s = in.at(x, y);
      unsigned char* d = out.at(dx, dy);
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
  return out;
}

std::uint32_t readNumber(const unsigned char* p, int bytes, bool bigEndian) noexcept {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    const unsigned shift = static_cast<unsigned>(8 * (bigEndian ? bytes - 1 - i : i));
    v |= static_cast<std::uint32_t>(p[i]) << shift;
  }
  return v;
}

// The orientation tag of a TIFF structure (the body of an Exif segment after "Exif\0\0").
int tiffOrientation(const unsigned char* tiff, std::size_t size) noexcept {
  if (size < 8) {
    return 1;
  }
  bool big = false;
  if (tiff[0] == 'M' && tiff[1] == 'M') {
    big = true;
  } else if (!(tiff[0] == 'I' && tiff[1] == 'I')) {
    return 1;
  }
  if (readNumber(tiff + 2, 2, big) != 42) {
    return 1;
  }
  const std::uint32_t ifd = readNumber(tiff + 4, 4, big);
  if (ifd > size - 2) {
    return 1;
  }
  const std::uint32_t entries = readNumber(tiff + ifd, 2, big);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t at = std::size_t{ifd} + 2 + std::size_t{i} * 12;
    if (at + 12 > size) {
      return 1;
    }
    const unsigned char* entry = tiff + at;
    if (readNumber(entry, 2, big) != 0x0112) {
      continue;
    }
    const std::uint32_t type = readNumber(entry + 2, 2, big);
    const std::uint32_t count = readNumber(entry + 4, 4, big);
    if (type != 3 || count != 1) { // one SHORT, held in the entry itself
      return 1;
    }
    const std::uint32_t value = readNumber(entry + 8, 2, big);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

} // namespace

int ExifOrientation(std::string_view jpeg) noexcept {
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  const std::size_t size = jpeg.size();
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) {
    return 1;
  }
  std::size_t pos = 2;
  // Every step moves on by at least two bytes, so the walk ends within the data.
  while (pos + 4 <= size) {
    if (data[pos] != 0xFF) {
      return 1;
    }
    const unsigned char marker = data[pos + 1];
    if (marker == 0xFF) { // a fill byte
      ++pos;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) { // the image data or its end: no more metadata
      return 1;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // markers without a length
      pos += 2;
      continue;
    }
    const std::size_t length = readNumber(data + pos + 2, 2, true);
    if (length < 2 || pos + 2 + length > size) {
      return 1;
    }
    const unsigned char* body = data + pos + 4;
    const std::size_t bodySize = length - 2;
    if (marker == 0xE1 && bodySize >= 6 &&
        std::string_view(reinterpret_cast<const char*>(body), 6) ==
            std::string_view("Exif\0\0", 6)) {
      return tiffOrientation(body + 6, bodySize - 6);
    }
    pos += 2 + length;
  }
  return 1;
}

std::string_view PictureContentType(std::string_view b) noexcept {
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") {
    return "image/jpeg";
  }
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n") {
    return "image/png";
  }
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) {
    return "image/gif";
  }
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return "application/octet-stream";
}

std::optional<Thumbnail> MakeThumbnail(std::string_view jpeg, int maxSide, int quality) {
  if (jpeg.size() < 4 || PictureContentType(jpeg) != "image/jpeg") {
    return std::nullopt;
  }
  tjhandle dec = decoder();
  const auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto srcSize = static_cast<unsigned long>(jpeg.size());
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(dec, src, srcSize, &width, &height, &subsampling, &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    return std::nullopt;
  }

  // The smallest scale at which the longer side still reaches maxSide (or the whole picture).
  int factorCount = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&factorCount);
  const int longer = std::max(width, height);
  tjscalingfactor best{1, 1};
  for (int i = 0; factors != nullptr && i < factorCount; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom || TJSCALED(longer, f) < maxSide) {
      continue;
    }
    if (TJSCALED(longer, f) < TJSCALED(longer, best)) {
      best = f;
    }
  }
  Image decoded;
  decoded.width = TJSCALED(width, best);
  decoded.height = TJSCALED(height, best);
  if (static_cast<long long>(decoded.width) * decoded.height > kMaxDecodedPixels) {
    return std::nullopt;
  }
  decoded.rgb.resize(static_cast<std::size_t>(decoded.width) *
                     static_cast<std::size_t>(decoded.height) * 3);
  if (tjDecompress2(dec, src, srcSize, decoded.rgb.data(), decoded.width, 0, decoded.height,
                    TJPF_RGB, TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(dec) != TJERR_WARNING) {
    return std::nullopt; // a warning (a picture cut short, say) still leaves a picture to show
  }

  // The thumbnail's size follows from the picture's own, so that rounding at the decoder's
  // scale does not show.
  Image small = std::move(decoded);
  if (std::max(small.width, small.height) > maxSide) {
    const double scale = static_cast<double>(maxSide) / longer;
    const int w = std::clamp(static_cast<int>(std::lround(width * scale)), 1, maxSide);
    const int h = std::clamp(static_cast<int>(std::lround(height * scale)), 1, maxSide);
    small = shrink(small, w, h);
  }
  small = orient(std::move(small), ExifOrientation(jpeg));

  tjhandle enc = encoder();
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  if (tjCompress2(enc, small.rgb.data(), small.width, 0, small.height, TJPF_RGB, &out, &outSize,
                  TJSAMP_420, quality, 0) != 0) {
    tjFree(out);
    throw picserver::Exception(std::string("cannot compress a thumbnail: ") + tjGetErrorStr2(enc));
  }
  Thumbnail thumbnail{std::string(reinterpret_cast<const char*>(out), outSize), small.width,
                      small.height};
  tjFree(out);
  return thumbnail;
}

} // namespace picgallery
