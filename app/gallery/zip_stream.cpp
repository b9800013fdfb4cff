#include "app/gallery/zip_stream.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

namespace picgallery {
namespace {

struct ArchiveFree {
  void operator()(archive* zip) const noexcept { archive_write_free(zip); }
};
struct EntryFree {
  void operator()(archive_entry* entry) const noexcept { archive_entry_free(entry); }
};

// Headers of the ZIP format whose general purpose flags get bit 11, "the name is UTF-8".
// libarchive 3.6 sets it only on names that are not all ASCII; it is set here on every entry so
// that all of them read as the UTF-8 they are.
struct ZipHeader {
  std::string_view signature;
  std::size_t flagsAt;   // offset of the 16-bit little-endian general purpose flags
  std::size_t fixedSize; // bytes before the name
  std::size_t lengthsAt; // offset of the name's, extra field's (and comment's) 16-bit lengths
  std::size_t lengths;   // how many such lengths follow the fixed fields
};
constexpr ZipHeader kLocalHeader{{"PK\x03\x04", 4}, 6, 30, 26, 2};
constexpr ZipHeader kCentralHeader{{"PK\x01\x02", 4}, 8, 46, 28, 3};
constexpr unsigned char kUtf8FlagHigh = 0x08; // bit 11 of the flags, in their second byte

// Sets the UTF-8 flag of the header of kind `kind` at `at` in `bytes` and returns the header's
// whole size, or returns 0 (and changes nothing) when no such header is there.
std::size_t MarkUtf8(std::string& bytes, std::size_t at, const ZipHeader& kind) {
  if (at > bytes.size() || bytes.size() - at < kind.fixedSize ||
      bytes.compare(at, kind.signature.size(), kind.signature) != 0) {
    return 0;
  }
  std::size_t size = kind.fixedSize;
  for (std::size_t i = 0; i < kind.lengths; ++i) {
    const std::size_t lengthAt = at + kind.lengthsAt + 2 * i;
    size += static_cast<unsigned char>(bytes[lengthAt]) +
            (std::size_t{static_cast<unsigned char>(bytes[lengthAt + 1])} << 8);
  }
  char& flagsHigh = bytes[at + kind.flagsAt + 1];
  flagsHigh = static_cast<char>(static_cast<unsigned char>(flagsHigh) | kUtf8FlagHigh);
  return size;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t continuation = 0;
    unsigned char low = 0x80; // range of the byte after the lead
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (text.size() - i - 1 < continuation) {
      return false;
    }
    for (std::size_t k = 1; k <= continuation; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) {
        return false;
      }
    }
    i += 1 + continuation;
  }
  return true;
}

} // namespace

struct ZipStream::Impl {
  enum class State { Ready, InEntry, Finished, Broken };

  std::string out;         // the archive's bytes since the last Take
  std::uint64_t taken = 0; // the archive's bytes handed out by Take before `out`
  State state = State::Ready;
  std::optional<std::uint64_t> entrySize; // of the entry begun, when known
  std::uint64_t entryWritten = 0;         // bytes given to the entry begun
  bool dropping = false;                  // the archive's bytes are dropped (no one takes them)
  // Declared after `out`, so destroyed before it: libarchive's callback writes into `out`.
  std::unique_ptr<archive, ArchiveFree> zip;
  std::unique_ptr<archive_entry, EntryFree> entry;

  // libarchive's write callback: the archive's bytes as they come, appended to `out`.
  static la_ssize_t Append(archive* zip, void* self, const void* buffer,
                           std::size_t length) noexcept {
    Impl& impl = *static_cast<Impl*>(self);
    try {
      if (!impl.dropping) {
        impl.out.append(static_cast<const char*>(buffer), length);
      }
    } catch (const std::exception&) {
      archive_set_error(zip, ENOMEM, "no memory for the archive's bytes");
      return -1;
    }
    return static_cast<la_ssize_t>(length);
  }

  // Where the next byte written goes in the whole archive.
  std::uint64_t Written() const { return taken + out.size(); }
  // The index in `out` of the archive's byte at `offset`, one written since the last Take.
  std::size_t InOut(std::uint64_t offset) const { return static_cast<std::size_t>(offset - taken); }

  [[noreturn]] void Fail(const char* what) {
    state = State::Broken;
    const char* reason = zip ? archive_error_string(zip.get()) : nullptr;
    throw std::runtime_error(std::string("ZIP archive: ") + what + ": " +
                             (reason != nullptr ? reason : "libarchive failed"));
  }

  void RequireUsable() const {
    if (state == State::Finished || state == State::Broken) {
      throw std::logic_error(state == State::Finished ? "ZIP archive used after its end"
                                                      : "ZIP archive used after a failure");
    }
  }

  // Ends the entry begun, if any: its data descriptor is written.
  void EndEntry() {
    if (state != State::InEntry) {
      return;
    }
    if (entrySize && entryWritten != *entrySize) {
      state = State::Broken;
      throw std::runtime_error("ZIP archive: an entry of " + std::to_string(*entrySize) +
                               " bytes got " + std::to_string(entryWritten));
    }
    if (archive_write_finish_entry(zip.get()) != ARCHIVE_OK) {
      Fail("ending an entry");
    }
    state = State::Ready;
  }
};

ZipStream::ZipStream() : impl_(std::make_unique<Impl>()) {
  impl_->zip.reset(archive_write_new());
  impl_->entry.reset(archive_entry_new());
  if (!impl_->zip || !impl_->entry) {
    throw std::runtime_error("ZIP archive: libarchive has no memory");
  }
  archive* zip = impl_->zip.get();
  if (archive_write_set_format_zip(zip) != ARCHIVE_OK) {
    impl_->Fail("choosing the ZIP format");
  }
  // hdrcharset: names taken as UTF-8 whatever the process's locale, and flagged so.
  if (archive_write_set_options(zip, "zip:compression=store,zip:hdrcharset=UTF-8") != ARCHIVE_OK) {
    impl_->Fail("setting the ZIP options");
  }
  // No blocks: every write of libarchive reaches Append at once, and the end is not padded.
  if (archive_write_set_bytes_per_block(zip, 0) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(zip, 1) != ARCHIVE_OK) {
    impl_->Fail("setting the block size");
  }
  if (archive_write_open2(zip, impl_.get(), nullptr, &Impl::Append, nullptr, nullptr) !=
      ARCHIVE_OK) {
    impl_->Fail("opening the archive");
  }
}

ZipStream::~ZipStream() {
  // Without Finish, archive_write_free closes the archive first: the end of the entry begun and
  // the central directory go to Append, which drops them now.  (archive_write_fail would spare
  // that writing, but libarchive 3.6.2 then frees the archive without its output stage: a leak,
  // which only a fatal error of libarchive's own still brings.)
  impl_->dropping = true;
}

void ZipStream::Begin(std::string_view utf8Name, std::optional<std::uint64_t> size,
                      std::time_t modified) {
  Impl& self = *impl_;
  self.RequireUsable();
  if (utf8Name.empty() || utf8Name.find('\0') != std::string_view::npos || !IsUtf8(utf8Name)) {
    throw std::invalid_argument("ZIP archive: an entry's name is not UTF-8 text");
  }
  if (size && *size > static_cast<std::uint64_t>(std::numeric_limits<la_int64_t>::max())) {
    throw std::invalid_argument("ZIP archive: an entry's size is too large");
  }
  self.EndEntry();

  archive_entry* entry = self.entry.get();
  archive_entry_clear(entry);
  archive_entry_set_pathname_utf8(entry, std::string(utf8Name).c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_mtime(entry, modified, 0);
  if (size) {
    archive_entry_set_size(entry, static_cast<la_int64_t>(*size));
  } // else the size stays unset: libarchive writes the entry with Zip64 and a data descriptor

  const std::uint64_t headerAt = self.Written();
  if (archive_write_header(self.zip.get(), entry) != ARCHIVE_OK) {
    self.Fail("writing an entry's header");
  }
  MarkUtf8(self.out, self.InOut(headerAt), kLocalHeader);
  self.state = Impl::State::InEntry;
  self.entrySize = size;
  self.entryWritten = 0;
}

void ZipStream::Write(std::string_view bytes) {
  Impl& self = *impl_;
  self.RequireUsable();
  if (self.state != Impl::State::InEntry) {
    throw std::logic_error("ZIP archive: bytes written before an entry was begun");
  }
  if (self.entrySize && bytes.size() > *self.entrySize - self.entryWritten) {
    self.state = Impl::State::Broken;
    throw std::runtime_error("ZIP archive: more bytes than the entry's size of " +
                             std::to_string(*self.entrySize));
  }
  while (!bytes.empty()) {
    const la_ssize_t written = archive_write_data(self.zip.get(), bytes.data(), bytes.size());
    if (written <= 0) {
      self.Fail("writing an entry's bytes");
    }
    const auto count = static_cast<std::size_t>(written);
    self.entryWritten += count;
    bytes.remove_prefix(count);
  }
}

void ZipStream::Finish() {
  Impl& self = *impl_;
  self.RequireUsable();
  self.EndEntry();
  const std::uint64_t centralAt = self.Written();
  if (archive_write_close(self.zip.get()) != ARCHIVE_OK) {
    self.Fail("writing the central directory");
  }
  self.state = Impl::State::Finished;
  // The central directory's headers, one after the other, up to the end of central directory.
  std::size_t at = self.InOut(centralAt);
  while (const std::size_t size = MarkUtf8(self.out, at, kCentralHeader)) {
    at += size;
  }
}

std::string ZipStream::Take() {
  Impl& self = *impl_;
  self.taken += self.out.size();
  return std::exchange(self.out, std::string());
}

} // namespace picgallery
