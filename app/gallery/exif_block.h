// The EXIF block of a JPEG (jpeg_segments.h) read with libexif, within bounds: libexif gets a copy
// of the block in which only the fields the gallery shows can be reached.  The thumbnails' EXIF
// orientation and the details' fields are both read from here.
#pragma once

#include <libexif/exif-data.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace picgallery {

struct ExifDataUnref {
  void operator()(ExifData* data) const noexcept { exif_data_unref(data); }
};
using ExifDataPtr = std::unique_ptr<ExifData, ExifDataUnref>;

// The IFDs read: the first and its EXIF sub-IFD, where every field the gallery shows is; of an
// IFD that claims more entries, only the first 256 are read (cameras write some 10 to 70).  Of
// each IFD only these tags are loaded, each from its first entry there.
inline constexpr int kMaxExifIfds = 2;
inline constexpr std::size_t kMaxExifEntries = 256;
inline constexpr ExifTag kFirstIfdTags[] = {EXIF_TAG_MAKE, EXIF_TAG_MODEL, EXIF_TAG_ORIENTATION,
                                            EXIF_TAG_DATE_TIME};
inline constexpr ExifTag kExifIfdTags[] = {EXIF_TAG_EXPOSURE_TIME, EXIF_TAG_FNUMBER,
                                           EXIF_TAG_ISO_SPEED_RATINGS, EXIF_TAG_DATE_TIME_ORIGINAL,
                                           EXIF_TAG_FOCAL_LENGTH};

// The fields of an EXIF block (the body of its APP1 segment: "Exif\0\0", then the TIFF
// structure) as libexif loads them from the bounded copy, as the file writes them (without
// libexif's fixes); null when the block has no first IFD inside it.  libexif then holds the tags
// above at most, each no larger than the block.  Throws std::bad_alloc when out of memory.
ExifDataPtr LoadExif(std::string_view block);

// The orientation (1 to 8) of loaded EXIF: tag 0x0112 of the first IFD, one SHORT; 1 when it is
// absent, of another format or count, or out of range.
int OrientationOf(const ExifData& exif) noexcept;

// The EXIF orientation of a JPEG: of its EXIF block (ReadJpegSegments), 1 when it has none.
// Reads only inside the given bytes.
int ExifOrientation(std::string_view jpeg);

} // namespace picgallery
