// JPEG pictures made and read in the gallery's tests, with libjpeg-turbo.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <stdexcept>
#include <string>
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
                               int subsampling, int quality) {
  tjhandle enc = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(enc, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, subsampling, quality,
                  0) != 0) {
    tjDestroy(enc);
    throw std::runtime_error("tjCompress2 failed");
  }
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(enc);
  return jpeg;
}

// A JPEG of width x height whose quarters are red (top left), green (top right), blue (bottom
// left) and white (bottom right).
inline std::string quartersJpeg(int width, int height, int quality = 90) {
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
  return compressRgb(rgb, width, height, TJSAMP_444, quality);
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
