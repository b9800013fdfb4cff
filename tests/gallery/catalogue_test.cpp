// The catalogues of the gallery's languages, the choice of a visitor's language, and the pages in
// each language.
#include "app/gallery/assets.h"
#include "app/gallery/catalogue.h"
#include "app/gallery/pages.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/strenum.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace picgallery {
namespace {

// Parses the raw embedded text instead of asking Catalogue, so the tests see the keys and plural
// forms as written. Malformed JSON, or a top level that is not an object, throws and fails the
// calling test.
boost::json::object catalogueOf(Language language) {
  return boost::json::parse(language == Language::Czech ? assets::kMessagesCzech
                                                        : assets::kMessagesEnglish)
      .as_object();
}

// The "{name}"s of a text.
std::set<std::string> placeholders(std::string_view text) {
  // A set, so a translation may reorder or repeat a placeholder: "{a} of {b}" and "{b}: {a}, {a}"
  // both give a and b.
  std::set<std::string> found;
  static const std::regex kPlaceholder(R"(\{(\w+)\})");
  // The regex iterators need a std::string's iterators and point into it, so this copy must
  // outlive the loop.
  const std::string copy(text);
  for (auto it = std::sregex_iterator(copy.begin(), copy.end(), kPlaceholder);
       it != std::sregex_iterator(); ++it) {
    found.insert((*it)[1]);
  }
  return found;
}

// The plural forms ICU's rules of a language name for whole numbers and fractions alike.
std::set<std::string> pluralForms(Language language) {
  // ICU reports errors through this one variable, and a call handed a failed status does nothing,
  // so a single look at the end covers the calls above it.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::PluralRules> rules(
      icu::PluralRules::forLocale(icu::Locale(std::string(LanguageTag(language)).c_str()), status));
  std::unique_ptr<icu::StringEnumeration> keywords(rules->getKeywords(status));
  std::set<std::string> forms;
  // next gives null after the last keyword. Its pointer belongs to the enumeration and is good
  // only until the following call, so the set keeps copies.
  while (const char* keyword = keywords->next(nullptr, status)) {
    forms.insert(keyword);
  }
  EXPECT_TRUE(U_SUCCESS(status));
  return forms;
}

TEST(Catalogue, EveryMessageOfEachLanguageIsInTheOtherWithTheSameValues) {
  const boost::json::object english = catalogueOf(Language::English);
  const boost::json::object czech = catalogueOf(Language::Czech);
  // Compared in both directions: a walk over English alone would miss a key that only Czech has.
  for (const auto& [one, other, otherTag] :
       {std::tuple{&english, &czech, "cs"}, std::tuple{&czech, &english, "en"}}) {
    for (const auto& [key, value] : *one) {
      const auto found = other->find(key);
      // ASSERT rather than EXPECT, because the next line dereferences found and the loop further
      // down looks up each English key in Czech.
      ASSERT_NE(found, other->end()) << key << " is missing from " << otherTag;
      // A plain message is a string, a counted one an object of plural forms; the comparisons
      // below read both languages as the same kind.
      EXPECT_EQ(value.is_string(), found->value().is_string()) << key;
    }
  }
  for (const auto& [key, value] : english) {
    const boost::json::value& translated = czech.at(key);
    if (value.is_string()) {
      EXPECT_EQ(placeholders(value.as_string()), placeholders(translated.as_string())) << key;
      continue;
    }
    // A count's forms: those its language's rules name, each with the same values as English's.
    const std::set<std::string> values = placeholders(value.as_object().at("other").as_string());
    for (const auto& [language, forms] : {std::pair{Language::English, &value.as_object()},
                                          std::pair{Language::Czech, &translated.as_object()}}) {
      std::set<std::string> named;
      // Each form is held to the same placeholders, so a form for one that spells out the number
      // instead of using its placeholder fails too.
      for (const auto& [form, text] : *forms) {
        named.insert(std::string(form));
        EXPECT_EQ(placeholders(text.as_string()), values) << key << "." << form;
      }
      // Equality of the sets catches a missing form as well as one the language's rules never
      // choose. English has one and other; Czech has one, few, many and other, where many serves
      // fractions.
      EXPECT_EQ(named, pluralForms(language)) << key << " in " << LanguageTag(language);
    }
  }
}

// Every message the page's script asks for (t("key"), tn("key", n)) is in the catalogues.
TEST(Catalogue, HoldsEveryTextThePagesScriptAsksFor) {
  const std::string script(assets::kScript);
  // The word boundary keeps out names that merely end in t, such as split(. The capture stops at
  // the first parenthesis, so tn("key", f(x)) yields "key", f and the key is still found.
  static const std::regex kCall(R"(\btn?\(([^()]*))");
  static const std::regex kKey(R"re("([a-z0-9_]+)")re");
  std::set<std::string> asked;
  for (auto call = std::sregex_iterator(script.begin(), script.end(), kCall);
       call != std::sregex_iterator(); ++call) {
    const std::string arguments = (*call)[1];
    // One call may name several keys, as in t(x ? "one_key" : "other_key"), so every quoted
    // lower-case word in the arguments is taken.
    for (auto key = std::sregex_iterator(arguments.begin(), arguments.end(), kKey);
         key != std::sregex_iterator(); ++key) {
      asked.insert((*key)[1]);
    }
  }
  // With nothing found, the loops below would pass without checking anything.
  EXPECT_GT(asked.size(), 10u) << "the script's texts were not found: the pattern is stale";
  for (const Language language : kLanguages) {
    for (const std::string& key : asked) {
      EXPECT_TRUE(Catalogue::Of(language).Has(key)) << key << " in " << LanguageTag(language);
    }
  }
}

TEST(Catalogue, CountsTakeTheLanguagesPluralForms) {
  const Catalogue& czech = Catalogue::Of(Language::Czech);
  const Catalogue& english = Catalogue::Of(Language::English);
  // Czech takes one for 1, few for 2 to 4 and other for 0 and from 5 on. 21 is there because the
  // whole number decides, not its last digit.
  const std::pair<std::uint64_t, std::string> czechCounts[] = {
      {0, "0 obrázků"}, {1, "1 obrázek"}, {2, "2 obrázky"},
      {4, "4 obrázky"}, {5, "5 obrázků"}, {21, "21 obrázků"}};
  for (const auto& [n, text] : czechCounts) {
    EXPECT_EQ(czech.Count("pictures_count", n), text);
  }
  EXPECT_EQ(english.Count("pictures_count", 1), "1 picture");
  EXPECT_EQ(english.Count("pictures_count", 2), "2 pictures");
  EXPECT_EQ(english.Text("next_cards", {{"first", "1"}, {"last", "2"}, {"total", "3"}}),
            "The next pictures: 1 to 2 of 3");
  EXPECT_THROW((void)english.Text("no_such_message"), std::logic_error);
  EXPECT_THROW((void)english.Text("count"), std::logic_error);
  // Bad catalogue data fails at construction: first a top level that is an array, then a message
  // with a "one" form but no "other".
  EXPECT_THROW(Catalogue(Language::English, "[1, 2]"), std::runtime_error);
  EXPECT_THROW(Catalogue(Language::English, R"({"a": {"one": "x"}})"), std::runtime_error);
}

TEST(ChooseLanguage, TheCookieThenAcceptLanguageThenEnglish) {
  struct Case {
    // Each element is a whole Cookie header, which may itself hold several pairs separated by
    // semicolons.
    std::vector<std::string_view> cookies;
    std::string_view acceptLanguage;
    Language expected;
  };
  // Among the rules pinned here: Slovak leads to Czech, a higher weight beats an earlier place,
  // tags match in either case, and the cookie's name must match whole.
  const Case cases[] = {
      {{}, "", Language::English},
      {{}, "cs", Language::Czech},
      {{}, "cs-CZ,cs;q=0.9,en;q=0.8", Language::Czech},
      {{}, "sk-SK,sk;q=0.9", Language::Czech},
      {{}, "en-US,en;q=0.9,cs;q=0.8", Language::English},
      {{}, "de-DE,de;q=0.9,cs;q=0.5", Language::Czech}, // the one spoken of those asked for
      {{}, "de-DE,fr;q=0.9", Language::English},
      {{}, "en;q=0.5, CS;q=0.7", Language::Czech},
      {{}, "cs;q=0, en", Language::English}, // q=0: not wanted
      {{}, "cs;q=2", Language::English},     // no weight: malformed
      {{}, "cs;q=abc", Language::English},
      {{}, ",,;;=,", Language::English},
      {{"picgallery-lang=en"}, "cs", Language::English},
      {{"a=1; picgallery-lang=cs; b=2"}, "en", Language::Czech},
      {{"picgallery-lang=de"}, "cs", Language::Czech}, // a language not spoken: as no cookie
      {{"xpicgallery-lang=en"}, "cs", Language::Czech},
      {{"picgallery-lang=cs", "picgallery-lang=en"}, "", Language::English},
  };
  for (const Case& c : cases) {
    // front() on an empty vector is undefined, hence the test before the cookie is printed.
    EXPECT_EQ(ChooseLanguage(c.cookies, c.acceptLanguage), c.expected)
        << c.acceptLanguage << " / " << (c.cookies.empty() ? "" : c.cookies.front());
  }
  // Max-Age is in seconds: 365 * 24 * 3600 = 31536000, one year.
  EXPECT_EQ(LanguageCookie(Language::Czech),
            "picgallery-lang=cs; Path=/; Max-Age=31536000; SameSite=Lax");
}

// Every page and image the gallery makes, in each language: its texts from that catalogue and
// no placeholder left unfilled (Template::Fill throws for one).
TEST(Pages, InEachLanguage) {
  struct Expected {
    Language language;
    std::string galleryText, errorHeading, privateText, busyHeading, notShown;
  };
  const Expected cases[] = {
      {Language::English, "2 pictures", "404 Not found", "This gallery is private",
       "503 Gallery busy", "Not shown:"},
      {Language::Czech, "2 obrázky", "404 Nenalezeno", "Tato galerie je soukromá",
       "503 Galerie je zaneprázdněná", "Nezobrazeno:"},
  };
  // Two names, to match "2 pictures" and the Czech few form "2 obrázky"; another number of names
  // needs other expected texts.
  const std::vector<ListedName> names = {{"a.jpg", "a.jpg"}, {"b.jpg", "b.jpg"}};
  for (const Expected& c : cases) {
    const Catalogue& texts = Catalogue::Of(c.language);
    const std::string lang = "<html lang=\"" + std::string(LanguageTag(c.language)) + "\">";
    const std::string gallery =
        GalleryPage({"host:5050"}, names, ShareDialog("http://h:1/", texts), 0, "", texts).str();
    EXPECT_NE(gallery.find(lang), std::string::npos);
    EXPECT_NE(gallery.find(c.galleryText), std::string::npos) << gallery;
    // The script's catalogue in the page, as an attribute's text.
    EXPECT_NE(gallery.find("data-texts=\"" + Html::Text(texts.ScriptJson()).str() + "\""),
              std::string::npos);
    const std::string error = ErrorPage(404, "x", texts).str();
    EXPECT_NE(error.find(lang), std::string::npos);
    EXPECT_NE(error.find("<h1>" + c.errorHeading + "</h1>"), std::string::npos) << error;
    EXPECT_NE(ErrorPage(503, "x", texts).str().find(c.busyHeading), std::string::npos);
    const std::string privatePage = PrivatePage(true, texts).str();
    EXPECT_NE(privatePage.find(lang), std::string::npos);
    EXPECT_NE(privatePage.find(c.privateText), std::string::npos) << privatePage;
    EXPECT_NE(RefusedImage("cut short", texts).str().find(c.notShown), std::string::npos);
    EXPECT_NE(NotLoadedImage(texts).str().find(c.notShown), std::string::npos);
    // No wording is pinned for this image; the check is that it can be made in each language and
    // is not empty.
    EXPECT_FALSE(UnavailableImage(texts).str().empty());
  }
}

} // namespace
} // namespace picgallery
