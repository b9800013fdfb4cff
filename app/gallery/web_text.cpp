/*
 * Turns picture names and other text into forms fit for URLs, HTML and download headers, and back.
 * Pictures are identified by their wire bytes, while addresses prefer the UTF-8 form.
 * NameInAddress relies on NameFromAddress to check that form, and the URL builders go through it,
 * so a change to either must keep the round trip.
 */
#include "app/gallery/web_text.h"

#include "base/windows1250.h"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace picgallery {
std::string PercentEncode(std::string_view bytes) {
  // RFC 3986's unreserved characters stay, every other byte is %XX in upper-case hex.
  return boost::urls::encode(bytes, boost::urls::unreserved_chars, boost::urls::encoding_opts{});
}

std::optional<std::string> PercentDecode(std::string_view text) {
  const auto escaped = boost::urls::make_pct_string_view(text);
  if (!escaped) {
    return std::nullopt;
  }
  return escaped->decode(boost::urls::encoding_opts{}); // a "+" stays a "+"
}

std::string HtmlEscape(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 16);
  for (const char ch : utf8) {
    switch (ch) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      if (static_cast<unsigned char>(ch) < 0x20) {
        out += "\xEF\xBF\xBD"; // U+FFFD
      } else {
        out.push_back(ch);
      }
    }
  }
  return out;
}

AddressedName NameFromAddress(std::string bytes) {
  namespace windows1250 = picserver::windows1250;
  if (!picserver::utf8::IsValid(bytes)) {
    return {std::move(bytes), std::nullopt};
  }
  std::string wire = windows1250::NameToWire(bytes);
  // Only text that survives the trip to wire form and back can be the shown form of a wire name;
  // anything else is kept as raw bytes.
  if (windows1250::NameToUtf8(wire) != bytes) {
    return {std::move(bytes), std::nullopt}; // no picture's UTF-8 form
  }
  // Both readings are returned only when the bytes, taken as a wire name themselves, would show as
  // something else; the converted form comes first.
  if (wire == bytes || windows1250::NameToUtf8(bytes) == bytes) {
    return {std::move(wire), std::nullopt}; // the bytes name no other picture
  }
  return {std::move(wire), std::move(bytes)};
}

std::string NameInAddress(std::string_view wire) {
  std::string shown = picserver::windows1250::NameToUtf8(wire);
  // If the shown form would lead back to a different wire name, the raw bytes are escaped instead,
  // so the address does not name another picture.
  if (shown != wire && NameFromAddress(shown).wire != wire) {
    return PercentEncode(wire);
  }
  return PercentEncode(shown);
}

std::string PictureUrl(std::string_view wire) {
  return "/pictures/" + NameInAddress(wire);
}

std::string ThumbnailUrl(std::string_view wire) {
  return "/thumbnails/" + NameInAddress(wire);
}

std::string PreviewUrl(std::string_view wire) {
  return "/previews/" + NameInAddress(wire);
}

std::string DetailsUrl(std::string_view wire) {
  return "/api/pictures/" + NameInAddress(wire);
}

std::vector<std::string_view> FilterWords(std::string_view text) {
  constexpr std::string_view kSpaces = " \t\n\r\f\v";
  std::vector<std::string_view> words;
  for (std::size_t at = text.find_first_not_of(kSpaces); at != std::string_view::npos;) {
    // For a last word with nothing after it find_first_of gives npos, which min turns into the
    // text's end.
    const std::size_t end = std::min(text.find_first_of(kSpaces, at), text.size());
    words.push_back(text.substr(at, end - at));
    at = text.find_first_not_of(kSpaces, end);
  }
  return words;
}

std::string ArchiveName(std::string_view filter) {
  constexpr std::size_t kMost = 60;
  std::string words;
  for (const std::string_view word : FilterWords(filter)) {
    std::string kept;
    for (const char c : word) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u != 0x7F &&
          std::string_view("/\\:*?\"<>|").find(c) == std::string_view::npos) {
        kept.push_back(c);
      }
    }
    if (!kept.empty()) {
      words += (words.empty() ? "" : "-") + kept;
    }
  }
  if (words.size() > kMost) {
    std::size_t cut = kMost;
    // If one three-byte character fills bytes 59 to 61, byte 60 is a continuation byte, so the cut
    // moves to 59 and drops the character whole.
    while (cut > 0 && (static_cast<unsigned char>(words[cut]) & 0xC0) == 0x80) {
      --cut; // not inside a UTF-8 character
    }
    words.resize(cut);
  }
  // Done after the cut, which can leave a joining hyphen last. A filter of only dots ends up empty
  // here and gives pictures.zip.
  while (!words.empty() && (words.back() == '.' || words.back() == '-')) {
    words.pop_back();
  }
  return words.empty() ? "pictures.zip" : "pictures-" + words + ".zip";
}

std::string ContentDisposition(std::string_view kind, std::string_view utf8Name) {
  std::string ascii;
  for (const char c : utf8Name) {
    const auto u = static_cast<unsigned char>(c);
    // Quotes and backslashes would break the quoted string. Each byte of a multi-byte character
    // becomes its own underscore, so "é.jpg" gives "__.jpg", while filename* carries the exact
    // name.
    ascii.push_back(u < 0x20 || u >= 0x7F || c == '"' || c == '\\' ? '_' : c);
  }
  return std::string(kind) + "; filename=\"" + ascii + "\"; filename*=UTF-8''" +
         PercentEncode(utf8Name);
}

} // namespace picgallery
