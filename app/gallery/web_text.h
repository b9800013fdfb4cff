// Picture names on their way to the browser and back.
//
// A name is the byte string the picture server listed (its wire form).  The page shows its UTF-8
// form (windows1250::NameToUtf8) escaped for HTML (Html::Text, pages.h) or as a JSON string
// (PictureListJson), and every link carries the wire bytes themselves, percent-encoded, so that
// the request that comes back names exactly what was listed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace picgallery {

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string PercentEncode(std::string_view bytes);

// The bytes of a percent-encoded text: %XX becomes its byte, everything else stays; nothing when a
// "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text);

// UTF-8 text for an HTML text node or a quoted attribute value: & < > " ' as character references
// and the C0 control characters (none of which HTML allows) as U+FFFD.  Markup is made of it
// through Html::Text (html.h).
std::string HtmlEscape(std::string_view utf8);

// A picture's name in its address (the part after /pictures/, /thumbnails/ ...), percent-encoded:
// its UTF-8 form (windows1250::NameToUtf8) where that leads back to the name (AddressedName),
// so that an address bar shows "/pictures/žluťoučký kůň.jpg"; the wire bytes themselves for a
// name that has no such form (bytes that are no text in either encoding).
std::string NameInAddress(std::string_view wire);

// The picture an address names, from its name's bytes (percent-decoded): `wire`, and `other`
// when the bytes could name a second picture, to be asked for when the first is not there.
// UTF-8 bytes name the picture whose UTF-8 form they are (its wire form in Windows-1250, where
// the picture server lists it so); bytes that are no such form name the picture listed with
// exactly those bytes, as every address did before names went into addresses in UTF-8, so that
// those addresses keep working.  The one case two pictures share: UTF-8 bytes that are also the
// Windows-1250 bytes of another name (the UTF-8 of "ž" is the Windows-1250 of "Ĺľ"); the UTF-8
// reading is asked first, the old one (`other`) when the server has no picture of the first.
struct AddressedName {
  std::string wire;
  std::optional<std::string> other;
};
AddressedName NameFromAddress(std::string bytes);

// The link paths of a listed name (NameInAddress).
std::string PictureUrl(std::string_view wire);
std::string ThumbnailUrl(std::string_view wire);
std::string PreviewUrl(std::string_view wire);
std::string DetailsUrl(std::string_view wire);

// The words of a filter's text: what spaces (" \t\n\r\f\v") part.  A name matches a filter that
// holds each of them (MatchesFilter, collation.h).
std::vector<std::string_view> FilterWords(std::string_view text);

// The name a ZIP of the pictures a filter leaves is saved under: "pictures.zip", or for a filter
// "pictures-" and its words joined by "-" (without the characters file systems refuse in a name:
// / \ : * ? " < > | and control characters; at most 60 bytes of them, cut at a character's
// boundary), then ".zip": "pictures-beach-2024.zip" for "beach  2024".  The page's script names
// its download the same way.
std::string ArchiveName(std::string_view filter);

// A Content-Disposition of `kind` ("inline", "attachment") for a file of a UTF-8 name: the name
// as filename*, and with every byte that is not printable ASCII, and " and \, as "_" as filename
// for browsers that know no other.
std::string ContentDisposition(std::string_view kind, std::string_view utf8Name);

} // namespace picgallery
