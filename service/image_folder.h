// The pictures folder: where it is, how its entries are listed and how a requested name finds one.
//
// Names on disk are UTF-8; on the wire a name is Windows-1250 when every character of it has a
// Windows-1250 byte, and its raw bytes otherwise.  Listing and lookup use the same wire form, so
// every listed name, sent back, finds its entry.
#pragma once

#include "service/unique_fd.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace picserver {

// The directory that holds the running executable, without a trailing "/" (except "/" itself).
// Worked out anew at every call.
std::string ApplicationDirectory();

// An open folder, read with POSIX calls; closed with the object.
class TImageFolder {
public:
  // A folder that cannot be opened behaves as an empty one.
  explicit TImageFolder(const std::string& path);

  // Descriptor of the folder, for opening an entry relative to it; -1 when not open.
  int Fd() const noexcept { return fd_; }

  // The wire names of the entries whose names end in ".jpg" (any letter case), of every kind,
  // joined by ",", in the order the folder gives them.
  std::string Listing();

  // The disk name of the entry that the upper-cased wire name asks for, or nothing: a name that
  // is empty, "." or "..", or holds "\", "/", ":" or NUL finds nothing, nor does a folder (a link
  // is followed).  Of entries that differ only in ASCII letter case, the one spelt all in capitals
  // wins, then the one spelt all in small letters, then the first of the others by byte order.
  std::optional<std::string> Find(std::string_view name);

private:
  // The folder's entries from the start, read through fd_; made on first use, as most lookups
  // need none.  nullptr when the folder is not open or cannot be read.
  DIR* entries();

  // The folder's descriptor is owned by folder_ until the directory stream is made, then by
  // entries_; fd_ names it all along.
  UniqueFd folder_;
  UniqueDir entries_;
  int fd_ = -1;
};

} // namespace picserver
