// The picture protocol: one request line per connection, one reply, then the server closes.
//
//   "LST"        -> the ".jpg" names of the pictures folder joined by ",", then CR LF
//   "PIC <name>" -> the picture's bytes, nothing in front or behind
//   missing name -> "Sobor neexistuje!!" CR LF
//   anything else-> "neznámý příkaz!!" CR LF (Windows-1250)
//
// Only the first three bytes of the line (ASCII letters upper-cased) are the command; the name is
// at most kMaxNameLength bytes from the fifth on.  Names and texts are Windows-1250 (see
// windows1250.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace picserver {

// Reply texts, byte for byte, without their CR LF.
inline constexpr std::string_view kPictureMissing = "Sobor neexistuje!!";
inline constexpr std::string_view kUnknownCommand = "nezn\xE1m\xFD p\xF8\xED"
                                                    "kaz!!";
// The folder beside the program that holds the pictures.
inline constexpr std::string_view kImagesFolderName = "Images";
inline constexpr std::size_t kMaxNameLength = 100;
inline constexpr std::uint16_t kDefaultPort = 5050;

} // namespace picserver
