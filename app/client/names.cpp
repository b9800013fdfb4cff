#include "app/client/names.h"

#include "service/image_folder.h"

#include <iconv.h>

namespace picclient {
namespace {

bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07u;
    } else {
      return false;
    }
    if (i + len > s.size()) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0u) != 0x80u) {
        return false;
      }
      cp = (cp << 6) | (b & 0x3Fu);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Windows-1250 bytes as UTF-8; nothing when a byte has no character in Windows-1250.
bool decodeWindows1250(std::string_view in, std::string& out) {
  iconv_t cd = ::iconv_open("UTF-8", "CP1250");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return false;
  }
  std::string input(in);
  out.assign(input.size() * 3, '\0'); // every Windows-1250 character takes at most 3 UTF-8 bytes
  char* inp = input.data();
  char* outp = out.data();
  std::size_t inLeft = input.size();
  std::size_t outLeft = out.size();
  const bool ok = ::iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<std::size_t>(-1);
  ::iconv_close(cd);
  out.resize(out.size() - outLeft);
  return ok && inLeft == 0;
}

} // namespace

std::string LocalName(std::string_view wire) {
  // WireName leaves a name unchanged exactly when it is ASCII or has no Windows-1250 form.
  if (isValidUtf8(wire) && picserver::WireName(wire) == wire) {
    return std::string(wire);
  }
  std::string local;
  if (decodeWindows1250(wire, local)) {
    return local;
  }
  return std::string(wire);
}

std::string WireFromLocal(std::string_view local) {
  return picserver::WireName(local);
}

bool IsSafeFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::vector<std::string> SplitListing(std::string_view reply) {
  if (reply.ends_with("\r\n")) {
    reply.remove_suffix(2);
  } else if (reply.ends_with('\n')) {
    reply.remove_suffix(1);
  }
  std::vector<std::string> names;
  if (reply.empty()) {
    return names;
  }
  for (;;) {
    const std::size_t comma = reply.find(',');
    names.emplace_back(reply.substr(0, comma));
    if (comma == std::string_view::npos) {
      return names;
    }
    reply.remove_prefix(comma + 1);
  }
}

} // namespace picclient
