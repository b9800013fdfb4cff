#include "app/gallery/picture_details.h"

#include "app/gallery/jpeg_decoder.h"

#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

namespace picgallery {
namespace {

constexpr std::size_t kMaxText = 64;

// libexif's option (1 << 1 in ExifDataOption, exif-data.h) that makes exif_data_load_data fix the
// fields after loading them: it adds default fields the file does not have (resolutions,
// versions) and changes the formats of others.
constexpr auto kFixAfterLoading = static_cast<ExifDataOption>(1 << 1);

struct ExifDataUnref {
  void operator()(ExifData* data) const noexcept { exif_data_unref(data); }
};
using ExifDataPtr = std::unique_ptr<ExifData, ExifDataUnref>;

// The body of the first APP1 segment that holds EXIF ("Exif\0\0" and the TIFF structure after
// it), found by walking the JPEG's segments up to its image data; empty when there is none or the
// segment does not lie wholly inside the bytes.
std::string_view exifSegment(std::string_view jpeg) noexcept {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(jpeg[at]); };
  if (jpeg.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) {
    return {};
  }
  std::size_t pos = 2;
  // Every step moves on by at least one byte, so the walk ends within the bytes.
  while (pos + 4 <= jpeg.size()) {
    if (byte(pos) != 0xFF) {
      return {};
    }
    const unsigned char marker = byte(pos + 1);
    if (marker == 0xFF) { // a fill byte
      ++pos;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) { // the image data or its end: no EXIF after these
      return {};
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // markers without a length
      pos += 2;
      continue;
    }
    const std::size_t length = std::size_t{byte(pos + 2)} << 8 | byte(pos + 3);
    if (length < 2 || length > jpeg.size() - pos - 2) {
      return {};
    }
    const std::string_view body = jpeg.substr(pos + 4, length - 2);
    if (marker == 0xE1 && body.starts_with(std::string_view("Exif\0\0", 6))) {
      return body;
    }
    pos += 2 + length;
  }
  return {};
}

// The entry of a tag in one IFD when it holds at least one value of its format.
const ExifEntry* findEntry(const ExifData& data, ExifIfd ifd, ExifTag tag) noexcept {
  ExifContent* content = data.ifd[ifd];
  const ExifEntry* entry = content != nullptr ? exif_content_get_entry(content, tag) : nullptr;
  if (entry == nullptr || entry->data == nullptr || entry->components == 0) {
    return nullptr;
  }
  const unsigned long unit = exif_format_get_size(entry->format);
  if (unit == 0 || entry->size < unit || entry->size / unit < entry->components) {
    return nullptr;
  }
  return entry;
}

// A text as the gallery shows it: what comes before the first NUL that follows the leading
// ones, printable ASCII only (other bytes dropped), without spaces at either end, and at most
// kMaxText characters.
std::string cleanText(const unsigned char* bytes, std::size_t size) {
  std::size_t at = 0;
  while (at < size && bytes[at] == 0) {
    ++at;
  }
  std::string text;
  for (; at < size && bytes[at] != 0; ++at) {
    if (bytes[at] >= 0x20 && bytes[at] < 0x7F) {
      text.push_back(static_cast<char>(bytes[at]));
    }
  }
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    return {};
  }
  text = text.substr(first, kMaxText);
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::string textOf(const ExifData& data, ExifIfd ifd, ExifTag tag) {
  const ExifEntry* entry = findEntry(data, ifd, tag);
  if (entry == nullptr || entry->format != EXIF_FORMAT_ASCII) {
    return {};
  }
  return cleanText(entry->data, entry->size);
}

// "YYYY:MM:DD HH:MM:SS" as "YYYY-MM-DD HH:MM:SS"; empty for any other text and for the date of
// zeros that cameras write when they do not know the date.
std::string dateOf(const ExifData& data, ExifIfd ifd, ExifTag tag) {
  std::string text = textOf(data, ifd, tag);
  constexpr std::string_view shape = "dddd:dd:dd dd:dd:dd";
  if (text.size() != shape.size() || text.starts_with("0000:00:00")) {
    return {};
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
      return {};
    }
  }
  text[4] = '-';
  text[7] = '-';
  return text;
}

struct Fraction {
  std::uint64_t numerator = 0;
  std::uint64_t denominator = 0;
};

// The first value of a RATIONAL entry, or of an SRATIONAL one when it is not negative; nothing
// when it is absent, of another format or has a zero in it.
std::optional<Fraction> fractionOf(const ExifData& data, ExifIfd ifd, ExifTag tag,
                                   ExifByteOrder order) noexcept {
  const ExifEntry* entry = findEntry(data, ifd, tag);
  if (entry == nullptr) {
    return std::nullopt;
  }
  Fraction f;
  if (entry->format == EXIF_FORMAT_RATIONAL) {
    const ExifRational r = exif_get_rational(entry->data, order);
    f = {r.numerator, r.denominator};
  } else if (entry->format == EXIF_FORMAT_SRATIONAL) {
    const ExifSRational r = exif_get_srational(entry->data, order);
    if (r.numerator < 0 || r.denominator < 0) {
      return std::nullopt;
    }
    f = {static_cast<std::uint64_t>(r.numerator), static_cast<std::uint64_t>(r.denominator)};
  } else {
    return std::nullopt;
  }
  if (f.numerator == 0 || f.denominator == 0) {
    return std::nullopt;
  }
  return f;
}

// The first value of a SHORT (or, where long is allowed, LONG) entry; 0 when there is none.
std::uint32_t numberOf(const ExifData& data, ExifIfd ifd, ExifTag tag, ExifByteOrder order,
                       bool longAllowed) noexcept {
  const ExifEntry* entry = findEntry(data, ifd, tag);
  if (entry == nullptr) {
    return 0;
  }
  if (entry->format == EXIF_FORMAT_SHORT) {
    return exif_get_short(entry->data, order);
  }
  if (longAllowed && entry->format == EXIF_FORMAT_LONG) {
    return exif_get_long(entry->data, order);
  }
  return 0;
}

// The fraction rounded to one decimal, without the decimal when it is 0 ("8", "2.8"); empty
// when it rounds to 0.  Whole numbers only, so no locale or floating point is involved.
std::string decimal(Fraction f) {
  // Numerator and denominator are below 2^32, so 20 * numerator fits.
  const std::uint64_t tenths = (20 * f.numerator + f.denominator) / (2 * f.denominator);
  if (tenths == 0) {
    return {};
  }
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) {
    text += '.';
    text += static_cast<char>('0' + tenths % 10);
  }
  return text;
}

// Below a second "1/N s" with N the nearest whole number to the inverse; else the seconds with
// at most one decimal ("2 s", "2.5 s").
std::string exposureText(Fraction f) {
  if (f.numerator < f.denominator) {
    const std::uint64_t inverse = (2 * f.denominator + f.numerator) / (2 * f.numerator);
    return "1/" + std::to_string(inverse) + " s";
  }
  return decimal(f) + " s";
}

// What libexif is given of an EXIF structure.  libexif follows every sub-IFD pointer of every IFD
// it reads (the EXIF, GPS and interoperability ones, the thumbnail's), reads the maker's note, and
// of loops it checks only a pointer to the IFD it is reading: an IFD of 5000 pointers back to
// itself costs it seconds, pointers of every kind between two IFDs tens of seconds.  So it gets a
// copy in which only what the gallery shows can be reached.
//
// The IFDs read: the first and its EXIF sub-IFD, where every field the gallery shows is; the EXIF
// sub-IFD is followed from the first IFD only, once, and only when the two do not overlap.  Every
// other pointer (the GPS, interoperability and thumbnail ones, a second EXIF pointer, the next
// IFD's) and the maker's note are blanked.
constexpr int kMaxExifIfds = 2;
// Entries read of one IFD: cameras write some 10 to 70; more are not read.
constexpr std::size_t kMaxExifEntries = 256;

constexpr std::uint16_t kExifPointer = 0x8769;
constexpr std::uint16_t kBlanked[] = {
    kExifPointer, // a second one, or one in the EXIF sub-IFD
    0x8825,       // GPS
    0xA005,       // interoperability
    0x0201,       // the thumbnail's offset
    0x0202,       // and length
    0x927C,       // the maker's note
};

// An EXIF segment's body ("Exif\0\0" and the TIFF structure) within the bounds above: a copy in
// which what must not be read is blanked (an entry of tag and format 0, which libexif skips);
// empty when the structure has no first IFD within it.
std::string boundedExif(std::string_view segment) {
  constexpr std::size_t kTiff = 6; // "Exif\0\0"
  if (segment.size() < kTiff + 8) {
    return {};
  }
  const std::string_view tiff = segment.substr(kTiff);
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
  std::string copy(segment);
  const auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      copy[kTiff + at + static_cast<std::size_t>(i)] =
          static_cast<char>(v >> (8 * (big ? bytes - 1 - i : i)));
    }
  };
  // An IFD at `at`: its entries as far as they are read, and the bytes it spans (with the next
  // IFD's offset after its entries); nothing when it does not lie within the structure.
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
    return Ifd{at, entries, std::min(size, std::size_t{at} + 2 + 12 * entries + 4)};
  };
  // Reads at most the entries kept, and blanks every pointer but the one it follows (`follow`:
  // the tag it may follow, 0 for none); the offset followed, if any.
  const auto bound = [&](const Ifd& ifd, std::uint16_t follow) -> std::optional<std::uint32_t> {
    if (ifd.entries != get(ifd.at, 2)) {
      put(ifd.at, static_cast<std::uint32_t>(ifd.entries), 2);
    }
    std::optional<std::uint32_t> followed;
    for (std::size_t i = 0; i < ifd.entries; ++i) {
      const std::size_t entry = ifd.at + 2 + 12 * i;
      const auto tag = static_cast<std::uint16_t>(get(entry, 2));
      if (tag == follow && !followed) {
        followed = get(entry + 8, 4);
        continue;
      }
      if (std::find(std::begin(kBlanked), std::end(kBlanked), tag) != std::end(kBlanked)) {
        put(entry, 0, 4);
      }
    }
    return followed;
  };
  const std::optional<Ifd> first = ifdAt(get(4, 4));
  if (!first) {
    return {};
  }
  static_assert(kMaxExifIfds == 2, "the first IFD and its EXIF sub-IFD");
  if (first->end - 4 + 4 <= size) {
    put(first->end - 4, 0, 4); // no next IFD
  }
  const std::optional<std::uint32_t> exifAt = bound(*first, kExifPointer);
  const std::optional<Ifd> exif = exifAt ? ifdAt(*exifAt) : std::nullopt;
  if (exif && (exif->end <= first->at || exif->at >= first->end)) {
    bound(*exif, 0);
  } else if (exifAt) {
    // Outside the structure, or overlapping the first IFD: not followed.
    for (std::size_t i = 0; i < first->entries; ++i) {
      const std::size_t entry = first->at + 2 + 12 * i;
      if (get(entry, 2) == kExifPointer) {
        put(entry, 0, 4);
      }
    }
  }
  return copy;
}

// Reads the fields of an Exif segment's body into details; returns its orientation (1 when it
// has none).
int readExif(std::string_view segment, PictureDetails& details) {
  const std::string bounded = boundedExif(segment);
  if (bounded.empty()) {
    return 1;
  }
  ExifDataPtr data(exif_data_new());
  if (!data) {
    return 1;
  }
  // The file's own fields as they are, without libexif's fixes.
  exif_data_unset_option(data.get(), kFixAfterLoading);
  // The segment is at most 65533 bytes (its length is a 16-bit number).
  exif_data_load_data(data.get(), reinterpret_cast<const unsigned char*>(bounded.data()),
                      static_cast<unsigned int>(bounded.size()));
  const ExifData& exif = *data;
  const ExifByteOrder order = exif_data_get_byte_order(data.get());

  details.taken = dateOf(exif, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL);
  if (details.taken.empty()) {
    details.taken = dateOf(exif, EXIF_IFD_0, EXIF_TAG_DATE_TIME);
  }
  details.make = textOf(exif, EXIF_IFD_0, EXIF_TAG_MAKE);
  details.model = textOf(exif, EXIF_IFD_0, EXIF_TAG_MODEL);
  if (const auto f = fractionOf(exif, EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, order)) {
    details.exposure = exposureText(*f);
  }
  if (const auto f = fractionOf(exif, EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, order)) {
    if (std::string number = decimal(*f); !number.empty()) {
      details.aperture = "f/" + number;
    }
  }
  if (const auto f = fractionOf(exif, EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH, order)) {
    if (std::string number = decimal(*f); !number.empty()) {
      details.focalLength = number + " mm";
    }
  }
  if (const std::uint32_t iso =
          numberOf(exif, EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, order, true);
      iso != 0) {
    details.iso = std::to_string(iso);
  }
  const std::uint32_t orientation = numberOf(exif, EXIF_IFD_0, EXIF_TAG_ORIENTATION, order, false);
  return orientation >= 1 && orientation <= 8 ? static_cast<int>(orientation) : 1;
}

} // namespace

PictureDetails ReadPictureDetails(std::string_view firstBytes) {
  PictureDetails details;
  if (firstBytes.size() < 4) {
    return details;
  }
  int orientation = 1;
  if (const std::string_view segment = exifSegment(firstBytes); !segment.empty()) {
    orientation = readExif(segment, details);
  }
  const JpegHeaderRead read = ReadJpegHeader(firstBytes);
  if (read.header) {
    // Orientations 5 to 8 turn the picture a quarter (or mirror it along a diagonal).
    const bool turned = orientation >= 5;
    details.width = turned ? read.header->height : read.header->width;
    details.height = turned ? read.header->width : read.header->height;
  }
  details.problem = read.refused;
  return details;
}

} // namespace picgallery
