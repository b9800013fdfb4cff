// A ZIP archive written as it goes, with libarchive: each entry stored (no compression) under a
// UTF-8 name flagged as UTF-8, its bytes given a piece at a time when its size is not known in
// advance.  The archive's bytes are collected in memory and taken out by the caller, who sends
// them on, so that no more than the last pieces written are ever held.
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
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // Starts an entry (ending the one before): a regular file, mode 0644, modified at `modified`;
  // its size when known.  Throws std::runtime_error on a failure of libarchive.
  void Begin(std::string_view utf8Name, std::optional<std::uint64_t> size, std::time_t modified);
  // Adds bytes to the entry begun.
  void Write(std::string_view bytes);
  // Ends the entry begun and the archive (its central directory).  Nothing can be added after.
  void Finish();
  // The archive's bytes written since the last Take, and none kept.
  std::string Take();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace picgallery
