// The names' order in each language and the filter's folding (ICU).  The browser test checks that
// the page's script orders and folds the same tables as these.
#include "app/gallery/collation.h"
#include "app/gallery/listing_cache.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace picgallery {
namespace {

// The names a Czech reader orders differently from an English one: "č" after "c", "ř" after "r",
// "ž" after "z", "ch" after "h"; numbers by their value in both.
const std::vector<std::string> kNames = {"chata", "hrad", "čáp",  "cibule", "img2",
                                         "img10", "Řím",  "ryba", "Žatec",  "zámek"};

TEST(NameOrder, EachLanguageAsItsReadersExpect) {
  struct Case {
    Language language;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {Language::Czech,
       {"cibule", "čáp", "hrad", "chata", "img2", "img10", "ryba", "Řím", "zámek", "Žatec"}},
      {Language::English,
       {"čáp", "chata", "cibule", "hrad", "img2", "img10", "Řím", "ryba", "zámek", "Žatec"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names = kNames;
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
      return NameLess(c.language, a, b);
    });
    EXPECT_EQ(names, c.expected) << LanguageTag(c.language);
  }
}

TEST(NameOrder, NumbersByValueAndTiesByBytes) {
  for (const Language language : kLanguages) {
    const std::vector<std::string> ordered = {"",
                                              "1.jpg",
                                              "img1.jpg",
                                              "IMG2.jpg",
                                              "img02b.jpg",
                                              "img10.jpg",
                                              "img10a.jpg",
                                              "img100.jpg",
                                              "Img200.jpg",
                                              "p99999999999999999999999",
                                              "p100000000000000000000000",
                                              "x"};
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      for (std::size_t j = 0; j < ordered.size(); ++j) {
        EXPECT_EQ(NameLess(language, ordered[i], ordered[j]), i < j)
            << LanguageTag(language) << ": " << ordered[i] << " vs " << ordered[j];
      }
    }
    EXPECT_FALSE(NameLess(language, "a1", "a1"));
    // Bytes that are no UTF-8 still have an order, and one name never comes before itself.
    EXPECT_NE(NameLess(language, "a\xFF", "a\xFE"), NameLess(language, "a\xFE", "a\xFF"));
    EXPECT_FALSE(NameLess(language, "a\xFF", "a\xFF"));
  }
}

// A listing keeps both orders: its names in English, and the Czech one as positions in them.
TEST(NameOrder, AListingInEachLanguage) {
  std::string reply;
  for (const std::string& name : kNames) {
    reply += (reply.empty() ? "" : ",") + name + ".jpg";
  }
  reply += "\r\n";
  // The server lists names in Windows-1250: the UTF-8 above as such bytes.
  const auto listing = Listing::Of(reply);
  ASSERT_NE(listing, nullptr);
  for (const Language language : kLanguages) {
    const OrderedNames names = listing->InOrder(language);
    ASSERT_EQ(names.size(), kNames.size());
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      EXPECT_TRUE(NameLess(language, names[i].shown, names[i + 1].shown))
          << LanguageTag(language) << ": " << names[i].shown << " then " << names[i + 1].shown;
    }
  }
}

TEST(MatchesFilter, FoldsCaseAndAccentsOfBoth) {
  struct Case {
    std::string shown, filter;
    bool matches;
  };
  const std::string krumlov = "Český Krumlov.jpg";
  const Case cases[] = {
      {krumlov, "krumlov", true},
      {krumlov, "  CESKY ", true},
      {krumlov, "český", true},
      {krumlov, "", true},
      {krumlov, "   ", true},
      {krumlov, "praha", false},
      {"Łódź.jpg", "lodz", true}, // Ł has no accent to drop: the root collation holds it an L
      {"Straße.jpg", "strasse", true},
      {"Ærø.jpg", "aero", true},
      {"chata.jpg", "c", true}, // the filter is the same in every language: no Czech "ch"
      {"Žatec.jpg", "zat", true},
      {"img1.jpg", "img10", false},
      {"a\xFF.jpg", "\xFF", true}, // bytes that are no UTF-8 match themselves (as U+FFFD)
      // Every word, in any order.
      {krumlov, "krumlov cesky", true},
      {krumlov, " KRUMLOV\tčeský ", true},
      {krumlov, "krumlov praha", false},
      {"beach 2024 evening.jpg", "evening beach", true},
      {"beach 2024 evening.jpg", "beach morning", false},
      {"beach.jpg", "beach beach", true},
      {"sea.jpg", "e a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesFilter(c.shown, c.filter), c.matches) << c.shown << " / " << c.filter;
  }
}

TEST(FoldForFilter, WhatEachCharacterBecomes) {
  const std::pair<std::string, std::string> cases[] = {
      {"Český Krumlov", "cesky krumlov"},
      {"ŘÍM", "rim"},
      {"Łódź", "lodz"},
      {"Straße", "strasse"},
      {"Ærø", "aero"},
      {"İstanbul", "istanbul"},
      {"Ωμέγα", "ωμεγα"},
      {"IMG 10", "img 10"},
  };
  for (const auto& [text, folded] : cases) {
    EXPECT_EQ(FoldForFilter(text), folded) << text;
  }
}

// Names from a picture server may hold any characters: folding a listing of every letter of
// Unicode's first planes keeps no memory per character seen (a filtered ZIP of such a listing
// once grew a table of each distinct character per thread).
TEST(FoldForFilter, ManyDistinctCharactersKeepNoMemoryPerCharacter) {
  const auto utf8 = [](std::uint32_t c) {
    std::string text;
    if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    text += static_cast<char>(0x80 | (c & 0x3F));
    return text;
  };
  const auto heapInUse = [] {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  // A name of 64 characters at a time, as a listing would hold them.
  const std::size_t before = heapInUse();
  std::string name;
  std::size_t characters = 0;
  for (std::uint32_t c = 0x100; c < 0x2FA20; ++c) {
    if ((c >= 0xD800 && c < 0xE000) || (c >= 0xE000 && c < 0xF900)) {
      continue; // no surrogates, no private use
    }
    name += utf8(c);
    if (++characters % 64 == 0) {
      static_cast<void>(FoldForFilter(name));
      name.clear();
    }
  }
  const std::size_t grown = heapInUse() - std::min(heapInUse(), before);
  EXPECT_LT(grown, std::size_t{4} << 20) << characters << " characters folded";
}

} // namespace
} // namespace picgallery
