// The thumbnail benchmark's two halves (tools/bench-thumbnails.sh runs them):
//   thumbnail_bench make FOLDER COUNT WIDTH HEIGHT   writes COUNT photo-like JPEGs (quality 90,
//                                                   4:2:0 like a camera's) named photo-NN.jpg
//   thumbnail_bench run OUTFOLDER PICTURE...          makes the gallery's thumbnail of each picture
//                                                   on one thread, reading and writing files as
//                                                   vipsthumbnail does; prints the time taken
#include "app/gallery/thumbnail.h"

#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// The whole file in one allocation of its size, as a picture server's reply ends up: a string
// grown a character at a time doubles its buffer a dozen times and costs the allocator more than
// some thumbnails.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::filesystem::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

bool writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Smooth colour fields with detail of several sizes and a little sensor noise: decodes about as
// a photo does (a flat or pure-noise picture would not).  Each wave sin(ax + by + p) is summed as
// sin(ax)cos(by + p) + cos(ax)sin(by + p) from tables of its columns and rows.
std::vector<unsigned char> photoPixels(int width, int height, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> uni(0.0f, 1.0f);
  constexpr int kWaves = 6;
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  // Per channel and wave: amplitude-scaled sin and cos of the column part, of the row part.
  std::vector<float> colSin(3 * kWaves * w), colCos(3 * kWaves * w);
  std::vector<float> rowSin(3 * kWaves * h), rowCos(3 * kWaves * h);
  for (std::size_t k = 0; k < 3 * kWaves; ++k) {
    const float scale = std::pow(2.0f, static_cast<float>(k % kWaves)) / static_cast<float>(width);
    const float fx = (uni(gen) - 0.5f) * 75.0f * scale;
    const float fy = (uni(gen) - 0.5f) * 75.0f * scale;
    const float phase = uni(gen) * 6.28f;
    const float amp = 60.0f / static_cast<float>(k % kWaves + 1);
    for (std::size_t x = 0; x < w; ++x) {
      colSin[k * w + x] = amp * std::sin(fx * static_cast<float>(x));
      colCos[k * w + x] = amp * std::cos(fx * static_cast<float>(x));
    }
    for (std::size_t y = 0; y < h; ++y) {
      rowSin[k * h + y] = std::sin(fy * static_cast<float>(y) + phase);
      rowCos[k * h + y] = std::cos(fy * static_cast<float>(y) + phase);
    }
  }
  std::vector<unsigned char> rgb(w * h * 3);
  std::uint32_t noise = seed * 2654435761u + 1;
  std::size_t at = 0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        float v = 128.0f;
        for (std::size_t i = 0; i < kWaves; ++i) {
          const std::size_t k = c * kWaves + i;
          v += colSin[k * w + x] * rowCos[k * h + y] + colCos[k * w + x] * rowSin[k * h + y];
        }
        noise = noise * 1664525u + 1013904223u;
        v += static_cast<float>(noise >> 27) - 16.0f; // a few levels of grain
        rgb[at++] = static_cast<unsigned char>(std::fmin(255.0f, std::fmax(0.0f, v)));
      }
    }
  }
  return rgb;
}

int make(const std::filesystem::path& folder, int count, int width, int height) {
  std::filesystem::create_directories(folder);
  tjhandle enc = tjInitCompress();
  for (int i = 0; i < count; ++i) {
    const auto rgb = photoPixels(width, height, static_cast<unsigned>(i + 1));
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(enc, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0) !=
        0) {
      std::fprintf(stderr, "thumbnail_bench: %s\n", tjGetErrorStr2(enc));
      return 1;
    }
    char name[32];
    std::snprintf(name, sizeof name, "photo-%02d.jpg", i);
    writeFile(folder / name, std::string(reinterpret_cast<const char*>(out), size));
    tjFree(out);
  }
  tjDestroy(enc);
  return 0;
}

int run(const std::filesystem::path& outFolder, const std::vector<std::string>& pictures) {
  std::filesystem::create_directories(outFolder);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& path : pictures) {
    const auto thumbnail = picgallery::MakeThumbnail(readFile(path));
    if (!thumbnail ||
        !writeFile(outFolder / std::filesystem::path(path).filename(), thumbnail->jpeg)) {
      std::fprintf(stderr, "thumbnail_bench: no thumbnail of %s\n", path.c_str());
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%zu %.3f\n", pictures.size(), took.count());
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "make") {
    return make(args[1], std::stoi(args[2]), std::stoi(args[3]), std::stoi(args[4]));
  }
  if (args.size() >= 3 && args[0] == "run") {
    return run(args[1], {args.begin() + 2, args.end()});
  }
  std::fprintf(stderr, "usage: thumbnail_bench make FOLDER COUNT WIDTH HEIGHT\n"
                       "       thumbnail_bench run OUTFOLDER PICTURE...\n");
  return 2;
}
