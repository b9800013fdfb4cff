/*
 * Builds the gallery's HTML documents, its SVG placeholder images and its JSON answers as strings.
 * Each page function fills a body template with texts from the catalogue and hands it to
 * document(), which wraps it with language, title and body class. Plain text passes through
 * Html::Text on its way into a template, and JSON that carries names or texts passes through
 * ScriptSafeJson. The picture list comes in three parts, to be joined as begin, entries, end. No
 * function here keeps state between calls.
 */
#include "app/gallery/pages.h"

#include "app/gallery/web_templates.h"
#include "app/gallery/web_text.h"
#include "app/qr/qr_code.h"
#include "client/names.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <cstddef>

namespace picgallery {
namespace {

using picserver::client::CanBeAsked;

// A document in the language of `texts`.
Html document(const Html& title, const Html& bodyClass, const Html& body, const Catalogue& texts) {
  // Only the language tag is turned into Html here; title, class and body have to arrive as
  // finished Html.
  return templates::kDocument.Fill({{"lang", Html::Text(LanguageTag(texts.language()))},
                                    {"title", title},
                                    {"body_class", bodyClass},
                                    {"body", body}});
}

Html item(const ListedName& name, const Catalogue& texts) {
  if (!CanBeAsked(name.wire)) {
    return templates::kUnavailableItem.Fill({{"name", Html::Text(name.shown)}}, texts);
  }
  // The links hold only unreserved characters, "%" and "/": their text is their markup.
  return templates::kItem.Fill({{"picture", Html::Text(PictureUrl(name.wire))},
                                {"preview", Html::Text(PreviewUrl(name.wire))},
                                {"details", Html::Text(DetailsUrl(name.wire))},
                                {"thumbnail", Html::Text(ThumbnailUrl(name.wire))},
                                {"name", Html::Text(name.shown)}});
}

// The UTF-8 forms of the bidirectional control characters: the embeddings and overrides U+202A to
// U+202E, the isolates U+2066 to U+2069, the marks U+200E U+200F and U+061C.
struct BidiControl {
  std::string_view utf8;
  std::string_view shown;
};
constexpr BidiControl kBidiControls[] = {
    {"\xE2\x80\xAA", "[U+202A]"}, {"\xE2\x80\xAB", "[U+202B]"}, {"\xE2\x80\xAC", "[U+202C]"},
    {"\xE2\x80\xAD", "[U+202D]"}, {"\xE2\x80\xAE", "[U+202E]"}, {"\xE2\x81\xA6", "[U+2066]"},
    {"\xE2\x81\xA7", "[U+2067]"}, {"\xE2\x81\xA8", "[U+2068]"}, {"\xE2\x81\xA9", "[U+2069]"},
    {"\xE2\x80\x8E", "[U+200E]"}, {"\xE2\x80\x8F", "[U+200F]"}, {"\xD8\x9C", "[U+061C]"},
};

// Replaces each control by its visible mark and copies every other byte. The controls begin with a
// UTF-8 lead byte, so in valid UTF-8 a match cannot start in the middle of another character. None
// is a prefix of another, so the table's order does not matter. Near the end substr gives fewer
// bytes, which simply compare unequal. The result can outgrow the reserved size: three bytes
// become the eight of "[U+202E]".
std::string bidiControlsShown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const BidiControl* found = nullptr;
    for (const BidiControl& control : kBidiControls) {
      if (text.substr(i, control.utf8.size()) == control.utf8) {
        found = &control;
        break;
      }
    }
    if (found != nullptr) {
      out += found->shown;
      i += found->utf8.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// Serialized JSON made safe inside a <script> or a JS source: < > & U+2028 U+2029 (which occur
// only inside strings) as \u escapes.  Boost.JSON's escapes of control characters are written as
// \u00XX, upper-case, as well, so that every string reads as it did before Boost.JSON.
} // namespace

// Works on bytes without parsing, so it also takes a fragment such as the list's beginning, as
// long as no escape or UTF-8 character is split between two calls. Its own output passes through
// unchanged, since the escapes it writes are already in the final form.
std::string ScriptSafeJson(std::string_view json) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(json.size() + 16);
  const auto unicodeEscape = [&out](unsigned value) {
    out += "\\u";
    // Four hex digits, highest first: 0x26 ("&") gives 0026.
    for (int shift = 12; shift >= 0; shift -= 4) {
      out.push_back(kHex[(value >> static_cast<unsigned>(shift)) & 0x0Fu]);
    }
  };
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    // A backslash is taken together with the character after it. Otherwise the second half of an
    // escaped backslash followed by a plain "n" would be read as a line feed escape.
    if (c == '\\' && i + 1 < json.size()) {
      const char escaped = json[++i];
      const std::string_view shortForms = "btnfr";
      const std::size_t shortForm = shortForms.find(escaped);
      if (shortForm != std::string_view::npos) {
        static constexpr unsigned kShortFormValues[] = {0x08, 0x09, 0x0A, 0x0C, 0x0D};
        unicodeEscape(kShortFormValues[shortForm]);
      } else if (escaped == 'u' && i + 4 < json.size()) {
        out += "\\u";
        for (std::size_t k = i + 1; k <= i + 4; ++k) {
          const char digit = json[k];
          out.push_back(digit >= 'a' && digit <= 'f' ? static_cast<char>(digit - 'a' + 'A')
                                                     : digit);
        }
        i += 4;
      } else {
        // What is left, such as an escaped quote or backslash, is copied as it stands; dropping
        // the backslash would end the string early.
        out.push_back('\\');
        out.push_back(escaped);
      }
    } else if (c == '<' || c == '>' || c == '&') {
      unicodeEscape(static_cast<unsigned char>(c));
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // U+2028 is E2 80 A8 in UTF-8 and U+2029 is E2 80 A9, so the third byte decides; the two
      // extra bytes are skipped.
      unicodeEscape(json[i + 2] == '\xA8' ? 0x2028u : 0x2029u);
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// The result includes the surrounding quotes, so callers add none.
std::string jsonString(std::string_view text) {
  return boost::json::serialize(boost::json::string(text));
}

} // namespace

std::string StatusHeading(int status, const Catalogue& texts) {
  // A status with a text of its own uses it: 404 looks for "status_404". Without one, 500 and
  // above take the general server text and everything lower the "status_4xx" one.
  const std::string key = "status_" + std::to_string(status);
  if (texts.Has(key)) {
    return texts.Text(key);
  }
  return texts.Text(status >= 500 ? "status_5xx" : "status_4xx");
}

Html ShareDialog(std::string_view url, const Catalogue& texts) {
  const picserver::qr::QrCode code = picserver::qr::MakeQr(url);
  const int side = picserver::qr::SvgSide(code);
  // The drawing is shown at six pixels to each unit of its side: a side of 33 gives 198 pixels.
  return templates::kShare.Fill({{"url", Html::Text(url)},
                                 {"side", Html::Text(std::to_string(side))},
                                 {"pixels", Html::Text(std::to_string(side * 6))},
                                 {"path", Html::Text(picserver::qr::SvgPath(code))},
                                 {"qr_label", Html::Text(texts.Text("share_qr", {{"url", url}}))}},
                                texts);
}

Html GalleryPage(const ServerName& serverName, OrderedNames names, const Html& share,
                 std::size_t from, std::string_view listingId, const Catalogue& texts) {
  // A start past the end, as from an old link, becomes the end and gives a page without cards
  // instead of reading outside the names.
  from = std::min(from, names.size());
  Html items;
  std::size_t end = from;
  // The size is tested before a card is added, so the last card may cross kFirstCardBytes. In
  // return at least one card is made whenever names remain, and the link to the next cards always
  // moves forward.
  while (end < names.size() && end - from < kFirstCards && items.str().size() < kFirstCardBytes) {
    items += item(names[end++], texts);
  }
  const Html server = Html::Text(serverName.text);
  // The next page is taken to hold as many cards as this one. With 300 names from 0, end is 120
  // and next 240, so the link reads 121 to 240 of 300.
  const std::size_t next = std::min(names.size(), end + (end - from));
  const Language other = texts.language() == Language::Czech ? Language::English : Language::Czech;
  const std::string otherTag(LanguageTag(other));
  // The "hidden" values start with a space because they are put into a tag as a whole attribute,
  // or as nothing. An empty gallery shows the "none" text and hides the zip link; with names it is
  // the other way round.
  const Html body = templates::kGallery.Fill(
      {
          {"count", Html::Text(texts.Count("pictures_count", names.size()))},
          {"server", server},
          {"total", Html::Text(std::to_string(names.size()))},
          {"from", Html::Text(std::to_string(from))},
          {"listing", Html::Text(listingId)},
          {"items", items},
          {"more_hidden", Html::Text(end < names.size() ? "" : " hidden")},
          {"more", Html::Text(end < names.size() ? "/?from=" + std::to_string(end) : "/")},
          {"more_text",
           Html::Text(end < names.size()
                          ? texts.Text("next_cards", {{"first", std::to_string(end + 1)},
                                                      {"last", std::to_string(next)},
                                                      {"total", std::to_string(names.size())}})
                          : "")},
          {"none_hidden", Html::Text(names.empty() ? "" : " hidden")},
          {"zip_hidden", Html::Text(names.empty() ? " hidden" : "")},
          {"none_text", Html::Text(texts.Text(names.empty() ? "none_listed" : "none_match"))},
          {"share", share},
          {"switch_href", Html::Text("/?lang=" + otherTag)},
          {"switch_lang", Html::Text(otherTag)},
          {"seconds_3", Html::Text(texts.Text("seconds", {{"n", "3"}}))},
          {"seconds_5", Html::Text(texts.Text("seconds", {{"n", "5"}}))},
          {"seconds_10", Html::Text(texts.Text("seconds", {{"n", "10"}}))},
          {"texts", Html::Text(texts.ScriptJson())},
      },
      texts);
  // An announced name is the title by itself; any other is set into the catalogue's "page_title".
  return document(serverName.announced
                      ? server
                      : Html::Text(texts.Text("page_title", {{"server", serverName.text}})),
                  Html(), body, texts);
}

Html GalleryPage(const ServerName& server, const std::vector<ListedName>& names, const Html& share,
                 std::size_t from, std::string_view listingId, const Catalogue& texts) {
  // OrderedNames only points at the vector, which outlives this call as the caller's argument.
  return GalleryPage(server, OrderedNames(names), share, from, listingId, texts);
}

Html ErrorPage(int status, std::string_view text, const Catalogue& texts) {
  // The same heading serves as the document's title and as the heading in its body.
  const Html heading = Html::Text(std::to_string(status) + " " + StatusHeading(status, texts));
  const Html body = templates::kError.Fill(
      {{"heading", heading}, {"text", Html::Text(bidiControlsShown(text))}}, texts);
  return document(heading, Html::Text("error"), body, texts);
}

Html PrivatePage(bool wrongKey, const Catalogue& texts) {
  const Html body = templates::kPrivate.Fill(
      {{"text", Html::Text(texts.Text(wrongKey ? "private_wrong_key" : "private_ask"))}}, texts);
  return document(Html::Text(texts.Text("private_heading")), Html::Text("error"), body, texts);
}

Html NotLoadedImage(const Catalogue& texts) {
  return templates::kNotLoaded.Fill({}, texts);
}

Html UnavailableImage(const Catalogue& texts) {
  static constexpr Template kLine("<text x=\"160\" y=\"{{y}}\">{{text}}</text>");
  // The catalogue's text parts its lines with "|".
  const std::string text = texts.Text("unavailable_image");
  Html lines;
  int y = 200;
  // With "<=" an empty text still gives one line, and a text ending in "|" a last empty one. "a|b"
  // gives "a" at y 200 and "b" at 228; then at is 4, past the size of 3, and the loop ends.
  for (std::size_t at = 0; at <= text.size(); y += 28) {
    const std::size_t end = std::min(text.find('|', at), text.size());
    lines += kLine.Fill(
        {{"y", Html::Text(std::to_string(y))}, {"text", Html::Text(text.substr(at, end - at))}});
    at = end + 1;
  }
  return templates::kUnavailable.Fill({{"lines", lines}});
}

Html RefusedImage(std::string_view reason, const Catalogue& texts) {
  constexpr std::size_t kLineLength = 26; // what the image's width holds at its font size
  constexpr std::size_t kLines = 3;
  constexpr int kFirstLine = 218; // the baseline below "Not shown:"
  constexpr int kLineHeight = 26;
  static constexpr Template kLine("<text x=\"160\" y=\"{{y}}\">{{text}}</text>");
  // Words to lines; a word longer than a line is cut, and what does not fit ends with "…".
  std::vector<std::string> lines(1);
  std::size_t at = 0;
  while (at < reason.size()) {
    const std::size_t end = std::min(reason.find(' ', at), reason.size());
    // Only the first kLineLength bytes of a long word are kept; the rest is dropped, since at
    // moves on to the next space.
    const std::string_view word = reason.substr(at, std::min(end - at, kLineLength));
    at = end + 1;
    // Two spaces in a row, or one at the start, give an empty word, which must not add a space to
    // the line.
    if (word.empty()) {
      continue;
    }
    // The 1 is the space between words: after 20 bytes a word of 5 fits exactly (26), while one of
    // 6 starts a new line.
    if (!lines.back().empty() && lines.back().size() + 1 + word.size() > kLineLength) {
      lines.emplace_back();
    }
    lines.back() += (lines.back().empty() ? "" : " ") + std::string(word);
  }
  if (lines.size() > kLines) {
    lines.resize(kLines);
    // One place is given up for the "…", so the last line stays within the limit.
    lines.back() = lines.back().substr(0, kLineLength - 1) + "\u2026";
  }
  // The last line is empty only if the reason held no word at all; the image then has no lines.
  if (lines.back().empty()) {
    lines.pop_back();
  }
  Html markup;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Three lines stand at 218, 244 and 270.
    markup += kLine.Fill(
        {{"y", Html::Text(std::to_string(kFirstLine + kLineHeight * static_cast<int>(i)))},
         {"text", Html::Text(lines[i])}});
  }
  return templates::kRefused.Fill({{"lines", markup}}, texts);
}

std::string PictureListBegin(std::string_view serverText, const std::optional<ListPage>& page) {
  // Leaves the object and its "pictures" array open; PictureListEnd closes both.
  std::string json = "{\"server\":" + jsonString(serverText);
  if (page) {
    json += ",\"total\":" + std::to_string(page->total) +
            ",\"listing\":" + jsonString(page->listing) + ",\"from\":" + std::to_string(page->from);
  }
  return ScriptSafeJson(json + ",\"pictures\":[");
}

std::string PictureListEntries(OrderedNames names, std::size_t from, std::size_t count,
                               bool first) {
  // Boost.JSON writes every value; one picture to a line as before.
  std::string json;
  // The count is cut to the number of names before the addition, so that a huge count cannot wrap
  // the sum: from 5 with 10 names gives 15, cut to 10. A start past the end gives an empty text.
  const std::size_t end = std::min(names.size(), from + std::min(count, names.size()));
  for (std::size_t i = std::min(from, end); i < end; ++i) {
    const ListedName& name = names[i];
    boost::json::object picture;
    picture["name"] = name.shown;
    picture["picture"] = PictureUrl(name.wire);
    picture["thumbnail"] = ThumbnailUrl(name.wire);
    if (!CanBeAsked(name.wire)) {
      picture["available"] = false;
    }
    // The separator comes before a picture, so a part can be sent without knowing whether another
    // follows. Only the part that begins the array may pass `first`; otherwise a comma would be
    // missing between two parts.
    json += first && i == from ? "\n" : ",\n";
    json += boost::json::serialize(picture);
  }
  return ScriptSafeJson(json);
}

std::string PictureListEnd() {
  // Also right after an empty list: the array then holds only a line break.
  return "\n]}\n";
}

std::string PictureListJson(std::string_view serverText, const std::vector<ListedName>& names) {
  return PictureListBegin(serverText) + PictureListEntries(names, 0, names.size(), true) +
         PictureListEnd();
}

std::string PictureDetailsJson(std::string_view shown, std::uint64_t bytes,
                               const PictureDetails& details) {
  boost::json::object json;
  json["name"] = shown;
  json["bytes"] = bytes;
  // Width and height appear together or not at all.
  if (details.width > 0 && details.height > 0) {
    json["width"] = details.width;
    json["height"] = details.height;
  }
  // Pointers, so that the texts are not copied just to be tested; they stay valid as long as
  // `details` does.
  const std::pair<const char*, const std::string*> texts[] = {
      {"taken", &details.taken},       {"make", &details.make},
      {"model", &details.model},       {"exposure", &details.exposure},
      {"aperture", &details.aperture}, {"focalLength", &details.focalLength},
      {"iso", &details.iso},           {"problem", &details.problem},
  };
  for (const auto& [key, text] : texts) {
    if (!text->empty()) {
      json[key] = *text;
    }
  }
  return ScriptSafeJson(boost::json::serialize(json)) + "\n";
}

} // namespace picgallery
