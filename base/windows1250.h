// Windows-1250, the code page of the protocol's texts and names, and the UTF-8 that the file
// system and the reports speak.
//
// Every byte has one character: bytes below 0x80 are ASCII; the five bytes that the code page
// leaves unassigned (0x81, 0x83, 0x88, 0x90, 0x98) stand for the control characters of the same
// number (U+0081 …), as Windows itself reads them.  So decoding never fails, and a character
// has at most one byte.
//
// A picture name goes on the wire in Windows-1250 when every character of it has a byte, and as
// its raw UTF-8 bytes otherwise; NameToUtf8 reads either form back.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace picserver::windows1250 {

// The characters of the bytes 0x80 to 0xFF.
inline constexpr std::array<char16_t, 128> kHighCharacters = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021, // 80
    0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179, // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, // 98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7, // A0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B, // A8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7, // B0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, // B8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, // C0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, // C8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7, // D0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, // D8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, // E0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, // E8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7, // F0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9, // F8
};

// The character of a byte.
constexpr char32_t ToUnicode(unsigned char byte) noexcept {
  return byte < 0x80 ? char32_t{byte} : char32_t{kHighCharacters[byte - 0x80u]};
}

namespace detail {

struct CharacterByte {
  char16_t character;
  unsigned char byte;
};

// The bytes 0x80 to 0xFF by their characters, in character order: every name of a listing goes
// through it, so a character is found by halving instead of a walk through the 128.
inline constexpr std::array<CharacterByte, 128> kBytesByCharacter = [] {
  std::array<CharacterByte, 128> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i] = {kHighCharacters[i], static_cast<unsigned char>(0x80 + i)};
  }
  std::sort(table.begin(), table.end(), [](const CharacterByte& a, const CharacterByte& b) {
    return a.character < b.character;
  });
  return table;
}();

} // namespace detail

// The byte of a character, or nothing when the code page has none for it.
constexpr std::optional<unsigned char> FromUnicode(char32_t cp) noexcept {
  if (cp < 0x80) {
    return static_cast<unsigned char>(cp);
  }
  const auto& table = detail::kBytesByCharacter;
  const auto found = std::lower_bound(
      table.begin(), table.end(), cp,
      [](const detail::CharacterByte& entry, char32_t c) { return entry.character < c; });
  if (found == table.end() || found->character != cp) {
    return std::nullopt;
  }
  return found->byte;
}

// Windows-1250 bytes as UTF-8.
std::string ToUtf8(std::string_view bytes);

// UTF-8 text as Windows-1250 bytes; nothing when the text is no valid UTF-8 or holds a character
// that has no byte.
std::optional<std::string> FromUtf8(std::string_view text);

// The wire form of a name the file system (or a user) spells in UTF-8: its Windows-1250 bytes
// where it has them, its bytes unchanged otherwise.
std::string NameToWire(std::string_view name);

// The UTF-8 form of a name as it came on the wire: bytes that are valid UTF-8 and would go on the
// wire unchanged are the raw form and kept; anything else is decoded from Windows-1250.
std::string NameToUtf8(std::string_view wire);

} // namespace picserver::windows1250

namespace picserver::utf8 {

// Decodes the multi-byte UTF-8 sequence at s[i] into cp; returns its length, or 0 when no valid
// sequence of two bytes or more starts there (overlong forms and surrogates are not valid).
std::size_t DecodeAt(std::string_view s, std::size_t i, char32_t& cp) noexcept;

// True when every byte belongs to a valid UTF-8 sequence.
bool IsValid(std::string_view s) noexcept;

// True when every byte is below 0x80.
bool IsAscii(std::string_view s) noexcept;

// Appends the UTF-8 form of one character.
void Append(std::string& out, char32_t cp);

} // namespace picserver::utf8
