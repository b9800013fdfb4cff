// A ZIP archive written as it goes, with libarchive: each entry stored (no compression) under a
// UTF-8 name flagged as UTF-8, its bytes given a piece at a time when its size is not known in
// advance.  The archive's bytes are collected in memory and taken out by the caller, who sends
// them on, so that no more than the last pieces written are ever held.  libarchive passes every
// write on at once (no blocks); it keeps only the central directory to come (some 100 bytes and
// the name per entry).
//
// The layout libarchive 3.6 writes, which a reader without the central directory (a streaming
// unzip) can follow as well: every local header has flag bit 3 and a data descriptor after the
// entry's bytes, as the CRC-32 is known only then.  An entry of known size has its sizes in the
// local header and a 32-bit data descriptor; an entry of unknown size has 0xFFFFFFFF there, a
// Zip64 extra field of zeros and a 64-bit data descriptor, so that it may exceed 4 GiB.  The
// central directory holds every entry's real sizes (Zip64 only where they, or the offsets, need
// it).  Info-ZIP's unzip and Python's zipfile read both kinds.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace picgallery {

class ZipStream {
public:
  ZipStream(); // throws std::runtime_error when libarchive cannot start
  // When Finish was not called (a download broken off), what would follow is dropped.  Throws
  // nothing.
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // Starts an entry (ending the one before): a regular file, mode 0644, modified at `modified`;
  // its size when known, which its bytes must then match.  The name is non-empty valid UTF-8
  // without NUL, else std::invalid_argument (and nothing is written).  Throws std::runtime_error
  // on a failure of libarchive, or when the entry before got fewer bytes than its size.
  void Begin(std::string_view utf8Name, std::optional<std::uint64_t> size, std::time_t modified);
  // Adds bytes to the entry begun.  Throws std::runtime_error on a failure of libarchive, or when
  // they would exceed the entry's size.
  void Write(std::string_view bytes);
  // Ends the entry begun and the archive (its central directory).  Nothing can be added after.
  void Finish();
  // The archive's bytes written since the last Take, and none kept.
  std::string Take();

  // Write before any Begin, and Begin, Write or Finish after Finish or after a std::runtime_error
  // from one of them (the archive is broken then), throw std::logic_error.

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace picgallery
