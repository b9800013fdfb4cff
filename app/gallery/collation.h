// The languages the gallery's pages speak, and the order and folding of picture names, both
// through ICU.
//
// Names are ordered as a reader of the page's language expects them: ICU's collator of the
// language, with runs of digits compared by their value (img2 before img10).  In Czech "č" comes
// after "c", "ř" after "r", "š" after "s", "ž" after "z" and "ch" after "h"; in English the
// accented letters go with their base letter.  The filter folds names the same way in every
// language, so that a visitor who types without accents still finds them ("cesky" finds "Český"):
// each character to what ICU's root collation holds equal to it at its first level, the
// differences of case and accents left out.  The page's script folds with the same steps
// (Intl.Collator is ICU in the browser).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace picgallery {

enum class Language { English, Czech };
inline constexpr std::array<Language, 2> kLanguages = {Language::English, Language::Czech};

// "en", "cs": the language's tag in <html lang>, its catalogue's name and the cookie's value.
std::string_view LanguageTag(Language language);
// The language of a tag the gallery speaks ("en", "cs"); nothing for another.
std::optional<Language> LanguageOfTag(std::string_view tag);

// The key of a UTF-8 display name in the order of `language`: keys compared as bytes are in the
// collator's order (case and accents count only between names otherwise equal).  Bytes that are
// no UTF-8 count as U+FFFD.
std::string CollationKey(Language language, std::string_view utf8);

// Whether `a` comes before `b` in the order of `language` (CollationKey), names of the same key
// by their bytes.
bool NameLess(Language language, std::string_view a, std::string_view b);

// A UTF-8 text as the filter compares it: decomposed (NFD), without its combining marks, in lower
// case, and every character that is still no ASCII replaced by the one or two ASCII letters or
// digits that ICU's root collation holds equal to it at its first level ("ł" as "l", "ß" as "ss",
// "æ" as "ae"); a character that has none stays.  "Český Krumlov" folds to "cesky krumlov".
std::string FoldForFilter(std::string_view utf8);

// Whether a UTF-8 display name holds every word of the filter's text (words: what spaces part), in
// any order, both folded (FoldForFilter): "krumlov" and "ceský" find "Český Krumlov", and so does
// "krumlov český"; a filter of no word finds every name.
bool MatchesFilter(std::string_view shown, std::string_view filter);

} // namespace picgallery
