/*
 * Chooses a visitor's language and supplies the gallery's messages in it. ChooseLanguage takes the
 * language cookie first and weighs Accept-Language only when no cookie names a known language.
 * Catalogue::Of builds the catalogues from the embedded JSON on its first call; the constructor
 * sorts the messages into plain texts and plural forms, which Text and Count look up before
 * filling in the placeholders. A malformed catalogue throws while it is being built, so the
 * lookups can rely on its shape.
 */
#include "app/gallery/catalogue.h"

#include "app/gallery/assets.h"
#include "app/gallery/pages.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace picgallery {
namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpaces = " \t";
  const std::size_t start = text.find_first_not_of(kSpaces);
  if (start == std::string_view::npos) {
    return {};
  }
  return text.substr(start, text.find_last_not_of(kSpaces) - start + 1);
}

// The items of a list header field: what commas or semicolons part, trimmed.
template <class Each> void eachItem(std::string_view text, char separator, const Each& each) {
  // Empty items are passed on too: "a,,b" calls `each` with "a", "" and "b". A separator at the
  // very end adds no further item.
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(separator), text.size());
    each(trimmed(text.substr(0, end)));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// A language tag's language ("cs-CZ" → Czech, "sk" → Czech, "en-GB" → English), if the gallery
// speaks it.
std::optional<Language> spoken(std::string_view tag) {
  // Without a "-" find gives npos and the whole tag is the primary part. Only A to Z are lowered,
  // whatever the locale.
  const std::string_view primary = tag.substr(0, tag.find('-'));
  std::string lower;
  for (const char c : primary) {
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (lower == "sk") {
    return Language::Czech;
  }
  return LanguageOfTag(lower);
}

// An Accept-Language weight, "q=0.8", in thousandths; 1000 without one, -1 when malformed.
int weightOf(std::string_view parameters) {
  int weight = 1000;
  eachItem(parameters, ';', [&](std::string_view parameter) {
    // Parameters other than q leave the weight alone. The returns in here end only this
    // parameter's turn, so with several q the last one decides.
    if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') ||
        parameter[1] != '=') {
      return;
    }
    const std::string_view value = parameter.substr(2);
    // At most five characters, a 0 or 1 and up to three decimals, as in "0.125"; this also keeps
    // `scale` from reaching 0 while digits are still read.
    if (value.empty() || (value[0] != '0' && value[0] != '1') || value.size() > 5 ||
        (value.size() > 1 && value[1] != '.')) {
      weight = -1;
      return;
    }
    int thousandths = (value[0] - '0') * 1000;
    // The first decimal counts hundreds, the next tens, then ones: "0.85" gives 0 + 800 + 50 =
    // 850.
    int scale = 100;
    for (std::size_t i = 2; i < value.size(); ++i, scale /= 10) {
      if (value[i] < '0' || value[i] > '9') {
        weight = -1;
        return;
      }
      thousandths += (value[i] - '0') * scale;
    }
    // The checks above let "1.5" through as 1500; it is refused here, while "1.000" stays 1000.
    weight = thousandths > 1000 ? -1 : thousandths;
  });
  return weight;
}

// The search goes on after the inserted value, so a value that contains its own placeholder does
// not loop. The names are filled in one after another, though: a later name's placeholder inside
// an earlier value is replaced as well.
std::string replaced(std::string text, Catalogue::Values values) {
  for (const auto& [name, value] : values) {
    const std::string placeholder = "{" + std::string(name) + "}";
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

} // namespace

Language ChooseLanguage(std::span<const std::string_view> cookieHeaders,
                        std::string_view acceptLanguage) {
  std::optional<Language> chosen;
  for (const std::string_view header : cookieHeaders) {
    eachItem(header, ';', [&](std::string_view pair) {
      const std::size_t equals = pair.find('=');
      if (equals != std::string_view::npos && trimmed(pair.substr(0, equals)) == kLanguageCookie) {
        if (const auto language = LanguageOfTag(trimmed(pair.substr(equals + 1)))) {
          // A later cookie with a known language overrides an earlier one; an unknown language
          // leaves the choice as it was.
          chosen = language;
        }
      }
    });
  }
  if (chosen) {
    return *chosen;
  }
  // Starting at 0 with a strict comparison rules out "q=0" and malformed weights (-1), and among
  // equal weights the first listed wins. "cs;q=0.8, en;q=0.9" takes Czech at 800, then English at
  // 900.
  int best = 0;
  Language language = Language::English;
  eachItem(acceptLanguage, ',', [&](std::string_view item) {
    const std::size_t semicolon = std::min(item.find(';'), item.size());
    // An item without ";" leaves an empty parameter text here, which weighs 1000.
    const int weight = weightOf(item.substr(std::min(semicolon + 1, item.size())));
    const auto spokenLanguage = spoken(trimmed(item.substr(0, semicolon)));
    if (spokenLanguage && weight > best) {
      best = weight;
      language = *spokenLanguage;
    }
  });
  return language;
}

std::string LanguageCookie(Language language) {
  return std::string(kLanguageCookie) + "=" + std::string(LanguageTag(language)) +
         "; Path=/; Max-Age=" + std::to_string(kLanguageCookieSeconds) + "; SameSite=Lax";
}

struct Catalogue::Rules {
  std::unique_ptr<icu::PluralRules> rules;
};

Catalogue::Catalogue(Language language, std::string_view json)
    : language_(language), rules_(std::make_unique<Rules>()) {
  boost::system::error_code failed;
  const boost::json::value parsed = boost::json::parse(json, failed);
  if (failed || !parsed.is_object()) {
    throw std::runtime_error("the catalogue of " + std::string(LanguageTag(language)) +
                             " is no JSON object");
  }
  for (const auto& [key, value] : parsed.as_object()) {
    if (value.is_string()) {
      texts_.emplace(std::string(key), std::string(value.as_string()));
    } else if (value.is_object() && value.as_object().contains("other")) {
      // Only objects with an "other" form get this far; Count falls back on that form without
      // checking for it.
      auto& forms = plurals_[std::string(key)];
      for (const auto& [form, text] : value.as_object()) {
        if (!text.is_string()) {
          throw std::runtime_error("the catalogue's plural form " + std::string(key) + "." +
                                   std::string(form) + " is no text");
        }
        forms.emplace(std::string(form), std::string(text.as_string()));
      }
    } else {
      throw std::runtime_error("the catalogue's message " + std::string(key) +
                               " is neither a text nor plural forms with \"other\"");
    }
  }
  scriptJson_ = ScriptSafeJson(boost::json::serialize(parsed));
  UErrorCode status = U_ZERO_ERROR;
  rules_->rules.reset(
      icu::PluralRules::forLocale(icu::Locale(std::string(LanguageTag(language)).c_str()), status));
  // Count uses the rules without a null check, so a catalogue must not come into being without
  // them.
  if (U_FAILURE(status) || !rules_->rules) {
    throw std::runtime_error(std::string("ICU has no plural rules for ") +
                             std::string(LanguageTag(language)));
  }
}

// Defined below Rules because a unique_ptr can destroy only a complete type.
Catalogue::~Catalogue() = default;

// Both catalogues are built on the first call, whichever language is asked for, so a fault in
// either throws even when the other is wanted. The references stay valid until the program's
// statics are destroyed.
const Catalogue& Catalogue::Of(Language language) {
  static const Catalogue english(Language::English, assets::kMessagesEnglish);
  static const Catalogue czech(Language::Czech, assets::kMessagesCzech);
  return language == Language::Czech ? czech : english;
}

// True for either kind of message, so it does not tell which call fits: Text throws for a plural
// message, and Count for a plain text.
bool Catalogue::Has(std::string_view key) const {
  return texts_.find(key) != texts_.end() || plurals_.find(key) != plurals_.end();
}

std::string Catalogue::Text(std::string_view key, Values values) const {
  const auto found = texts_.find(key);
  if (found == texts_.end()) {
    throw std::logic_error("the catalogue has no text " + std::string(key));
  }
  return replaced(found->second, values);
}

std::string Catalogue::Count(std::string_view key, std::uint64_t n, Values values) const {
  const auto found = plurals_.find(key);
  if (found == plurals_.end()) {
    throw std::logic_error("the catalogue has no plural message " + std::string(key));
  }
  std::string form;
  // ICU names the form for the number: in Czech 1 is "one", 3 is "few" and 5 is "other". A form
  // the catalogue lacks falls back to "other" below.
  rules_->rules->select(static_cast<double>(n)).toUTF8String(form);
  const auto text = found->second.find(form);
  const std::string& chosen =
      text != found->second.end() ? text->second : found->second.at("other");
  const std::string count = std::to_string(n);
  // The count goes in first, so an "n" among the caller's values finds no {n} left in the message.
  return replaced(replaced(chosen, {{"n", count}}), values);
}

} // namespace picgallery
