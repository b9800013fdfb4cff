// A picture's details read from JPEGs made here: libjpeg-turbo makes the picture, libexif writes
// the EXIF that goes into its APP1 segment.
#include "app/gallery/picture_details.h"

#include "app/gallery/exif_block.h"

#include "base/sanitizers.h"
#include "tests/gallery/pictures.h"

#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace picgallery {
namespace {

using test::kDateTimeOriginal;
using test::kExifPointer;
using test::kGpsPointer;
using test::kInteropPointer;
using test::kMake;
using test::kModel;
using test::kThumbnailLength;
using test::kThumbnailOffset;
using test::quartersJpeg;
using test::Tiff;
using test::withApp1;

// These three deleters let unique_ptr hold libexif's reference-counted objects. Each drops one
// reference, and the object goes when the last one is dropped, so an object that libexif still
// refers to outlives the pointer.
struct MemUnref {
  void operator()(ExifMem* mem) const noexcept { exif_mem_unref(mem); }
};
struct DataUnref {
  void operator()(ExifData* data) const noexcept { exif_data_unref(data); }
};
struct EntryUnref {
  void operator()(ExifEntry* entry) const noexcept { exif_entry_unref(entry); }
};

// A field of the EXIF: a text is written as ASCII (with its closing NUL), a fraction as one
// RATIONAL, a number as one SHORT, whatever the tag asks for.
using Value = std::variant<std::string, ExifRational, ExifShort>;
// The directory is part of the field because the same tag means something only in its own IFD. The
// type held in the value decides the format written, which lets a test store a tag in a format it
// should not have.
struct Field {
  ExifIfd ifd;
  ExifTag tag;
  Value value;
};

// The body of an Exif segment ("Exif\0\0" and the TIFF structure) holding the fields, as libexif
// writes it.
std::string exifBody(const std::vector<Field>& fields,
                     ExifByteOrder order = EXIF_BYTE_ORDER_INTEL) {
  std::unique_ptr<ExifMem, MemUnref> mem(exif_mem_new_default());
  std::unique_ptr<ExifData, DataUnref> data(exif_data_new_mem(mem.get()));
  // The order is set while the data is still empty. The numbers below are encoded in this same
  // order by hand, and the two must agree or a reader would see the bytes swapped.
  exif_data_set_byte_order(data.get(), order);
  for (const Field& field : fields) {
    std::unique_ptr<ExifEntry, EntryUnref> entry(exif_entry_new_mem(mem.get()));
    entry->tag = field.tag;
    std::string bytes;
    if (const auto* text = std::get_if<std::string>(&field.value)) {
      entry->format = EXIF_FORMAT_ASCII;
      // The closing NUL counts as a component: "Canon" is written as 6 characters.
      bytes = *text + '\0';
      entry->components = bytes.size();
    } else if (const auto* fraction = std::get_if<ExifRational>(&field.value)) {
      entry->format = EXIF_FORMAT_RATIONAL;
      entry->components = 1;
      // A RATIONAL is two 32-bit numbers, the numerator first, so 8 bytes.
      bytes.resize(8);
      exif_set_rational(reinterpret_cast<unsigned char*>(bytes.data()), order, *fraction);
    } else {
      entry->format = EXIF_FORMAT_SHORT;
      entry->components = 1;
      bytes.resize(2);
      exif_set_short(reinterpret_cast<unsigned char*>(bytes.data()), order,
                     std::get<ExifShort>(field.value));
    }
    entry->size = static_cast<unsigned int>(bytes.size());
    // The entry frees its data through its own allocator, so the bytes must come from that
    // allocator and not from new or malloc.
    entry->data = static_cast<unsigned char*>(exif_mem_alloc(mem.get(), entry->size));
    std::copy(bytes.begin(), bytes.end(), entry->data);
    // The IFD takes a reference of its own, so the entry stays alive when the unique_ptr lets go
    // at the end of this turn of the loop.
    exif_content_add_entry(data->ifd[field.ifd], entry.get());
  }
  unsigned char* out = nullptr;
  unsigned int size = 0;
  exif_data_save_data(data.get(), &out, &size);
  // The bytes are copied before the buffer is released. It belongs to libexif's allocator and has
  // to go back through the same one.
  std::string body(reinterpret_cast<const char*>(out), size);
  exif_mem_free(mem.get(), out);
  return body;
}

Field make(std::string text) {
  return {EXIF_IFD_0, EXIF_TAG_MAKE, std::move(text)};
}
Field model(std::string text) {
  return {EXIF_IFD_0, EXIF_TAG_MODEL, std::move(text)};
}
// The plain date lies in the first IFD and the original date in the EXIF IFD, so a reader has to
// look in both. Both are written as "YYYY:MM:DD HH:MM:SS".
Field dateTime(std::string text) {
  return {EXIF_IFD_0, EXIF_TAG_DATE_TIME, std::move(text)};
}
Field dateTimeOriginal(std::string text) {
  return {EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, std::move(text)};
}
Field orientation(ExifShort value) {
  return {EXIF_IFD_0, EXIF_TAG_ORIENTATION, value};
}
Field exposureTime(ExifLong numerator, ExifLong denominator) {
  return {EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, ExifRational{numerator, denominator}};
}
Field fNumber(ExifLong numerator, ExifLong denominator) {
  return {EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, ExifRational{numerator, denominator}};
}
Field focalLength(ExifLong numerator, ExifLong denominator) {
  return {EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH, ExifRational{numerator, denominator}};
}
Field iso(ExifShort value) {
  return {EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, value};
}

// The two dates differ on purpose, so that a result shows which of them was used: the original
// date wins. The f-number 28/10 checks that a fraction is divided out, to f/2.8.
std::vector<Field> fullExif() {
  return {make("Canon"),
          model("Canon EOS 5D Mark IV"),
          dateTime("2024:06:02 09:00:00"),
          dateTimeOriginal("2024:05:01 14:03:22"),
          exposureTime(1, 250),
          fNumber(28, 10),
          focalLength(35, 1),
          iso(100)};
}

// Details with a size and no texts. An empty text stands for a field that is unknown.
PictureDetails sized(int width, int height) {
  PictureDetails details;
  details.width = width;
  details.height = height;
  return details;
}

// What fullExif() shows as.
PictureDetails fullDetails(int width, int height) {
  PictureDetails details = sized(width, height);
  details.taken = "2024-05-01 14:03:22";
  details.make = "Canon";
  details.model = "Canon EOS 5D Mark IV";
  details.exposure = "1/250 s";
  details.aperture = "f/2.8";
  details.focalLength = "35 mm";
  details.iso = "100";
  return details;
}

// A JPEG with an APP1 segment of the given body after its first segment (the JFIF one that
// libjpeg-turbo writes) instead of before it.
std::string afterFirstSegment(const std::string& jpeg, const std::string& body) {
  // Bytes 0 and 1 are the start marker, 2 and 3 the first segment's marker, 4 and 5 its length,
  // high byte first. The length counts its own two bytes, so the segment ends at 4 plus the
  // length: with a length of 16, at 20. The casts keep a byte from 0x80 up from turning negative.
  const std::size_t end = 4 + (std::size_t{static_cast<unsigned char>(jpeg[4])} << 8 |
                               static_cast<unsigned char>(jpeg[5]));
  // withApp1() puts the new segment right after the two bytes of the start marker. The cut
  // therefore begins at 2 and takes the marker and length, 4 bytes, with the body.
  const std::string segment = withApp1(jpeg, body).substr(2, 4 + body.size());
  return jpeg.substr(0, end) + segment + jpeg.substr(end);
}

// Puts the details into one line, so that a failed comparison prints them whole, and the brackets
// make an empty field visible. Tests that compare through it check just the members printed here;
// a new member has to be added to be covered.
std::string describe(const PictureDetails& d) {
  return std::to_string(d.width) + "x" + std::to_string(d.height) + " taken[" + d.taken +
         "] make[" + d.make + "] model[" + d.model + "] exposure[" + d.exposure + "] aperture[" +
         d.aperture + "] focal[" + d.focalLength + "] iso[" + d.iso + "]";
}

// The details of exactly these bytes: they are copied to a buffer of their own size, so that a
// read past them is one past an allocation (which AddressSanitizer reports).
PictureDetails read(std::string_view bytes) {
  // A std::string keeps a NUL behind its text, where a read one byte too far would go unnoticed.
  // The vector has no such byte.
  const std::vector<char> exact(bytes.begin(), bytes.end());
  return ReadPictureDetails(std::string_view(exact.data(), exact.size()));
}

struct Case {
  std::string name;
  std::string bytes;
  PictureDetails expected;
};

TEST(PictureDetails, ReadsSizeAndExifFields) {
  // The sides differ, so a size that is turned can be told from one that is not.
  const std::string jpeg = quartersJpeg(96, 64);
  // With 63 letters the 64th character is a space. The text is cut at 64 and then trimmed, so 63
  // letters are expected and none of the words that follow.
  const std::string longModel(63, 'x');
  // Expected details of {} mean that no picture was recognised: size 0x0 and no texts. A JPEG with
  // damaged EXIF still gives its size. In texts, control characters and bytes outside ASCII are
  // dropped and the spaces at both ends removed. A date must have the exact shape, otherwise
  // DateTime is tried, and then the date stays empty.
  const std::vector<Case> cases = {
      {"full EXIF", withApp1(jpeg, exifBody(fullExif())), fullDetails(96, 64)},
      {"full EXIF, big-endian, orientation 6 turns the size",
       withApp1(jpeg,
                [] {
                  auto fields = fullExif();
                  // Orientation 6 is a quarter turn, so 96x64 is reported as 64x96. As a number in
                  // big-endian order it also shows that the byte order is respected.
                  fields.push_back(orientation(6));
                  return exifBody(fields, EXIF_BYTE_ORDER_MOTOROLA);
                }()),
       fullDetails(64, 96)},
      {"orientation 8 turns the size", withApp1(jpeg, exifBody({orientation(8)})), sized(64, 96)},
      {"orientation 3 keeps it", withApp1(jpeg, exifBody({orientation(3)})), sized(96, 64)},
      {"an orientation of two values is none, as for the thumbnail",
       withApp1(jpeg,
                [] {
                  std::string tiff = test::exifTiff(6);
                  // The TIFF header takes 8 bytes, the number of entries 2, the tag 2 and the type
                  // 2, so byte 14 is the low byte of the first entry's value count.
                  tiff[14] = 2; // two SHORTs, the first of them 6
                  // The length of 6 keeps the two NULs that belong to the Exif signature.
                  return std::string("Exif\0\0", 6) + tiff;
                }()),
       sized(96, 64)},
      {"EXIF after the JFIF segment", afterFirstSegment(jpeg, exifBody(fullExif())),
       fullDetails(96, 64)},
      {"no EXIF", jpeg, sized(96, 64)},
      {"no date but DateTime",
       withApp1(jpeg, exifBody({dateTime("2023:01:02 03:04:05")})),
       {96, 64, "2023-01-02 03:04:05", "", "", "", "", "", "", ""}},
      {"dates of another shape or unknown",
       withApp1(jpeg, exifBody({dateTimeOriginal("0000:00:00 00:00:00"),
                                dateTime("2023-01-02 03:04:05")})),
       sized(96, 64)},
      {"cut DateTimeOriginal, DateTime used",
       withApp1(jpeg,
                exifBody({dateTimeOriginal("2024:05:01 14:03"), dateTime("2023:01:02 03:04:05")})),
       {96, 64, "2023-01-02 03:04:05", "", "", "", "", "", "", ""}},
      {"hostile texts",
       withApp1(jpeg, exifBody({make(std::string(" \x01 Ca\xC3\xA9non\x7F\t\x1B[31m ", 18)),
                                model(longModel + "   and more after 64 characters"),
                                dateTimeOriginal(std::string("2024:05:01\x00 14:03:22", 20))})),
       {96, 64, "", "Canon[31m", std::string(63, 'x'), "", "", "", "", ""}},
      {"a text ends at its NUL after any leading ones, and at 64 characters",
       withApp1(jpeg, exifBody({make(std::string("\0\0Nikon\0<script>", 16)),
                                model(std::string(100, 'y'))})),
       {96, 64, "", "Nikon", std::string(64, 'y'), "", "", "", "", ""}},
      {"fields of other formats ignored",
       withApp1(jpeg, exifBody({{EXIF_IFD_0, EXIF_TAG_MAKE,
                                 ExifShort{0x4141}}, // "AA" in either byte order
                                {EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, std::string("2.8")},
                                {EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, ExifShort{250}},
                                {EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, std::string("100")},
                                {EXIF_IFD_0, EXIF_TAG_ORIENTATION, std::string("6")}})),
       sized(96, 64)},
      {"damaged EXIF: an IFD of 65535 entries in 2 bytes",
       withApp1(jpeg, std::string("Exif\0\0II*\0\x08\0\0\0\xFF\xFF", 16)), sized(96, 64)},
      {"damaged EXIF: the first IFD far outside",
       withApp1(jpeg, std::string("Exif\0\0MM\0*\xFF\xFF\xFF\xF0", 14)), sized(96, 64)},
      {"APP1 longer than the file", std::string("\xFF\xD8\xFF\xE1\xFF\xFF", 6) + "Exif" + jpeg, {}},
      {"a PNG", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16), {}},
      {"text", "not a picture at all", {}},
      {"EXIF without a JPEG", exifBody(fullExif()), {}},
      {"empty", "", {}},
      {"SOI alone", "\xFF\xD8", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as text through describe(), and read from an allocation of exactly the picture's
    // size.
    EXPECT_EQ(describe(read(c.bytes)), describe(c.expected));
  }
}

// The date taken alone, as the date order and the ZIP read it, is the details' date.
TEST(PictureDetails, TakenIsTheDetailsDate) {
  const std::string jpeg = quartersJpeg(96, 64);
  for (const std::string& bytes :
       {withApp1(jpeg, exifBody(fullExif())),
        withApp1(jpeg, exifBody({dateTime("2023:01:02 03:04:05")})), jpeg,
        std::string("\xFF\xD8\xFF\xE1\xFF\xFF", 6) + "Exif" + jpeg, std::string()}) {
    // The inputs include a picture without EXIF, a segment longer than its file and no bytes at
    // all, where both ways must agree on an empty date.
    EXPECT_EQ(TakenOf(bytes), ReadPictureDetails(bytes).taken);
  }
  // The comparison above would hold even if both sides were empty each time, so one date is fixed
  // here.
  EXPECT_EQ(TakenOf(withApp1(jpeg, exifBody({dateTime("2023:01:02 03:04:05")}))),
            "2023-01-02 03:04:05");
}

// The date in a picture's name, for a picture whose EXIF has none.
TEST(DateFromName, TheFirstDateOfTheWaysCamerasAndPhonesWriteIt) {
  // A date is a run of exactly 8 digits, one of 14 with the time, or parts joined by the same
  // separator twice. Longer runs and those between the two lengths, such as 13 digits, give
  // nothing. The day must exist: 20240229 does, 20230229 does not. Hour 25 is no time, so the date
  // is kept alone, whereas digits after a valid time, as in 140322123, do no harm.
  const std::pair<const char*, const char*> cases[] = {
      {"IMG_20240501_140322.jpg", "2024-05-01 14:03:22"},
      {"PXL_20240501_140322123.jpg", "2024-05-01 14:03:22"},
      {"20240501_140322.jpg", "2024-05-01 14:03:22"},
      {"20240501140322.jpg", "2024-05-01 14:03:22"},
      {"2024-05-01 14.03.22.jpg", "2024-05-01 14:03:22"},
      {"Screenshot_2024-05-01-14-03-22.jpg", "2024-05-01 14:03:22"},
      {"Photo 2024-05-01 at 14.03.22.jpg", "2024-05-01 14:03:22"},
      {"2024-05-01T14:03:22.jpg", "2024-05-01 14:03:22"},
      {"holiday 2024_05_01.jpg", "2024-05-01"},
      {"scan 1999.12.31.jpg", "1999-12-31"},
      {"IMG-20240229-WA0001.jpg", "2024-02-29"},
      {"20240501_256161.jpg", "2024-05-01"}, // no time of day after it
      {"IMG_1234_20240501.jpg", "2024-05-01"},
      {"DSC01234.jpg", ""},
      {"P1010001.JPG", ""},
      {"12345678.jpg", ""}, // no year of this age
      {"20230229.jpg", ""}, // no such day
      {"2024-05-01_x", "2024-05-01"},
      {"2024-05_01.jpg", ""}, // two separators, two kinds
      {"120240501.jpg", ""},  // inside a longer run of digits
      {"202405011.jpg", ""},
      {"2024050114032.jpg", ""},
      {"", ""},
      {"a.jpg", ""},
  };
  for (const auto& [name, date] : cases) {
    EXPECT_EQ(DateFromName(name), date) << name;
  }
}

// The gallery reads only the first bytes of a big picture: each cut gives what lies wholly
// before it and nothing else.
TEST(PictureDetails, ReadsWhatTheFirstBytesHold) {
  const std::string exif = exifBody(fullExif());
  const std::string jpeg = withApp1(quartersJpeg(96, 64), exif);
  // The start marker takes 2 bytes and the segment's marker and length take 4; the EXIF body
  // follows.
  const std::size_t segmentEnd = 2 + 4 + exif.size();
  // FF C0 begins the frame header, which holds the size, and FF DA the scan. Both searches start
  // after the EXIF, whose bytes could contain the same pairs by chance.
  const std::size_t frame = jpeg.find("\xFF\xC0", segmentEnd);
  const std::size_t scan = jpeg.find("\xFF\xDA", segmentEnd);
  ASSERT_NE(frame, std::string::npos);
  ASSERT_NE(scan, std::string::npos);
  // The EXIF stands before the frame header, so a cut between them gives the texts with a size of
  // 0x0.
  const PictureDetails exifOnly = fullDetails(0, 0);
  // One byte decides about the EXIF: with its segment short by one byte nothing is reported, and
  // with the segment whole each field is. The size needs the frame header but not the end of the
  // image.
  const std::vector<std::pair<std::size_t, PictureDetails>> cuts = {
      {1, {}},
      {4, {}},
      {12, {}}, // inside the Exif segment
      {segmentEnd - 1, {}},
      {segmentEnd, exifOnly},
      {frame, exifOnly},
      {scan + 20, fullDetails(96, 64)},       // frame header and the start of the image data
      {jpeg.size() - 2, fullDetails(96, 64)}, // without the end marker
      {jpeg.size(), fullDetails(96, 64)},
  };
  for (const auto& [cut, expected] : cuts) {
    SCOPED_TRACE("the first " + std::to_string(cut) + " of " + std::to_string(jpeg.size()));
    EXPECT_EQ(describe(read(std::string_view(jpeg).substr(0, cut))), describe(expected));
  }
  // Every seventh cut: whatever it gives, it reads only the bytes it has.
  for (std::size_t cut = 0; cut <= jpeg.size(); cut += 7) {
    // The results are not compared. read() copies each cut into a buffer of its own length, so a
    // read past the end shows up under AddressSanitizer.
    read(std::string_view(jpeg).substr(0, cut));
  }
}

TEST(PictureDetails, FormatsExposureApertureAndFocalLength) {
  // One fraction written as all three fields.
  struct Numbers {
    ExifRational value;
    std::string exposure;
    std::string aperture;
    std::string focalLength;
  };
  // Below one second the exposure is 1 over the rounded inverse: 3/10 gives 3.33 and so 1/3, and
  // 2/3 gives 1.5 and so 1/2. Other values are rounded to one decimal, with a zero decimal left
  // out: 2449/100 becomes 24.5 and 80/10 becomes 8. A zero above or below the line means unknown.
  // 4294967295 is the largest 32-bit value, ten times which no longer fits in 32 bits.
  const std::vector<Numbers> table = {
      {{1, 250}, "1/250 s", "", ""}, // an f-number or focal length that rounds to 0: unknown
      {{10, 2500}, "1/250 s", "", ""},
      {{3, 10}, "1/3 s", "f/0.3", "0.3 mm"},
      {{2, 3}, "1/2 s", "f/0.7", "0.7 mm"},
      {{1, 1}, "1 s", "f/1", "1 mm"},
      {{2, 1}, "2 s", "f/2", "2 mm"},
      {{5, 2}, "2.5 s", "f/2.5", "2.5 mm"},
      {{10, 3}, "3.3 s", "f/3.3", "3.3 mm"},
      {{28, 10}, "2.8 s", "f/2.8", "2.8 mm"},
      {{80, 10}, "8 s", "f/8", "8 mm"},
      {{2449, 100}, "24.5 s", "f/24.5", "24.5 mm"},
      {{4294967295u, 1}, "4294967295 s", "f/4294967295", "4294967295 mm"},
      {{1, 4294967295u}, "1/4294967295 s", "", ""},
      {{0, 1}, "", "", ""},
      {{1, 0}, "", "", ""},
  };
  const std::string jpeg = quartersJpeg(16, 16);
  for (const Numbers& n : table) {
    // The same fraction goes into the three fields at once, because each has its own rule for
    // small values: 1/250 is an exposure but no f-number or focal length.
    const auto [numerator, denominator] = n.value;
    SCOPED_TRACE(std::to_string(numerator) + "/" + std::to_string(denominator));
    const PictureDetails d = read(withApp1(
        jpeg, exifBody({exposureTime(numerator, denominator), fNumber(numerator, denominator),
                        focalLength(numerator, denominator)})));
    EXPECT_EQ(d.exposure, n.exposure);
    EXPECT_EQ(d.aperture, n.aperture);
    EXPECT_EQ(d.focalLength, n.focalLength);
  }
}

// A failed read leaves nothing behind: after each bad picture, the same thread reads a good
// picture's size.
TEST(PictureDetails, AGoodPictureIsReadAfterEveryBadOneOnTheSameThread) {
  const std::string good = quartersJpeg(96, 64);
  const std::string noise = test::randomBytes(256 * 1024);
  // Random bytes after a segment marker, random bytes right after the start marker, zeros, and a
  // good picture cut inside its frame header. The last cut keeps marker, length, precision, height
  // and width, 9 bytes. The size is already there, but the header is not whole and the width must
  // still be 0.
  const std::string cases[] = {
      "\xFF\xD8\xFF\xE0" + noise,
      "\xFF\xD8" + noise,
      "\xFF\xD8" + std::string(4096, '\0'),
      good.substr(0, good.find("\xFF\xC0") + 9),
  };
  for (const std::string& bad : cases) {
    SCOPED_TRACE(testing::PrintToString(bad.substr(0, 8)));
    EXPECT_EQ(read(bad).width, 0);
    // The good picture has no EXIF, so a text left over from the picture before would show here as
    // well as a wrong size.
    EXPECT_EQ(describe(read(good)), describe(sized(96, 64)));
  }
}

// `n` copies of an entry.
std::vector<Tiff::Entry> times(std::size_t n, Tiff::Entry entry) {
  return std::vector<Tiff::Entry>(n, entry);
}
// Joins lists of entries so that an IFD can be written as a sum. The left list is taken by value,
// which leaves the caller's own list unchanged.
std::vector<Tiff::Entry> operator+(std::vector<Tiff::Entry> a, const std::vector<Tiff::Entry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// EXIF that makes a reader loop, recurse or read far: each picture's details come within a bound
// of time, with the fields that are sound and without the rest; and after each, the same thread
// reads a good picture's details.
TEST(PictureDetails, HostileExifGivesItsSoundFieldsWithinABound) {
  const std::string jpeg = quartersJpeg(96, 64);
  // Texts where the IFDs do not reach.
  const auto withTexts = [](Tiff tiff) {
    // An IFD takes 2 bytes, 12 for each entry and 4 for the next offset. 5000 entries from offset
    // 8 end at 60014, well before the texts at 65000.
    return tiff.Put(65000, std::string("Canon\0", 6))
        .Put(65010, std::string("2024:05:01 14:03:22\0", 20));
  };
  // The numbers are tag, type, count and offset. Type 2 is ASCII, and the count includes the
  // closing NUL, hence 6 for "Canon".
  const Tiff::Entry make{kMake, 2, 6, 65000};
  const Tiff::Entry taken{kDateTimeOriginal, 2, 20, 65010};
  const auto pointer = [](std::uint16_t tag, std::uint32_t to) {
    // Type 4 is a LONG, and a single one holds the offset of the IFD pointed to.
    return Tiff::Entry{tag, 4, 1, to};
  };
  PictureDetails makeOnly = sized(96, 64);
  makeOnly.make = "Canon";
  PictureDetails makeAndTaken = makeOnly;
  makeAndTaken.taken = "2024-05-01 14:03:22";
  // Each case keeps at least one sound field, so a reader that gives up on the whole block fails
  // as well as one that takes too long. In the case of huge texts a 32-bit sum would wrap: 65010 +
  // 0xFFFFFFF0 gives 64994, which looks as if it were inside the block, so the count has to be
  // checked without such a sum.
  struct HostileCase {
    const char* what;
    std::string body;
    PictureDetails expected;
  } cases[] = {
      {"5000 sub-IFD pointers back to their own IFD",
       withTexts(Tiff(65100))
           .Ifd(8, std::vector{make} + times(4999, pointer(kExifPointer, 8)))
           .Body(),
       makeOnly},
      {"5000 pointers of every kind to two IFDs that point back",
       withTexts(Tiff(65100))
           .Ifd(8, std::vector{make, pointer(kExifPointer, 40100)} +
                       times(1666, pointer(kGpsPointer, 20100)) +
                       times(1666, pointer(kInteropPointer, 40100)) +
                       times(1666, pointer(kExifPointer, 20100)))
           .Ifd(20100,
                times(1600, pointer(kExifPointer, 40100)) + times(1, pointer(kGpsPointer, 8)))
           .Ifd(40100, std::vector{taken} + times(800, pointer(kGpsPointer, 20100)) +
                           times(400, pointer(kInteropPointer, 8)) +
                           times(400, pointer(kExifPointer, 40100)))
           .Body(),
       makeAndTaken},
      {"a loop of IFDs through their next offsets",
       withTexts(Tiff(65100))
           .Ifd(8, {make, pointer(kExifPointer, 100)}, 8)
           .Ifd(100, {taken}, 100)
           .Body(),
       makeAndTaken},
      {"the EXIF IFD inside the first",
       withTexts(Tiff(65100)).Ifd(8, {make, pointer(kExifPointer, 20), taken}).Body(), makeOnly},
      {"an IFD that claims 65535 entries",
       withTexts(Tiff(65100))
           .Ifd(8, {make, pointer(kExifPointer, 20000)}, 0, 65535)
           .Ifd(20000, {taken})
           .Body(),
       makeAndTaken},
      {"texts of 4 Gi characters",
       withTexts(Tiff(65100))
           .Ifd(8, {make, {kModel, 2, 0xFFFFFFFF, 65000}, pointer(kExifPointer, 100)})
           .Ifd(100, {{kDateTimeOriginal, 2, 0xFFFFFFF0, 65010}})
           .Body(),
       makeOnly},
      {"2500 thumbnails of 64 KB",
       withTexts(Tiff(65100))
           .Ifd(8, {make}, 100)
           .Ifd(100,
                [] {
                  std::vector<Tiff::Entry> entries;
                  for (int i = 0; i < 2500; ++i) {
                    // Each pair describes a thumbnail of 65000 bytes from offset 8. Copying each
                    // of the 2500 would move over 160 MB for a block of 65 KB.
                    entries.push_back({kThumbnailOffset, 4, 1, 8});
                    entries.push_back({kThumbnailLength, 4, 1, 65000});
                  }
                  return entries;
                }())
           .Body(),
       makeOnly},
  };
  const std::string good = withApp1(jpeg, exifBody(fullExif()));
  // Code under a sanitizer runs several times slower, so the bound is wider there.
  const auto bound = std::chrono::seconds(picserver::kUnderSanitizer ? 10 : 2);
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The length of a JPEG segment is a 16-bit number that counts its own two bytes, which leaves
    // 65533 for the body.
    ASSERT_LE(c.body.size(), 65533u);
    // The steady clock is not moved by changes of the system time, which could otherwise fail the
    // bound or hide a slow read.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(read(withApp1(jpeg, c.body))), describe(c.expected));
    EXPECT_LE(std::chrono::steady_clock::now() - start, bound);
    // Checked with full EXIF, so that a field left over or lost after the hostile block would
    // show.
    EXPECT_EQ(describe(read(good)), describe(fullDetails(96, 64)));
  }
}

// libexif keeps a copy of every field it loads.  EXIF whose two IFDs hold every tag libexif
// knows there, each 60 KB long (all of them the same bytes), would have it hold some 150 copies
// of the block; of the fields it loads, only the ones shown may be held, each at most as large as
// the block.
TEST(PictureDetails, LibexifHoldsOnlyTheFieldsShown) {
  const auto known = [](ExifIfd ifd) {
    // Left out are the fields that the details show, the pointers to other IFDs, the thumbnail and
    // the maker note. The make and the original date are added by hand below with sound values,
    // since here they would get the large block as their content.
    const std::vector<std::uint16_t> notThese = {kMake,
                                                 kModel,
                                                 kDateTimeOriginal,
                                                 kExifPointer,
                                                 kGpsPointer,
                                                 kInteropPointer,
                                                 kThumbnailOffset,
                                                 kThumbnailLength,
                                                 EXIF_TAG_ORIENTATION,
                                                 EXIF_TAG_DATE_TIME,
                                                 EXIF_TAG_EXPOSURE_TIME,
                                                 EXIF_TAG_FNUMBER,
                                                 EXIF_TAG_ISO_SPEED_RATINGS,
                                                 EXIF_TAG_FOCAL_LENGTH,
                                                 EXIF_TAG_MAKER_NOTE};
    std::vector<std::uint16_t> tags;
    // The counter is wider than a tag: a 16-bit one would wrap from 0xFFFF to 0 and the loop would
    // not end.
    for (unsigned tag = 1; tag <= 0xFFFF; ++tag) {
      // libexif returns a null name for a tag it does not know in that IFD.
      if (exif_tag_get_name_in_ifd(static_cast<ExifTag>(tag), ifd) != nullptr &&
          std::find(notThese.begin(), notThese.end(), tag) == notThese.end()) {
        tags.push_back(static_cast<std::uint16_t>(tag));
      }
    }
    return tags;
  };
  // The large block fills 3000 to 63000, between the IFDs and the texts at 65000. The first IFD
  // has the room from 8 to 1000, enough for 82 entries of 12 bytes, and the second that from 1000
  // to 3000, enough for 166.
  constexpr std::uint32_t kBlob = 3000;
  constexpr std::uint32_t kBlobSize = 60000;
  const auto large = [&](const std::vector<std::uint16_t>& tags) {
    std::vector<Tiff::Entry> entries;
    for (const std::uint16_t tag : tags) {
      entries.push_back({tag, 7, kBlobSize, kBlob}); // UNDEFINED bytes
    }
    return entries;
  };
  const std::vector<Tiff::Entry> first =
      std::vector<Tiff::Entry>{{kMake, 2, 6, 65000}, {kExifPointer, 4, 1, 1000}} +
      large(known(EXIF_IFD_0));
  const std::vector<Tiff::Entry> exif =
      std::vector<Tiff::Entry>{{kDateTimeOriginal, 2, 20, 65010}} + large(known(EXIF_IFD_EXIF));
  // Makes sure that libexif knows enough tags for the test to mean something. A hundred copies of
  // 60000 bytes are 6 MB, while the bound below is about 0.6 MB.
  ASSERT_GT(first.size() + exif.size(), 100u);
  const std::string body = Tiff(65100)
                               .Ifd(8, first)
                               .Ifd(1000, exif)
                               .Put(kBlob, std::string(kBlobSize, 'x'))
                               .Put(65000, std::string("Canon\0", 6))
                               .Put(65010, std::string("2024:05:01 14:03:22\0", 20))
                               .Body();
  // LoadExif() is called directly because the details do not tell how much libexif kept.
  const ExifDataPtr data = LoadExif(body);
  ASSERT_NE(data, nullptr);
  std::size_t held = 0;
  for (const ExifContent* content : data->ifd) {
    // The sum takes in each IFD, not just the two written here, so data kept under another one
    // counts too.
    for (unsigned i = 0; content != nullptr && i < content->count; ++i) {
      held += content->entries[i]->size;
    }
  }
  constexpr std::size_t kFieldsShown = 9; // make, model, the two dates, the orientation, four more
  // The bound leaves room for one value per shown field, each as large as the block, and does not
  // depend on how many tags libexif knows.
  EXPECT_LE(held, kFieldsShown * body.size());

  // Dropping the large fields must not cost the sound ones beside them, so the same block is read
  // once more as part of a picture.
  PictureDetails expected = sized(96, 64);
  expected.make = "Canon";
  expected.taken = "2024-05-01 14:03:22";
  EXPECT_EQ(describe(read(withApp1(quartersJpeg(96, 64), body))), describe(expected));
}

// Threads reading at once get the same answers (each has its own JPEG reader).
TEST(PictureDetails, ReadsFromManyThreadsAtOnce) {
  const std::string jpeg = withApp1(quartersJpeg(96, 64), exifBody(fullExif()));
  const std::string expected = describe(fullDetails(96, 64));
  // Each thread counts in its own element, so no lock is needed. The vector must not grow while
  // they run, because they hold references into it.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int& count : wrong) {
    // The threads refer to locals of this test and therefore must be joined before it returns.
    threads.emplace_back([&jpeg, &expected, &count] {
      for (int i = 0; i < 50; ++i) {
        // The details are read straight from the shared string, which nobody changes, so the
        // threads work on the same bytes. Mismatches are counted here and reported once, from the
        // test's own thread.
        if (describe(ReadPictureDetails(jpeg)) != expected) {
          ++count;
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

} // namespace
} // namespace picgallery
