#include "app/gallery/exif_block.h"

#include "app/gallery/jpeg_segments.h"

#include <libexif/exif-utils.h>

#include <algorithm>
#include <bitset>
#include <new>
#include <optional>
#include <span>
#include <string>

namespace picgallery {
namespace {

// libexif's option (1 << 1 in ExifDataOption, exif-data.h) that makes exif_data_load_data fix the
// fields after loading them: it adds default fields the file does not have (resolutions,
// versions) and changes the formats of others.
constexpr auto kFixAfterLoading = static_cast<ExifDataOption>(1 << 1);

// libexif follows every sub-IFD pointer of every IFD it reads (the EXIF, GPS and
// interoperability ones, the thumbnail's), reads the maker's note, and of loops it checks only a
// pointer to the IFD it is reading: an IFD of 5000 pointers back to itself costs it seconds,
// pointers of every kind between two IFDs tens of seconds.  It also keeps a copy of every field
// it loads, however often the fields name the same bytes: the 150 or so tags it knows in the two
// IFDs, each as long as the block, would have it hold 8 MB of a 64 KB block.  So it gets a copy
// in which only what the gallery shows can be reached.
//
// The EXIF sub-IFD is followed from the first IFD only, once, and only when the two do not
// overlap.  Every other entry is blanked (tag and format 0, which libexif skips): every other
// pointer (the GPS, interoperability and thumbnail ones, a second EXIF pointer; the next IFD's
// offset is set to none), the maker's note, every field the gallery does not show and every entry
// of a field after its first.

// The bounded copy of an EXIF block; empty when the structure has no first IFD within it.
std::string boundedExif(std::string_view block) {
  constexpr std::size_t kTiff = 6; // "Exif\0\0"
  if (block.size() < kTiff + 8) {
    return {};
  }
  const std::string_view tiff = block.substr(kTiff);
  const std::size_t size = tiff.size();
  bool big = false;
  if (tiff.starts_with("MM")) {
    big = true;
  } else if (!tiff.starts_with("II")) {
    return {};
  }
  const auto get = [&](std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      const auto b = static_cast<unsigned char>(tiff[at + static_cast<std::size_t>(i)]);
      v |= std::uint32_t{b} << (8 * (big ? bytes - 1 - i : i));
    }
    return v;
  };
  std::string copy(block);
  const auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      copy[kTiff + at + static_cast<std::size_t>(i)] =
          static_cast<char>(v >> (8 * (big ? bytes - 1 - i : i)));
    }
  };
  // An IFD at `at`: its entries as far as they are read, and the bytes they span (without the
  // next IFD's offset after them); nothing when it does not lie within the structure.
  struct Ifd {
    std::size_t at;
    std::size_t entries;
    std::size_t end;
  };
  const auto ifdAt = [&](std::uint32_t at) -> std::optional<Ifd> {
    if (at < 8 || std::size_t{at} + 2 > size) {
      return std::nullopt;
    }
    const std::size_t entries =
        std::min<std::size_t>({get(at, 2), kMaxExifEntries, (size - at - 2) / 12});
    return Ifd{at, entries, std::size_t{at} + 2 + 12 * entries};
  };
  // Keeps of an IFD's entries the first of each of its tags and, when it has one, the first
  // pointer of the kind it follows (`follow`; 0 for none); blanks every other.  The offset
  // followed, if any.
  const auto bound = [&](const Ifd& ifd, std::span<const ExifTag> tags,
                         std::uint16_t follow) -> std::optional<std::uint32_t> {
    if (ifd.entries != get(ifd.at, 2)) {
      put(ifd.at, static_cast<std::uint32_t>(ifd.entries), 2);
    }
    std::optional<std::uint32_t> followed;
    std::bitset<8> seen;
    for (std::size_t i = 0; i < ifd.entries; ++i) {
      const std::size_t entry = ifd.at + 2 + 12 * i;
      const auto tag = static_cast<std::uint16_t>(get(entry, 2));
      if (follow != 0 && tag == follow && !followed) {
        followed = get(entry + 8, 4);
        continue;
      }
      const auto kept = std::find(tags.begin(), tags.end(), tag);
      const auto k = static_cast<std::size_t>(kept - tags.begin());
      if (kept != tags.end() && !seen[k]) {
        seen[k] = true;
        continue;
      }
      put(entry, 0, 4);
    }
    return followed;
  };
  const std::optional<Ifd> first = ifdAt(get(4, 4));
  if (!first) {
    return {};
  }
  static_assert(kMaxExifIfds == 2, "the first IFD and its EXIF sub-IFD");
  if (first->end + 4 <= size) {
    put(first->end, 0, 4); // no next IFD
  }
  static_assert(std::size(kFirstIfdTags) <= 8 && std::size(kExifIfdTags) <= 8, "seen's bits");
  const std::optional<std::uint32_t> exifAt =
      bound(*first, kFirstIfdTags, EXIF_TAG_EXIF_IFD_POINTER);
  const std::optional<Ifd> exif = exifAt ? ifdAt(*exifAt) : std::nullopt;
  // The EXIF sub-IFD with its next offset must not overlap the first IFD with its own.
  if (exif && (exif->end + 4 <= first->at || exif->at >= first->end + 4)) {
    bound(*exif, kExifIfdTags, 0);
  } else if (exifAt) {
    // Outside the structure, or overlapping the first IFD: not followed.
    for (std::size_t i = 0; i < first->entries; ++i) {
      const std::size_t entry = first->at + 2 + 12 * i;
      if (get(entry, 2) == EXIF_TAG_EXIF_IFD_POINTER) {
        put(entry, 0, 4);
      }
    }
  }
  return copy;
}

} // namespace

ExifDataPtr LoadExif(std::string_view block) {
  const std::string bounded = boundedExif(block);
  if (bounded.empty()) {
    return nullptr;
  }
  ExifDataPtr data(exif_data_new());
  if (!data) {
    throw std::bad_alloc();
  }
  // The file's own fields as they are, without libexif's fixes.
  exif_data_unset_option(data.get(), kFixAfterLoading);
  // The block is at most 65533 bytes (its segment's length is a 16-bit number).
  exif_data_load_data(data.get(), reinterpret_cast<const unsigned char*>(bounded.data()),
                      static_cast<unsigned int>(std::min<std::size_t>(bounded.size(), 0xFFFF)));
  return data;
}

int OrientationOf(const ExifData& exif) noexcept {
  ExifContent* first = exif.ifd[EXIF_IFD_0];
  const ExifEntry* entry =
      first != nullptr ? exif_content_get_entry(first, EXIF_TAG_ORIENTATION) : nullptr;
  if (entry == nullptr || entry->format != EXIF_FORMAT_SHORT || entry->components != 1 ||
      entry->data == nullptr || entry->size < 2) {
    return 1;
  }
  // libexif's getter takes the data as changeable, though it only reads it.
  const ExifShort value =
      exif_get_short(entry->data, exif_data_get_byte_order(const_cast<ExifData*>(&exif)));
  return value >= 1 && value <= 8 ? value : 1;
}

int ExifOrientation(std::string_view jpeg) {
  const std::string_view block = ReadJpegSegments(jpeg).exif;
  if (block.empty()) {
    return 1;
  }
  const ExifDataPtr exif = LoadExif(block);
  return exif ? OrientationOf(*exif) : 1;
}

} // namespace picgallery
