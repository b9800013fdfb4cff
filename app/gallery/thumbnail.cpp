#include "app/gallery/thumbnail.h"

#include "app/gallery/exif_block.h"
#include "app/gallery/jpeg_decoder.h"
#include "app/gallery/jpeg_segments.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace picgallery {
namespace {

struct HandleCloser {
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// One encoder per thread: making one costs more than a small thumbnail.  After a failure it is
// made anew, so that nothing of the failure is left for the next thumbnail.
thread_local Handle encoderHandle;

tjhandle encoder() {
  if (!encoderHandle) {
    encoderHandle.reset(tjInitCompress());
    if (!encoderHandle) {
      throw std::runtime_error("cannot start the JPEG encoder");
    }
  }
  return encoderHandle.get();
}

// The chroma subsampling of the thumbnails.
constexpr int kSubsampling = TJSAMP_420;
// What the encoder holds besides its output buffer, and rounding: a few tens of KiB.
constexpr std::size_t kEncoderMemory = 256 * 1024;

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
  const auto outputs = static_cast<std::size_t>(out);
  taps.first.reserve(outputs);
  taps.count.reserve(outputs);
  taps.offset.reserve(outputs);
  taps.weights.reserve(static_cast<std::size_t>(in) + 2 * outputs);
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

// Bytes the taps of `in` positions averaged down to `out` take at most.
std::size_t tapsMemory(int in, int out) {
  const auto o = static_cast<std::size_t>(out);
  return o * (2 * sizeof(int) + sizeof(std::size_t)) +
         (static_cast<std::size_t>(in) + 2 * o) * sizeof(float);
}

unsigned char toByte(float v) {
  return static_cast<unsigned char>(std::clamp(v + 0.5f, 0.0f, 255.0f));
}

// Where the pixel (x, y) of a width x height picture goes when it is turned and mirrored as EXIF
// orientation 2 to 8 asks, so that it shows upright.
struct Placed {
  int x;
  int y;
};
Placed place(int x, int y, int w, int h, int orientation) {
  switch (orientation) {
  case 2: // mirrored left to right
    return {w - 1 - x, y};
  case 3: // turned half way
    return {w - 1 - x, h - 1 - y};
  case 4: // mirrored top to bottom
    return {x, h - 1 - y};
  case 5: // mirrored along the diagonal from the top left
    return {y, x};
  case 6: // to be turned a quarter clockwise
    return {h - 1 - y, x};
  case 7: // mirrored along the other diagonal
    return {h - 1 - y, w - 1 - x};
  case 8: // to be turned a quarter counter-clockwise
    return {y, w - 1 - x};
  default:
    return {x, y};
  }
}

// The decoded rows of a picture, averaged down by area to width x height as they come (every
// input pixel counts by how much of it an output pixel covers) and placed upright: only the
// thumbnail and a row or two of sums are held, never the decoded picture.
class Shrinker final : public RowSink {
public:
  Shrinker(int inWidth, int inHeight, int width, int height, int orientation)
      : width_(width), height_(height), orientation_(orientation),
        across_(areaTaps(inWidth, width)), down_(areaTaps(inHeight, height)),
        row_(static_cast<std::size_t>(width) * 3), sums_(2 * row_.size()) {
    const bool swap = orientation >= 5 && orientation <= 8;
    image_.width = swap ? height : width;
    image_.height = swap ? width : height;
    image_.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  }

  // What it holds for a thumbnail of width x height from rows of inWidth x inHeight.
  static std::size_t Memory(int inWidth, int inHeight, int width, int height) {
    const auto w = static_cast<std::size_t>(width);
    return w * static_cast<std::size_t>(height) * 3 + 3 * w * 3 * sizeof(float) +
           tapsMemory(inWidth, width) + tapsMemory(inHeight, height);
  }

  void Row(const unsigned char* rgb) override {
    const int y = in_++;
    // Across: the row at the thumbnail's width.
    const auto w = static_cast<std::size_t>(width_);
    for (std::size_t x = 0; x < w; ++x) {
      float r = 0;
      float g = 0;
      float b = 0;
      const float* wt = across_.weights.data() + across_.offset[x];
      const unsigned char* p = rgb + static_cast<std::size_t>(across_.first[x]) * 3;
      for (int k = 0; k < across_.count[x]; ++k, p += 3) {
        r += wt[k] * p[0];
        g += wt[k] * p[1];
        b += wt[k] * p[2];
      }
      row_[x * 3] = r;
      row_[x * 3 + 1] = g;
      row_[x * 3 + 2] = b;
    }
    // Down: an input row is part of at most two output rows (the output is no taller than the
    // input), the one being summed and the next.
    for (int o = out_; o < std::min(out_ + 2, height_); ++o) {
      const auto oi = static_cast<std::size_t>(o);
      const int k = y - down_.first[oi];
      if (k < 0 || k >= down_.count[oi]) {
        continue;
      }
      const float wt = down_.weights[down_.offset[oi] + static_cast<std::size_t>(k)];
      float* sum = sums_.data() + static_cast<std::size_t>(o - out_) * row_.size();
      for (std::size_t i = 0; i < row_.size(); ++i) {
        sum[i] += wt * row_[i];
      }
    }
    // Every output row whose last input row this was is done.
    while (out_ < height_ && y == down_.first[static_cast<std::size_t>(out_)] +
                                      down_.count[static_cast<std::size_t>(out_)] - 1) {
      emit(sums_.data(), out_);
      std::copy(sums_.begin() + static_cast<std::ptrdiff_t>(row_.size()), sums_.end(),
                sums_.begin());
      std::fill(sums_.begin() + static_cast<std::ptrdiff_t>(row_.size()), sums_.end(), 0.0f);
      ++out_;
    }
  }

  // The thumbnail, once every row has come (rows that did not come are black).
  Image Take() { return std::move(image_); }

private:
  void emit(const float* sum, int y) {
    for (int x = 0; x < width_; ++x) {
      const Placed to = place(x, y, width_, height_, orientation_);
      unsigned char* d = image_.at(to.x, to.y);
      const float* s = sum + static_cast<std::size_t>(x) * 3;
      d[0] = toByte(s[0]);
      d[1] = toByte(s[1]);
      d[2] = toByte(s[2]);
    }
  }

  const int width_;
  const int height_;
  const int orientation_;
  const Taps across_;
  const Taps down_;
  std::vector<float> row_;  // the input row at the thumbnail's width
  std::vector<float> sums_; // the output rows being summed: out_ and the next
  Image image_;
  int in_ = 0;  // input rows so far
  int out_ = 0; // output rows done
};

// The rows of a picture that already has the thumbnail's size, placed upright.
class Placer final : public RowSink {
public:
  Placer(int width, int height, int orientation)
      : width_(width), height_(height), orientation_(orientation) {
    const bool swap = orientation >= 5 && orientation <= 8;
    image_.width = swap ? height : width;
    image_.height = swap ? width : height;
    image_.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  }
  void Row(const unsigned char* rgb) override {
    if (y_ >= height_) {
      return;
    }
    for (int x = 0; x < width_; ++x) {
      const Placed to = place(x, y_, width_, height_, orientation_);
      std::copy_n(rgb + static_cast<std::size_t>(x) * 3, 3, image_.at(to.x, to.y));
    }
    ++y_;
  }
  Image Take() { return std::move(image_); }

private:
  const int width_;
  const int height_;
  const int orientation_;
  Image image_;
  int y_ = 0;
};

} // namespace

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

ThumbnailJob::ThumbnailJob(std::string_view jpeg, int maxSide, int quality, std::size_t mostMemory)
    : jpeg_(jpeg), quality_(quality) {
  if (jpeg.empty()) {
    refused_ = kEmptyReason;
    return;
  }
  if (jpeg.size() < 4 || PictureContentType(jpeg) != "image/jpeg") {
    refused_ = kNoJpegReason;
    return;
  }
  decode_ = std::make_unique<JpegDecode>(jpeg);
  if (!decode_->Refused().empty()) {
    refused_ = decode_->Refused();
    return;
  }
  decode_->ScaleTo(maxSide);
  const int decodedWidth = decode_->Width();
  const int decodedHeight = decode_->Height();
  if (!decode_->Refused().empty() || decodedWidth <= 0 || decodedHeight <= 0) {
    refused_ = decode_->Refused().empty() ? kDamagedReason : decode_->Refused();
    return;
  }
  // The thumbnail's size follows from the picture's own, so that rounding at the decoder's scale
  // does not show.
  width_ = decodedWidth;
  height_ = decodedHeight;
  if (std::max(decodedWidth, decodedHeight) > maxSide) {
    const JpegHeader& header = decode_->Header();
    const double scale = static_cast<double>(maxSide) / std::max(header.width, header.height);
    width_ = std::clamp(static_cast<int>(std::lround(header.width * scale)), 1, maxSide);
    height_ = std::clamp(static_cast<int>(std::lround(header.height * scale)), 1, maxSide);
  }
  orientation_ = ExifOrientation(jpeg);

  // Decoding holds the decoder's buffers, its rows and the thumbnail's pixels; compressing holds
  // the pixels and the compressed bytes (a buffer of TurboJPEG's worst case, then their copy in
  // its place).
  const std::size_t decoding = decode_->Memory() +
                               std::size_t{static_cast<unsigned>(decodedWidth)} * 3 * 4 +
                               Shrinker::Memory(decodedWidth, decodedHeight, width_, height_);
  const std::size_t pixels = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  const std::size_t compressing = pixels * 3 + tjBufSize(width_, height_, kSubsampling);
  memory_ = std::max(decoding, compressing) + kEncoderMemory;
  if (memory_ > mostMemory) {
    const auto mib = [](std::size_t bytes) {
      return std::to_string((bytes + (1u << 20) - 1) >> 20);
    };
    refused_ = "needs " + mib(memory_) + " MiB to decode, more than " + mib(mostMemory) + " MiB";
  }
}

ThumbnailJob::~ThumbnailJob() = default;

std::optional<Thumbnail> ThumbnailJob::Run() {
  if (!refused_.empty() || !decode_) {
    return std::nullopt;
  }
  Image small;
  {
    const int decodedWidth = decode_->Width();
    const int decodedHeight = decode_->Height();
    // The decoder may take what the job has for decoding, less what the rows and pixels take.
    const std::size_t ours = std::size_t{static_cast<unsigned>(decodedWidth)} * 3 * 4 +
                             Shrinker::Memory(decodedWidth, decodedHeight, width_, height_);
    const std::size_t forDecoder = memory_ > ours ? memory_ - ours : 0;
    bool decoded = false;
    if (decodedWidth == width_ && decodedHeight == height_) {
      Placer placer(width_, height_, orientation_);
      decoded = decode_->Run(placer, forDecoder);
      small = placer.Take();
    } else {
      Shrinker shrinker(decodedWidth, decodedHeight, width_, height_, orientation_);
      decoded = decode_->Run(shrinker, forDecoder);
      small = shrinker.Take();
    }
    if (!decoded) {
      refused_ = decode_->Refused();
      decode_.reset();
      return std::nullopt;
    }
    decode_.reset(); // its buffers go before the compressed bytes come
  }

  tjhandle enc = encoder();
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  if (tjCompress2(enc, small.rgb.data(), small.width, 0, small.height, TJPF_RGB, &out, &outSize,
                  kSubsampling, quality_, 0) != 0) {
    const std::string error = tjGetErrorStr2(enc);
    tjFree(out);
    encoderHandle.reset();
    throw std::runtime_error("cannot compress a thumbnail: " + error);
  }
  Thumbnail thumbnail{{}, small.width, small.height};
  small = Image();
  thumbnail.jpeg.assign(reinterpret_cast<const char*>(out), outSize);
  tjFree(out);
  return thumbnail;
}

std::optional<Thumbnail> MakeThumbnail(std::string_view jpeg, int maxSide, int quality) {
  ThumbnailJob job(jpeg, maxSide, quality);
  return job.Run();
}

} // namespace picgallery
