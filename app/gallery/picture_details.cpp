#include "app/gallery/picture_details.h"

#include "app/gallery/jpeg_decoder.h"

#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>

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

// Reads the fields of an Exif segment's body into details; returns its orientation (1 when it
// has none).
int readExif(std::string_view segment, PictureDetails& details) {
  ExifDataPtr data(exif_data_new());
  if (!data) {
    return 1;
  }
  // The file's own fields as they are, without libexif's fixes.
  exif_data_unset_option(data.get(), kFixAfterLoading);
  // The segment is at most 65533 bytes (its length is a 16-bit number).
  exif_data_load_data(data.get(), reinterpret_cast<const unsigned char*>(segment.data()),
                      static_cast<unsigned int>(segment.size()));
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
