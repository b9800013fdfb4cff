#include "app/gallery/picture_details.h"

#include "app/gallery/exif_block.h"
#include "app/gallery/jpeg_decoder.h"
#include "app/gallery/jpeg_segments.h"

#include <libexif/exif-utils.h>

#include <cstdint>
#include <optional>

namespace picgallery {
namespace {

constexpr std::size_t kMaxText = 64;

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

// The first value of a SHORT or LONG entry; 0 when there is none.
std::uint32_t numberOf(const ExifData& data, ExifIfd ifd, ExifTag tag,
                       ExifByteOrder order) noexcept {
  const ExifEntry* entry = findEntry(data, ifd, tag);
  if (entry == nullptr) {
    return 0;
  }
  if (entry->format == EXIF_FORMAT_SHORT) {
    return exif_get_short(entry->data, order);
  }
  if (entry->format == EXIF_FORMAT_LONG) {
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

// Reads the fields of an EXIF block into details; returns its orientation (1 when it has none).
int readExif(std::string_view block, PictureDetails& details) {
  const ExifDataPtr data = LoadExif(block);
  if (!data) {
    return 1;
  }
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
  if (const std::uint32_t iso = numberOf(exif, EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, order);
      iso != 0) {
    details.iso = std::to_string(iso);
  }
  return OrientationOf(exif);
}

} // namespace

PictureDetails ReadPictureDetails(std::string_view firstBytes) {
  PictureDetails details;
  if (firstBytes.size() < 4) {
    return details;
  }
  int orientation = 1;
  if (const std::string_view block = ReadJpegSegments(firstBytes).exif; !block.empty()) {
    orientation = readExif(block, details);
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
