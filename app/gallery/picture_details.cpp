#include "app/gallery/picture_details.h"

#include "app/gallery/exif_block.h"
#include "app/gallery/jpeg_decoder.h"
#include "app/gallery/jpeg_segments.h"

#include <libexif/exif-utils.h>

#include <cstdint>
#include <optional>
#include <string_view>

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

std::string TakenOf(std::string_view firstBytes) {
  const std::string_view block = ReadJpegSegments(firstBytes).exif;
  if (block.empty()) {
    return {};
  }
  const ExifDataPtr data = LoadExif(block);
  if (!data) {
    return {};
  }
  std::string taken = dateOf(*data, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL);
  return taken.empty() ? dateOf(*data, EXIF_IFD_0, EXIF_TAG_DATE_TIME) : taken;
}

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The number of `count` digits at text[at], or -1 when they are not all there.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) {
    return -1;
  }
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!isDigit(text[i])) {
      return -1;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Three numbers of 4 (or 2), 2 and 2 digits at text[at], written together or with one of
// `separators` between them (the same twice); where they end, or 0 when they are not there.
std::size_t triple(std::string_view text, std::size_t at, std::size_t first,
                   std::string_view separators, int (&value)[3]) {
  value[0] = digits(text, at, first);
  if (value[0] < 0) {
    return 0;
  }
  std::size_t pos = at + first;
  const char separator = pos < text.size() ? text[pos] : '\0';
  const bool separated = separator != '\0' && separators.find(separator) != std::string_view::npos;
  if (separated) {
    ++pos;
  }
  value[1] = digits(text, pos, 2);
  if (value[1] < 0) {
    return 0;
  }
  pos += 2;
  if (separated) {
    if (pos >= text.size() || text[pos] != separator) {
      return 0;
    }
    ++pos;
  }
  value[2] = digits(text, pos, 2);
  if (value[2] < 0) {
    return 0;
  }
  return pos + 2;
}

bool validDay(int year, int month, int day) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1900 || year > 2099 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) {
    return false;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month != 2 || day <= 28 || leap;
}

std::string twoDigits(int value) {
  return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

} // namespace

std::string DateFromName(std::string_view name) {
  for (std::size_t at = 0; at + 8 <= name.size(); ++at) {
    if (!isDigit(name[at]) || (at > 0 && isDigit(name[at - 1]))) {
      continue;
    }
    int day[3];
    const std::size_t end = triple(name, at, 4, "-_.", day);
    if (end == 0 || !validDay(day[0], day[1], day[2])) {
      continue;
    }
    // Digits right after the date: only the time of day of fourteen digits ("20240501140322").
    const bool joined = end < name.size() && isDigit(name[end]);
    if (joined && end != at + 8) {
      continue;
    }
    std::string date = std::to_string(day[0]) + "-" + twoDigits(day[1]) + "-" + twoDigits(day[2]);
    // The time of day, when it follows.
    std::size_t pos = end;
    if (joined) {
      // (read below as six digits)
    } else if (name.substr(pos, 4) == " at ") {
      pos += 4;
    } else if (pos < name.size() &&
               std::string_view("_- T").find(name[pos]) != std::string_view::npos) {
      ++pos;
    } else {
      return date;
    }
    int time[3];
    // (Seconds may be followed by their fraction: "140322123".)
    const std::size_t timeEnd = triple(name, pos, 2, joined ? "" : "-.:", time);
    if (timeEnd != 0 && time[0] < 24 && time[1] < 60 && time[2] < 60) {
      date += " " + twoDigits(time[0]) + ":" + twoDigits(time[1]) + ":" + twoDigits(time[2]);
    } else if (joined) {
      continue; // fourteen digits or more that are no date and time
    }
    return date;
  }
  return {};
}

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
