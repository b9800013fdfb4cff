// Fuzzes the gallery's reading of pictures: a thumbnail and the details of any bytes, with the
// bounds the gallery decodes with.  The thumbnail is made or refused with a reason, never larger
// than asked; a job's memory stays within its bound; the details and the orientation come back
// from anything; the segment reader's EXIF block is a part of the bytes, and its frame header is
// the one libjpeg reads whenever both read one.  The run's own limits (-rss_limit_mb, -timeout)
// catch a decode that outgrows its bounds in memory or in time.
#include "app/gallery/exif_block.h"
#include "app/gallery/jpeg_decoder.h"
#include "app/gallery/jpeg_segments.h"
#include "app/gallery/picture_details.h"
#include "app/gallery/thumbnail.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  picgallery::ThumbnailJob job(bytes);
  if (job.Refused().empty()) {
    check(job.Memory() <= picgallery::kThumbnailMemory);
  }
  const auto thumbnail = job.Run();
  if (thumbnail) {
    check(thumbnail->width > 0 && thumbnail->height > 0);
    check(std::max(thumbnail->width, thumbnail->height) <= picgallery::kThumbnailSide);
    check(picgallery::PictureContentType(thumbnail->jpeg) == "image/jpeg");
  } else {
    check(!job.Refused().empty());
  }

  const picgallery::PictureDetails details = picgallery::ReadPictureDetails(bytes);
  check(details.width >= 0 && details.height >= 0);
  for (const std::string_view text :
       {std::string_view(details.make), std::string_view(details.model),
        std::string_view(details.taken)}) {
    check(text.size() <= 64);
    check(std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; }));
  }
  const int orientation = picgallery::ExifOrientation(bytes);
  check(orientation >= 1 && orientation <= 8);

  const picgallery::JpegSegments segments = picgallery::ReadJpegSegments(bytes);
  if (!segments.exif.empty()) {
    check(segments.exif.data() >= bytes.data() &&
          segments.exif.data() + segments.exif.size() <= bytes.data() + bytes.size());
  }
  const picgallery::JpegHeaderRead header = picgallery::ReadJpegHeader(bytes);
  if (segments.frame && header.header) {
    check(segments.frame->width == header.header->width &&
          segments.frame->height == header.header->height &&
          segments.frame->components == header.header->components);
  }
  return 0;
}
