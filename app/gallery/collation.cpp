#include "app/gallery/collation.h"

#include "app/gallery/web_text.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace picgallery {
namespace {

// A collator made once; ICU's collators may be used by many threads at once for comparing and
// making keys (const member functions).
std::unique_ptr<const icu::Collator> makeCollator(const icu::Locale& locale, bool numeric,
                                                  icu::Collator::ECollationStrength strength) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !collator) {
    throw std::runtime_error(std::string("ICU has no collator for ") + locale.getName() + ": " +
                             u_errorName(status));
  }
  collator->setStrength(strength);
  if (numeric) {
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  }
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("ICU's collator refused an attribute: ") +
                             u_errorName(status));
  }
  return collator;
}

const icu::Collator& orderOf(Language language) {
  static const auto english = makeCollator(icu::Locale("en"), true, icu::Collator::TERTIARY);
  static const auto czech = makeCollator(icu::Locale("cs"), true, icu::Collator::TERTIARY);
  return language == Language::Czech ? *czech : *english;
}

// The root collation at its first level: what the filter holds equal.
const icu::Collator& baseLetters() {
  static const auto root = makeCollator(icu::Locale::getRoot(), false, icu::Collator::PRIMARY);
  return *root;
}

// A text's sort key in a collator's order, without its final NUL byte; empty when ICU cannot
// make one (out of memory).  `room`: the bytes tried first.
std::string sortKey(const icu::Collator& collator, const icu::UnicodeString& text,
                    std::size_t room) {
  std::string key(room, '\0');
  for (;;) {
    // The key ends with a NUL byte, which the length counts.
    const std::int32_t length = collator.getSortKey(
        text, reinterpret_cast<std::uint8_t*>(key.data()), static_cast<std::int32_t>(key.size()));
    if (length <= 0) {
      return {};
    }
    if (static_cast<std::size_t>(length) <= key.size()) {
      key.resize(static_cast<std::size_t>(length) - 1);
      return key;
    }
    key.resize(static_cast<std::size_t>(length));
  }
}

// A text's key in the root collation at its first level: texts the filter holds equal have the
// same key.
std::string baseKey(const icu::UnicodeString& text) {
  return sortKey(baseLetters(), text, 16);
}

// The ASCII a character that is no ASCII folds to: the first of the letters and digits, then of
// the pairs of letters, that the root collation holds equal to it; the character itself when none
// is.  Found through the character's first-level key in a table of the candidates' keys made
// once; the last few characters are kept per thread, in a table of a bounded size, since a
// listing may hold any number of distinct characters.
icu::UnicodeString asciiFor(UChar32 c) {
  static const std::unordered_map<std::string, icu::UnicodeString> byKey = [] {
    std::unordered_map<std::string, icu::UnicodeString> made;
    const std::string_view singles = "abcdefghijklmnopqrstuvwxyz0123456789";
    const auto add = [&made](const icu::UnicodeString& candidate) {
      made.emplace(baseKey(candidate), candidate); // the first candidate of a key stays
    };
    for (const char a : singles) {
      add(icu::UnicodeString(static_cast<UChar>(a)));
    }
    for (const char a : singles.substr(0, 26)) {
      for (const char b : singles.substr(0, 26)) {
        icu::UnicodeString pair(static_cast<UChar>(a));
        pair.append(static_cast<UChar>(b));
        add(pair);
      }
    }
    return made;
  }();
  constexpr std::size_t kKeptPerThread = 4096;
  thread_local std::unordered_map<UChar32, icu::UnicodeString> known;
  if (const auto found = known.find(c); found != known.end()) {
    return found->second;
  }
  const icu::UnicodeString character(c);
  const auto candidate = byKey.find(baseKey(character));
  const icu::UnicodeString folded = candidate != byKey.end() ? candidate->second : character;
  if (known.size() >= kKeptPerThread) {
    known.clear();
  }
  known.emplace(c, folded);
  return folded;
}

} // namespace

std::string_view LanguageTag(Language language) {
  return language == Language::Czech ? "cs" : "en";
}

std::optional<Language> LanguageOfTag(std::string_view tag) {
  for (const Language language : kLanguages) {
    if (tag == LanguageTag(language)) {
      return language;
    }
  }
  return std::nullopt;
}

std::string CollationKey(Language language, std::string_view utf8) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  // No key (out of memory): the bytes decide.
  return sortKey(orderOf(language), text, std::max<std::size_t>(32, 2 * utf8.size()));
}

bool NameLess(Language language, std::string_view a, std::string_view b) {
  const std::string keyA = CollationKey(language, a);
  const std::string keyB = CollationKey(language, b);
  return keyA != keyB ? keyA < keyB : a < b;
}

std::string FoldForFilter(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("ICU has no NFD normalizer: ") + u_errorName(status));
  }
  const icu::UnicodeString decomposed =
      nfd->normalize(icu::UnicodeString::fromUTF8(
                         icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size()))),
                     status);
  icu::UnicodeString bare;
  for (std::int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if ((U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) {
      bare.append(c);
    }
  }
  bare.toLower(icu::Locale::getRoot());
  icu::UnicodeString folded;
  for (std::int32_t i = 0; i < bare.length();) {
    const UChar32 c = bare.char32At(i);
    i += U16_LENGTH(c);
    if (c < 0x80) {
      folded.append(c);
    } else {
      folded.append(asciiFor(c));
    }
  }
  std::string out;
  folded.toUTF8String(out);
  return out;
}

bool MatchesFilter(std::string_view shown, std::string_view filter) {
  const std::vector<std::string_view> words = FilterWords(filter);
  if (words.empty()) {
    return true;
  }
  // UTF-8 is found inside UTF-8 only at a character's start: a byte search finds characters.
  const std::string name = FoldForFilter(shown);
  return std::all_of(words.begin(), words.end(), [&](std::string_view word) {
    return name.find(FoldForFilter(word)) != std::string::npos;
  });
}

} // namespace picgallery
