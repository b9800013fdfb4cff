// The pictures folder: where it is, how its entries are listed and how a requested name finds one.
//
// Names on disk are UTF-8; on the wire a name is Windows-1250 when every character of it has a
// Windows-1250 byte, and its raw bytes otherwise.  Listing and lookup use the same wire form, so
// every listed name, sent back, finds its entry.
#pragma once

#include "base/unique_fd.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace picserver {

// The directory that holds the running executable, without a trailing "/" (except "/" itself).
// Worked out anew at every call.
std::string ApplicationDirectory();

// The folder at a path, read with POSIX calls.  It is opened when its entries are read (and
// closed with the object); a lookup of a plainly spelt name needs no open folder.
class TImageFolder {
public:
  // A folder that cannot be opened behaves as an empty one.
  explicit TImageFolder(std::string path);

  // Descriptor of the folder, opened on first use; -1 when it cannot be opened.
  int Fd();
  // The path of an entry, for opening it.
  std::string EntryPath(const std::string& diskName) const { return path_ + "/" + diskName; }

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

  // What a name found by its path is: nothing (not there), no picture (a folder), or a picture
  // (anything else, or something there that cannot be looked at: its open tells why).
  enum class Kind { Missing, Folder, Picture };
  Kind kindOf(const std::string& diskName);

  std::string path_;
  bool opened_ = false; // whether opening the folder has been tried
  // The folder's descriptor is owned by folder_ until the directory stream is made, then by
  // entries_; fd_ names it all along.
  UniqueFd folder_;
  UniqueDir entries_;
  int fd_ = -1;
};

} // namespace picserver
