/*
 * Converts picture names between the bytes the server uses and local UTF-8, vets names for use as
 * file names and splits a listing reply into names. LocalName leans on the two helpers above it:
 * one tests for UTF-8, the other decodes Windows-1250 through iconv. When neither reading fits,
 * the bytes pass through unchanged.
 */
#include "app/client/names.h"

#include "service/image_folder.h"

#include <iconv.h>

namespace picclient {
namespace {

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    // ASCII bytes count as one without a decoder call; a length of 0 marks a malformed sequence.
    const std::size_t len =
        static_cast<unsigned char>(s[i]) < 0x80 ? 1 : picserver::DecodeUtf8(s, i, cp);
    if (len == 0) {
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
  // Drops the unused tail: one input byte E1 reserves 3 bytes, becomes C3 A1, and leaves 2 to cut.
  out.resize(out.size() - outLeft);
  return ok && inLeft == 0;
}

} // namespace

// Valid UTF-8 alone is not enough: C3 A1 has a Windows-1250 form, so it is read as two
// Windows-1250 characters.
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
  // The explicit length 2 keeps the NUL in the searched set; a plain literal would end before it.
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
  // Without this return, an empty reply would yield one empty name. Inner gaps are kept: "a,,b"
  // gives "a", "" and "b".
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
