/*
 * Converts text between UTF-8 and Windows-1250 and picks the form in which a name travels. The
 * UTF-8 half decodes and encodes single characters; the Windows-1250 half runs whole strings
 * through it and the header's tables. NameToWire and NameToUtf8 are a pair: the second relies on
 * exactly when the first leaves a name alone, so they must change together.
 */
#include "base/windows1250.h"

namespace picserver {

namespace utf8 {

std::size_t DecodeAt(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 only values past U+10FFFF.
  // ASCII also ends in the 0 below, so callers handle it before calling.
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
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + len > s.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0u) != 0x80u) {
      return 0;
    }
    // Each continuation byte adds six bits: C5 81 starts as 5, and 5 << 6 | 1 gives U+0141. On a
    // refusal cp may hold such a partial value.
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  // Indexed by length: E0 80 80 decodes to 0, below the 0x800 that three bytes need, and is
  // refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0; // overlong, out of range or a surrogate
  }
  return len;
}

bool IsValid(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeAt(s, i, cp);
    if (len == 0) {
      return false;
    }
    i += len;
  }
  return true;
}

bool IsAscii(std::string_view s) noexcept {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

void Append(std::string& out, char32_t cp) {
  const auto put = [&out](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

} // namespace utf8

namespace windows1250 {

std::string ToUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    utf8::Append(text, ToUnicode(static_cast<unsigned char>(c)));
  }
  return text;
}

std::optional<std::string> FromUtf8(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      bytes.push_back(text[i]);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8::DecodeAt(text, i, cp);
    // Malformed UTF-8 and a character without a byte end alike: the whole conversion yields
    // nothing, never a partial string.
    const auto byte = len == 0 ? std::nullopt : FromUnicode(cp);
    if (!byte) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(*byte));
    i += len;
  }
  return bytes;
}

std::string NameToWire(std::string_view name) {
  if (utf8::IsAscii(name)) {
    return std::string(name);
  }
  auto bytes = FromUtf8(name);
  return bytes ? std::move(*bytes) : std::string(name);
}

// Example: C5 81 is valid UTF-8 for U+0141, but that character has the byte A3 and would have been
// sent so. The two bytes are therefore read as Windows-1250, U+0139 and U+0081.
std::string NameToUtf8(std::string_view wire) {
  // NameToWire leaves a name unchanged exactly when it is ASCII or has no Windows-1250 form.
  if (utf8::IsAscii(wire) || (utf8::IsValid(wire) && !FromUtf8(wire))) {
    return std::string(wire);
  }
  return ToUtf8(wire);
}

} // namespace windows1250
} // namespace picserver
