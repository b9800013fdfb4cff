// The texts of the gallery's pages in each language it speaks: one catalogue per language,
// web/messages/LANG.json, built into the program like the page's other files.  A message is a
// text, or for a count an object of the count's plural forms (ICU's plural rules of the language:
// "one", "few", "many", "other"); "{name}" in a text stands for a value.  The page's script gets
// the catalogue of the page's language in an attribute of the page (ScriptJson).
//
// Which language a visitor gets: the cookie picgallery-lang ("en", "cs") that the page's switch
// sets, else the first language of the browser's Accept-Language the gallery speaks (Czech for
// "cs", and for "sk", whose readers read Czech more easily than English), else English.
#pragma once

#include "app/gallery/collation.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace picgallery {

// The cookie of the visitor's choice of language, and how long a browser keeps it (a year).
inline constexpr std::string_view kLanguageCookie = "picgallery-lang";
inline constexpr long long kLanguageCookieSeconds = 365LL * 24 * 60 * 60;

// The language of a visitor: the cookie's (the value of the last Cookie header field's
// picgallery-lang that names a language the gallery speaks), else Accept-Language's (the
// language of the highest weight the gallery speaks, the first of equal weights; "q=0" is none),
// else English.
Language ChooseLanguage(std::span<const std::string_view> cookieHeaders,
                        std::string_view acceptLanguage);

// The Set-Cookie value that keeps a visitor's choice: Path=/, a year, SameSite=Lax.
std::string LanguageCookie(Language language);

class Catalogue {
public:
  // The catalogue of a language, read once from the file built into the program.
  static const Catalogue& Of(Language language);
  // A catalogue of a JSON text (as in web/messages/); throws std::runtime_error for one that is no
  // object of texts and plural forms.
  Catalogue(Language language, std::string_view json);
  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  Language language() const noexcept { return language_; }

  // The text of a message, with each "{name}" of `values` replaced by its value.  A key the
  // catalogue lacks, or a plural message, throws std::logic_error (a mistake of the program).
  using Values = std::initializer_list<std::pair<std::string_view, std::string_view>>;
  std::string Text(std::string_view key, Values values = {}) const;
  // The plural form of a message for the count n, its "{n}" replaced by n, its other "{name}"s
  // by `values`.
  std::string Count(std::string_view key, std::uint64_t n, Values values = {}) const;
  // Whether the catalogue has a message of this key.
  bool Has(std::string_view key) const;

  // The catalogue as a JSON object (< > & as \u escapes), for the page to hold in an attribute.
  const std::string& ScriptJson() const noexcept { return scriptJson_; }

private:
  struct Rules;
  Language language_;
  std::map<std::string, std::string, std::less<>> texts_;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> plurals_;
  std::string scriptJson_;
  std::unique_ptr<Rules> rules_;
};

} // namespace picgallery
