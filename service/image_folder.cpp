#include "service/image_folder.h"

#include "base/windows1250.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picserver {
namespace {

char upperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
}
char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c;
}

bool endsWithJpg(std::string_view name) {
  static constexpr std::string_view kJpg = ".JPG";
  if (name.size() < kJpg.size()) {
    return false;
  }
  name.remove_prefix(name.size() - kJpg.size());
  for (std::size_t i = 0; i < kJpg.size(); ++i) {
    if (upperAscii(name[i]) != kJpg[i]) {
      return false;
    }
  }
  return true;
}

bool equalsIgnoringAsciiCase(std::string_view wire, std::string_view upperName) {
  if (wire.size() != upperName.size()) {
    return false;
  }
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (upperAscii(wire[i]) != upperName[i]) {
      return false;
    }
  }
  return true;
}

} // namespace

std::string ApplicationDirectory() {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) {
    return ".";
  }
  path.resize(static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  path.resize(slash == 0 ? 1 : slash);
  return path;
}

TImageFolder::TImageFolder(std::string path) : path_(std::move(path)) {}

int TImageFolder::Fd() {
  if (!opened_) {
    opened_ = true;
    folder_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fd_ = folder_.get();
  }
  return fd_;
}

DIR* TImageFolder::entries() {
  Fd();
  if (!entries_ && folder_.valid()) {
    entries_.reset(::fdopendir(folder_.get()));
    if (entries_) {
      folder_.release(); // the stream owns the descriptor now
    }
  }
  if (entries_) {
    ::rewinddir(entries_.get());
  }
  return entries_.get();
}

std::string TImageFolder::Listing() {
  std::string listing;
  DIR* dir = entries();
  if (dir == nullptr) {
    return listing;
  }
  bool first = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!endsWithJpg(name)) {
      continue;
    }
    if (!first) {
      listing.push_back(',');
    }
    listing += windows1250::NameToWire(name);
    first = false;
  }
  return listing;
}

TImageFolder::Kind TImageFolder::kindOf(const std::string& diskName) {
  struct stat st {};
  const std::string path = EntryPath(diskName);
  // The entry itself first: for all but links this one call tells everything.
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return Kind::Folder;
    }
    if (!S_ISLNK(st.st_mode)) {
      return Kind::Picture;
    }
    // A link is what it leads to; one that leads nowhere is a picture whose open fails.
    return ::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode) ? Kind::Folder
                                                                                 : Kind::Picture;
  }
  if (errno == ENOENT) {
    return Kind::Missing;
  }
  // The folder itself may be missing or unreadable, which makes it an empty one; otherwise the
  // entry is there and its open tells why it cannot be looked at.
  if (Fd() < 0) {
    return Kind::Missing;
  }
  if (::fstatat(fd_, diskName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return Kind::Missing;
  }
  return Kind::Picture;
}

std::optional<std::string> TImageFolder::Find(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("\\/:\0", 4)) != std::string_view::npos) {
    return std::nullopt;
  }
  // An ASCII name can only match ASCII entries.  Most folders spell a name in one letter case,
  // so the two whole-word spellings are looked up directly before the folder is read.
  if (utf8::IsAscii(name)) {
    std::string lower(name);
    for (char& c : lower) {
      c = lowerAscii(c);
    }
    for (const std::string& spelling : {std::string(name), lower}) {
      switch (kindOf(spelling)) {
      case Kind::Missing:
        break;
      case Kind::Folder:
        return std::nullopt;
      case Kind::Picture:
        return spelling;
      }
    }
  }
  DIR* dir = entries();
  if (dir == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view diskName = entry->d_name;
    // A wire name is never longer than the disk name it comes from.
    if (diskName.size() < name.size()) {
      continue;
    }
    const bool matches = utf8::IsAscii(diskName)
                             ? equalsIgnoringAsciiCase(diskName, name)
                             : equalsIgnoringAsciiCase(windows1250::NameToWire(diskName), name);
    if (matches && (!found || diskName < *found)) {
      found = std::string(diskName);
    }
  }
  if (!found || kindOf(*found) == Kind::Folder) {
    return std::nullopt;
  }
  return found;
}

} // namespace picserver
