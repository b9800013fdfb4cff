#include "service/image_folder.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cwchar>
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace picserver {
namespace {

DIR* asDir(void* p) {
  return static_cast<DIR*>(p);
}

// Unicode code point -> Windows-1250 byte, for the bytes 0x80..0xFF; taken from glibc's own
// converter once.
const std::unordered_map<char32_t, char>& cp1250Bytes() {
  static const auto table = [] {
    std::unordered_map<char32_t, char> map;
    iconv_t cd = iconv_open("WCHAR_T", "CP1250");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      return map;
    }
    for (int b = 0x80; b <= 0xFF; ++b) {
      char in = static_cast<char>(b);
      wchar_t out = 0;
      char* inp = &in;
      char* outp = reinterpret_cast<char*>(&out);
      std::size_t inLeft = 1;
      std::size_t outLeft = sizeof out;
      if (iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<std::size_t>(-1) &&
          outLeft == 0) {
        map.emplace(static_cast<char32_t>(out), in);
      }
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return map;
  }();
  return table;
}

} // namespace

std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (i + len > s.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0u) != 0x80u) {
      return 0;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0; // overlong, out of range or a surrogate
  }
  return len;
}

namespace {

// Most names are plain ASCII, whose wire form is the name itself.
bool isAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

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

std::string WireName(std::string_view diskName) {
  std::string wire;
  wire.reserve(diskName.size());
  for (std::size_t i = 0; i < diskName.size();) {
    const auto b = static_cast<unsigned char>(diskName[i]);
    if (b < 0x80) {
      wire.push_back(diskName[i]);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(diskName, i, cp);
    const auto& table = cp1250Bytes();
    const auto it = len == 0 ? table.end() : table.find(cp);
    if (it == table.end()) {
      return std::string(diskName); // not Windows-1250 text: the raw bytes go on the wire
    }
    wire.push_back(it->second);
    i += len;
  }
  return wire;
}

TImageFolder::TImageFolder(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

TImageFolder::~TImageFolder() {
  if (dir_ != nullptr) {
    ::closedir(asDir(dir_));
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
}

void* TImageFolder::entries() {
  if (dir_ == nullptr && fd_ >= 0) {
    dir_ = ::fdopendir(fd_);
  }
  if (dir_ != nullptr) {
    ::rewinddir(asDir(dir_));
  }
  return dir_;
}

std::string TImageFolder::Listing() {
  std::string listing;
  if (entries() == nullptr) {
    return listing;
  }
  bool first = true;
  while (const dirent* entry = ::readdir(asDir(dir_))) {
    const std::string_view name = entry->d_name;
    if (!endsWithJpg(name)) {
      continue;
    }
    if (!first) {
      listing.push_back(',');
    }
    if (isAscii(name)) {
      listing += name;
    } else {
      listing += WireName(name);
    }
    first = false;
  }
  return listing;
}

std::optional<std::string> TImageFolder::Find(std::string_view name) {
  if (fd_ < 0 || name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("\\/:\0", 4)) != std::string_view::npos) {
    return std::nullopt;
  }
  // A folder, or a link to one, is no picture.
  const auto picture = [this](std::string diskName) -> std::optional<std::string> {
    struct stat st {};
    if (::fstatat(Fd(), diskName.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
      return std::nullopt;
    }
    return diskName;
  };
  // An ASCII name can only match ASCII entries.  Most folders spell a name in one letter case,
  // so the two whole-word spellings are looked up directly before the folder is read.
  if (isAscii(name)) {
    std::string lower(name);
    for (char& c : lower) {
      c = lowerAscii(c);
    }
    for (const std::string& spelling : {std::string(name), lower}) {
      struct stat st {};
      if (::fstatat(Fd(), spelling.c_str(), &st, 0) == 0) {
        if (S_ISDIR(st.st_mode)) {
          return std::nullopt;
        }
        return spelling;
      }
      // Not there, or there but not to be looked at (a link that leads nowhere): the open of
      // an entry that exists tells why it fails.
      if (errno != ENOENT || ::fstatat(Fd(), spelling.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return spelling;
      }
    }
  }
  if (entries() == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(asDir(dir_))) {
    const std::string_view diskName = entry->d_name;
    // A wire name is never longer than the disk name it comes from.
    if (diskName.size() < name.size()) {
      continue;
    }
    const bool matches = isAscii(diskName) ? equalsIgnoringAsciiCase(diskName, name)
                                           : equalsIgnoringAsciiCase(WireName(diskName), name);
    if (matches && (!found || diskName < *found)) {
      found = std::string(diskName);
    }
  }
  if (!found) {
    return std::nullopt;
  }
  return picture(std::move(*found));
}

} // namespace picserver
