// JPEG pictures made and read in the gallery's tests, with libjpeg-turbo.
#pragma once

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace picgallery::test {

struct Rgb {
  unsigned char r, g, b;
};

inline constexpr Rgb kRed{230, 20, 20};
inline constexpr Rgb kGreen{20, 200, 20};
inline constexpr Rgb kBlue{20, 20, 230};
inline constexpr Rgb kWhite{250, 250, 250};

// RGB rows, top to bottom, as a JPEG.
inline std::string compressRgb(const std::vector<unsigned char>& rgb, int width, int height,
                               int subsampling, int quality, int flags = 0) {
  tjhandle enc = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(enc, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, subsampling, quality,
                  flags) != 0) {
    tjDestroy(enc);
    throw std::runtime_error("tjCompress2 failed");
  }
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(enc);
  return jpeg;
}

// RGB rows of width x height whose quarters are red (top left), green (top right), blue (bottom
// left) and white (bottom right).
inline std::vector<unsigned char> quartersRgb(int width, int height) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width * height * 3));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool right = x >= width / 2;
      const bool bottom = y >= height / 2;
      const Rgb c = bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
      unsigned char* p = rgb.data() + (y * width + x) * 3;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  return rgb;
}

// A JPEG of those quarters.
inline std::string quartersJpeg(int width, int height, int quality = 90) {
  return compressRgb(quartersRgb(width, height), width, height, TJSAMP_444, quality);
}

// A JPEG of width x height of coloured noise: it compresses as little as a JPEG does, so that
// its smaller forms are as large as they get.
inline std::string noiseJpeg(int width, int height, unsigned seed, int quality = 85) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width * height * 3));
  std::uint32_t state = seed * 2654435761u + 1u;
  for (unsigned char& c : rgb) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<unsigned char>(state >> 24);
  }
  return compressRgb(rgb, width, height, TJSAMP_420, quality);
}

// A progressive JPEG of width x height (TJSAMP_GRAY, TJSAMP_420, TJSAMP_444 ...) with the
// quarters of quartersJpeg, as libjpeg-turbo's default progression writes it.
inline std::string progressiveJpeg(int width, int height, int subsampling) {
  return compressRgb(quartersRgb(width, height), width, height, subsampling, 90,
                     TJFLAG_PROGRESSIVE);
}

// Encodes `samples` (width * height * components bytes, rows top to bottom) with libjpeg: colour
// space `space` (JCS_UNKNOWN keeps the components as they are), and, when `scans` is above 0, a
// progression of that many scans of one component: the DC coefficients, then each AC coefficient
// in a scan of its own followed by refinements of one bit each (1 + 63 * 8 scans at most).
inline std::string encodeJpeg(const std::vector<unsigned char>& samples, int width, int height,
                              int components, J_COLOR_SPACE space, int scans = 0) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  std::vector<jpeg_scan_info> script;
  if (scans > 0) {
    script.push_back({1, {0}, 0, 0, 0, 0});
    for (int k = 1; k <= 63 && static_cast<int>(script.size()) < scans; ++k) {
      script.push_back({1, {0}, k, k, 0, 7});
      for (int bit = 7; bit >= 1 && static_cast<int>(script.size()) < scans; --bit) {
        script.push_back({1, {0}, k, k, bit, bit - 1});
      }
    }
    cinfo.scan_info = script.data();
    cinfo.num_scans = static_cast<int>(script.size());
  }
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t rowBytes = static_cast<std::size_t>(width * components);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(samples.data()) + cinfo.next_scanline * rowBytes;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return jpeg;
}

// A grey progressive JPEG of `scans` scans (encodeJpeg), a gradient.
inline std::string scansJpeg(int width, int height, int scans) {
  std::vector<unsigned char> grey(static_cast<std::size_t>(width * height));
  for (std::size_t i = 0; i < grey.size(); ++i) {
    grey[i] = static_cast<unsigned char>(i * 7);
  }
  return encodeJpeg(grey, width, height, 1, JCS_GRAYSCALE, scans);
}

// A grey JPEG of 16 x 16 pixels whose frame header claims `components` components (1 to 255),
// each sampled as the first; only the first has a scan.
inline std::string componentsJpeg(int components) {
  std::vector<unsigned char> grey(16 * 16, 100);
  const std::string jpeg = encodeJpeg(grey, 16, 16, 1, JCS_GRAYSCALE);
  const std::size_t sof = jpeg.find("\xFF\xC0");
  if (sof == std::string::npos) {
    throw std::runtime_error("no frame header");
  }
  const std::size_t length =
      static_cast<unsigned char>(jpeg[sof + 2]) * 256u + static_cast<unsigned char>(jpeg[sof + 3]);
  std::string frame = jpeg.substr(sof, 9); // marker, length, precision, height, width
  const std::size_t newLength = 8 + 3 * static_cast<std::size_t>(components);
  frame[2] = static_cast<char>(newLength >> 8);
  frame[3] = static_cast<char>(newLength & 0xFF);
  frame.push_back(static_cast<char>(components));
  const std::string first = jpeg.substr(sof + 10, 3); // id, sampling, quantisation table
  for (int c = 0; c < components; ++c) {
    frame.push_back(static_cast<char>(first[0] + c));
    frame += first.substr(1);
  }
  return jpeg.substr(0, sof) + frame + jpeg.substr(sof + 2 + length);
}

// The JPEG with its frame header (its first SOF0, SOF1 or SOF2) claiming width x height instead.
inline std::string claiming(std::string jpeg, int width, int height) {
  for (std::size_t at = 2; at + 9 <= jpeg.size(); ++at) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    if (static_cast<unsigned char>(jpeg[at]) == 0xFF && marker >= 0xC0 && marker <= 0xC2) {
      jpeg[at + 5] = static_cast<char>(height >> 8);
      jpeg[at + 6] = static_cast<char>(height & 0xFF);
      jpeg[at + 7] = static_cast<char>(width >> 8);
      jpeg[at + 8] = static_cast<char>(width & 0xFF);
      return jpeg;
    }
  }
  throw std::runtime_error("no frame header");
}

// Bytes of a fixed pseudo-random sequence: no picture, but no pattern a decoder could rely on.
inline std::string randomBytes(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 7u;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The TIFF body of an Exif segment with one IFD entry: the orientation tag.
inline std::string exifTiff(int orientation, bool bigEndian = false) {
  auto u16 = [bigEndian](unsigned v) {
    return bigEndian ? std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}
                     : std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  };
  auto u32 = [&](unsigned v) {
    return bigEndian ? u16(v >> 16) + u16(v & 0xFFFF) : u16(v & 0xFFFF) + u16(v >> 16);
  };
  return std::string(bigEndian ? "MM" : "II") + u16(42) + u32(8) + u16(1) + u16(0x0112) + u16(3) +
         u32(1) + u16(static_cast<unsigned>(orientation)) + u16(0) + u32(0);
}

// An EXIF segment's TIFF structure written by hand, little-endian, for EXIF that no encoder writes:
// IFDs at given offsets, each its entries and the offset of the next IFD, and bytes placed
// anywhere.
class Tiff {
public:
  struct Entry {
    std::uint16_t tag;
    std::uint16_t type; // 2 ASCII, 3 SHORT, 4 LONG
    std::uint32_t count;
    std::uint32_t value; // the value itself, or the offset of the values
  };
  explicit Tiff(std::size_t size) : bytes_(size, '\0') {
    put(0, "II");
    put16(2, 42);
    put32(4, 8); // IFD0 right after the header
  }
  // An IFD at `at`; `count` says how many entries it claims (the entries given, unless told).
  Tiff& Ifd(std::size_t at, const std::vector<Entry>& entries, std::uint32_t next = 0,
            std::optional<std::uint16_t> count = std::nullopt) {
    if (at + 2 + 12 * entries.size() + 4 > bytes_.size()) {
      throw std::logic_error("an IFD past the end");
    }
    put16(at, count.value_or(static_cast<std::uint16_t>(entries.size())));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::size_t e = at + 2 + 12 * i;
      put16(e, entries[i].tag);
      put16(e + 2, entries[i].type);
      put32(e + 4, entries[i].count);
      put32(e + 8, entries[i].value);
    }
    put32(at + 2 + 12 * entries.size(), next);
    return *this;
  }
  Tiff& Put(std::size_t at, std::string_view bytes) {
    put(at, bytes);
    return *this;
  }
  // The body of an Exif segment.
  std::string Body() const { return std::string("Exif\0\0", 6) + bytes_; }

private:
  void put(std::size_t at, std::string_view b) { bytes_.replace(at, b.size(), b); }
  void put16(std::size_t at, std::uint32_t v) {
    bytes_[at] = static_cast<char>(v & 0xFF);
    bytes_[at + 1] = static_cast<char>(v >> 8);
  }
  void put32(std::size_t at, std::uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  }
  std::string bytes_;
};

inline constexpr std::uint16_t kMake = 0x010F;
inline constexpr std::uint16_t kModel = 0x0110;
inline constexpr std::uint16_t kDateTimeOriginal = 0x9003;
inline constexpr std::uint16_t kExifPointer = 0x8769;
inline constexpr std::uint16_t kGpsPointer = 0x8825;
inline constexpr std::uint16_t kInteropPointer = 0xA005;
inline constexpr std::uint16_t kThumbnailOffset = 0x0201;
inline constexpr std::uint16_t kThumbnailLength = 0x0202;

// The JPEG with a comment segment of `text` right after its start marker: other bytes, the same
// picture.
inline std::string withComment(const std::string& jpeg, const std::string& text) {
  const std::size_t length = text.size() + 2;
  return jpeg.substr(0, 2) + "\xFF\xFE" + static_cast<char>(length >> 8) +
         static_cast<char>(length & 0xFF) + text + jpeg.substr(2);
}

// A JPEG with an APP1 segment of the given body right after its start marker.
inline std::string withApp1(const std::string& jpeg, const std::string& body) {
  const std::size_t length = body.size() + 2;
  std::string segment = "\xFF\xE1";
  segment.push_back(static_cast<char>(length >> 8));
  segment.push_back(static_cast<char>(length & 0xFF));
  return jpeg.substr(0, 2) + segment + body + jpeg.substr(2);
}

inline std::string withOrientation(const std::string& jpeg, int orientation,
                                   bool bigEndian = false) {
  return withApp1(jpeg, std::string("Exif\0\0", 6) + exifTiff(orientation, bigEndian));
}

// The JPEG with an EXIF block right after its start marker that says it was taken at `taken`
// ("YYYY:MM:DD HH:MM:SS"): DateTimeOriginal in the EXIF sub-IFD.
inline std::string withDateTaken(const std::string& jpeg, const std::string& taken) {
  Tiff tiff(64);
  tiff.Ifd(8, {{kExifPointer, 4, 1, 26}});
  tiff.Ifd(26, {{kDateTimeOriginal, 2, 20, 44}});
  tiff.Put(44, taken.substr(0, 19));
  return withApp1(jpeg, tiff.Body());
}

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  Rgb at(int x, int y) const {
    const unsigned char* p = rgb.data() + (y * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

inline Decoded decodeJpeg(const std::string& jpeg) {
  tjhandle dec = tjInitDecompress();
  Decoded d;
  int subsampling = 0;
  int colorspace = 0;
  const auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(dec, src, jpeg.size(), &d.width, &d.height, &subsampling, &colorspace) !=
      0) {
    tjDestroy(dec);
    throw std::runtime_error("not a JPEG");
  }
  d.rgb.resize(static_cast<std::size_t>(d.width * d.height * 3));
  const int rc =
      tjDecompress2(dec, src, jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
  tjDestroy(dec);
  if (rc != 0) {
    throw std::runtime_error("cannot decode");
  }
  return d;
}

// The nearest of the four quarter colours: 'R', 'G', 'B' or 'W'.
inline char colourName(Rgb c) {
  const std::pair<char, Rgb> named[] = {{'R', kRed}, {'G', kGreen}, {'B', kBlue}, {'W', kWhite}};
  char best = '?';
  int bestDistance = 1 << 30;
  for (const auto& [name, ref] : named) {
    const int dr = c.r - ref.r;
    const int dg = c.g - ref.g;
    const int db = c.b - ref.b;
    const int d = dr * dr + dg * dg + db * db;
    if (d < bestDistance) {
      bestDistance = d;
      best = name;
    }
  }
  return best;
}

// The colours at the middle of the four quarters of a picture: top left, top right, bottom
// left, bottom right.
inline std::string quarterColours(const Decoded& d) {
  const int x0 = d.width / 4;
  const int x1 = d.width * 3 / 4;
  const int y0 = d.height / 4;
  const int y1 = d.height * 3 / 4;
  return {colourName(d.at(x0, y0)), colourName(d.at(x1, y0)), colourName(d.at(x0, y1)),
          colourName(d.at(x1, y1))};
}

} // namespace picgallery::test
