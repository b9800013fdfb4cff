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

// The link paths of a listed name.
std::string PictureUrl(std::string_view wire);
std::string ThumbnailUrl(std::string_view wire);
std::string PreviewUrl(std::string_view wire);
std::string DetailsUrl(std::string_view wire);

// Natural order of UTF-8 display names: runs of digits compare by their value ("img2" <
// "img10"), letters without regard to case or accents ("Č" with "c", "Ž" with "z") for Latin
// letters; names equal in that order fall back to their bytes.
bool NaturalLess(std::string_view a, std::string_view b);

// Whether a UTF-8 display name holds the filter's text (its spaces at either end left out),
// letters compared as NaturalLess compares them: "krumlov" and "ceský" find "Český Krumlov".  The
// page's filter box folds names the same way.
bool MatchesFilter(std::string_view shown, std::string_view filter);

} // namespace picgallery
