/*
 * Compares the HTML, SVG and JSON text built for a picture gallery with what a browser should
 * receive, down to the byte where the markup is fixed. The tests make their input with listed(),
 * which pairs a server's wire name with the name people see, and pass it to the page and list
 * builders. What comes back is a plain string, examined by exact comparison, by searching for
 * fragments or by counting tags. One shared set of awkward wire names goes through the gallery
 * page, the error page and the JSON list, so a name added there is tried in each of them. The
 * tests keep no state between them and can run in any order.
 */
#include "app/gallery/assets.h"
#include "app/gallery/html.h"
#include "app/gallery/pages.h"
#include "app/gallery/web_text.h"
#include "client/names.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace picgallery {
namespace {

// The shown name has to be worked out first, because the return statement moves the wire name
// away.
ListedName listed(std::string wire) {
  std::string shown = picserver::client::LocalName(wire);
  return {std::move(wire), std::move(shown)};
}

// Counts matches that do not overlap, since the search goes on after the end of the last match:
// "aa" is found once in "aaa". The part must not be empty, as the search would then stay at the
// same place and never end.
std::size_t countOf(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// The characters that make markup, counted: a name that is text adds none of them.
std::string markupCharacters(std::string_view html) {
  // The counts come out as one string, so a single comparison covers the four characters and a
  // failure prints which one differs. For <a href="x"> the result is: <1 >1 "2 '0, each followed
  // by a space.
  std::string counts;
  for (const char c : {'<', '>', '"', '\''}) {
    counts += c + std::to_string(std::count(html.begin(), html.end(), c)) + " ";
  }
  return counts;
}

// The UTF-8 bytes of U+202E, as they stand in a finished page when the character is neither
// percent-encoded nor replaced by a mark.
constexpr std::string_view kRightToLeftOverride = "\xE2\x80\xAE";

// Wire names that try to be markup, in Windows-1250 or raw UTF-8 as a server lists them.
const std::vector<std::string> kHostileWires = {
    "<script>alert(1)</script>.jpg", "\"><img src=x onerror=alert(1)>.jpg",
    "' onmouseover='alert(1).jpg",   "a&amp;b&lt;.jpg",
    "{{items}}{{name}}.jpg",         std::string("c0\x01\x1B\t\x7F.jpg"),
    "photo\xE2\x80\xAEgpj.exe", // U+202E: shows as "photoexe.jpg"
    "\xE2\x80\xAB\xE2\x81\xA6x.jpg",
};

TEST(Html, TextIsEscapedAndJoins) {
  // Both kinds of quote are escaped as well as the angle brackets and the ampersand, so the same
  // text can stand in an attribute or between tags.
  EXPECT_EQ(Html::Text("<a href=\"x\">'&'</a>").str(),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // The length of 4 keeps the NUL in the string, which would otherwise end after "a". NUL and 0x1F
  // each become U+FFFD (EF BF BD). The expected literal is split before "b" because b is a hex
  // digit and would be read as part of the escape \xBD.
  EXPECT_EQ(Html::Text(std::string("a\0b\x1F", 4)).str(), "a\xEF\xBF\xBD"
                                                          "b\xEF\xBF\xBD");
  EXPECT_EQ((Html::Text("<") + Html::Text(">")).str(), "&lt;&gt;");
  EXPECT_EQ(Html().str(), "");
}

TEST(Html, TemplatesAreFilledInOnePass) {
  static constexpr Template kPair{"<p title=\"{{a}}\">{{b}}</p>"};
  const Html a = Html::Text("{{b}}");
  const Html b = Html::Text("<b>");
  // The value of a is itself the text {{b}}. It has to arrive in the title unchanged, while the
  // template's own {{b}} receives the escaped <b>. Filling in repeated passes would put the value
  // of b into the title too.
  EXPECT_EQ(kPair.Fill({{"a", a}, {"b", b}}).str(), "<p title=\"{{b}}\">&lt;b&gt;</p>");
  // A mismatch is an error in both directions: a placeholder left without a value throws, and so
  // does a value that has no placeholder.
  EXPECT_THROW(kPair.Fill({{"a", a}}), std::logic_error);                     // {{b}} unfilled
  EXPECT_THROW(kPair.Fill({{"a", a}, {"b", b}, {"c", b}}), std::logic_error); // no {{c}}
}

TEST(GalleryPage, SameMarkupAsEver) {
  // The document as the gallery writes it in English, for a listing of two names (the second
  // listed in Windows-1250, its addresses in UTF-8).
  const std::vector<ListedName> names = {listed("img 1.jpg"), listed("\x9Elu\x9Dou\xE8k\xFD.jpg")};
  // In Windows-1250 the bytes 9E, 9D, E8 and FD are ž, ť, č and ý. The page shows them in UTF-8
  // (C5 BE, C5 A5, C4 8D, C3 BD) and its addresses percent-encode those same UTF-8 bytes, so 9E
  // turns into %C5%BE. Some literals are cut in two before "esky", since e is a hex digit and
  // would lengthen the escape in front of it.
  const std::string expected =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Pictures on host:5050</title>\n"
      "<link rel=\"icon\" href=\"/static/icon.svg\" type=\"image/svg+xml\">\n"
      "<link rel=\"stylesheet\" href=\"/static/gallery.css\">\n"
      "<script src=\"/static/gallery.js\" defer></script>\n"
      "</head>\n<body class=\"\">\n"
      "<header>\n<img src=\"/static/icon.svg\" alt=\"\">\n<h1>Pictures</h1>\n"
      "<p class=\"summary\"><span id=\"shown\"></span><span id=\"count\">2 pictures</span> on "
      "<span class=\"server\">host:5050</span></p>\n"
      "<input id=\"filter\" type=\"search\" placeholder=\"Filter by name\" "
      "aria-label=\"Filter by name\" autocomplete=\"off\" hidden>\n"
      "<select id=\"order\" class=\"action\" aria-label=\"Order of the pictures\" hidden>"
      "<option value=\"name\">By name</option><option value=\"date\">By day taken</option>"
      "</select>\n"
      "<a id=\"zip\" class=\"action\" href=\"/download.zip\" download=\"pictures.zip\">"
      "Download all</a>\n<p id=\"zip-note\" class=\"note\" role=\"status\" hidden></p>\n"
      "<a id=\"language\" class=\"action\" href=\"/?lang=cs\" hreflang=\"cs\" lang=\"cs\" "
      "title=\"Tato str\xC3\xA1nka \xC4\x8D"
      "esky\">\xC4\x8C"
      "esky</a>\n"
      "</header>\n<main>\n"
      "<ul id=\"grid\" class=\"grid\" data-total=\"2\" data-from=\"0\" data-listing=\"\">\n"
      "<li class=\"item\"><a href=\"/pictures/img%201.jpg\" title=\"img 1.jpg\" "
      "data-preview=\"/previews/img%201.jpg\" data-details=\"/api/pictures/img%201.jpg\">"
      "<img src=\"/thumbnails/img%201.jpg\" "
      "srcset=\"/thumbnails/img%201.jpg 1x, /thumbnails/img%201.jpg?size=640 2x\" "
      "alt=\"img 1.jpg\" loading=\"lazy\" decoding=\"async\" width=\"320\" height=\"320\">"
      "<span class=\"name\">img 1.jpg</span></a></li>\n"
      "<li class=\"item\"><a href=\"/pictures/%C5%BElu%C5%A5ou%C4%8Dk%C3%BD.jpg\" "
      "title=\"\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD.jpg\" "
      "data-preview=\"/previews/%C5%BElu%C5%A5ou%C4%8Dk%C3%BD.jpg\" "
      "data-details=\"/api/pictures/%C5%BElu%C5%A5ou%C4%8Dk%C3%BD.jpg\">"
      "<img src=\"/thumbnails/%C5%BElu%C5%A5ou%C4%8Dk%C3%BD.jpg\" "
      "srcset=\"/thumbnails/%C5%BElu%C5%A5ou%C4%8Dk%C3%BD.jpg 1x, "
      "/thumbnails/%C5%BElu%C5%A5ou%C4%8Dk%C3%BD.jpg?size=640 "
      "2x\" alt=\"\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD.jpg\" loading=\"lazy\" decoding=\"async\" "
      "width=\"320\" height=\"320\">"
      "<span class=\"name\">\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD.jpg</span></a></li>\n"
      "</ul>\n<p id=\"more\" class=\"more\" hidden><a href=\"/\"></a></p>\n"
      "<p id=\"none\" class=\"empty\" hidden>No picture name holds that text.</p>\n"
      "</main>\n"
      "<div id=\"viewer\" role=\"dialog\" aria-modal=\"true\" aria-label=\"Picture\" hidden>\n";
  // The page up to the viewer, which holds no name; then the viewer and the document's end.
  const std::string page = GalleryPage({"host:5050"}, names).str();
  // Only the beginning is compared, over the length of the expected text. A page shorter than that
  // gives a shorter substring and fails the comparison.
  EXPECT_EQ(page.substr(0, expected.size()), expected);
  EXPECT_TRUE(page.ends_with("</div>\n</body>\n</html>\n"));

  // A server announced on the network is the page's title under its name.
  EXPECT_NE(GalleryPage({"Pictures on hosta", true}, names)
                .str()
                .find("<title>Pictures on hosta</title>"),
            std::string::npos);
  // One picture takes the singular, while none at all takes the plural like two do.
  const std::string one = GalleryPage({"host:5050"}, {listed("a.jpg")}).str();
  EXPECT_NE(one.find("<span id=\"count\">1 picture</span>"), std::string::npos);
  const std::string none = GalleryPage({"host:5050"}, {}).str();
  EXPECT_NE(none.find("<span id=\"count\">0 pictures</span>"), std::string::npos);
  // With no pictures the paragraph "none" loses its hidden attribute and says that the server
  // lists nothing, instead of the text about the filter. The link to more pictures stays hidden.
  EXPECT_NE(none.find("\n</ul>\n<p id=\"more\" class=\"more\" hidden><a href=\"/\"></a></p>\n"
                      "<p id=\"none\" class=\"empty\">The picture server lists no pictures.</p>"),
            std::string::npos);
}

// The page of a large folder holds its first cards, at most kFirstCards and kFirstCardBytes of
// them, and a link to the next; the page of a later part holds that part.
TEST(GalleryPage, TheFirstCardsAndALinkToTheNext) {
  std::vector<ListedName> names;
  // Numbering starts at 1, so the name at offset n is p(n+1): a page from offset 990 begins with
  // p991.jpg.
  for (int i = 1; i <= 1000; ++i) {
    names.push_back(listed("p" + std::to_string(i) + ".jpg"));
  }
  // The closing quote is part of the search text, so cards of the class "item unavailable" are not
  // counted here.
  const auto cardsOf = [](const std::string& page) { return countOf(page, "<li class=\"item\">"); };
  // The last two arguments are the offset of the first card and the id of the listing. They come
  // back in data-from and data-listing, next to the total of the whole list and not of this part.
  const std::string first = GalleryPage({"host:1"}, names, Html(), 0, "abc").str();
  EXPECT_EQ(cardsOf(first), kFirstCards);
  EXPECT_NE(first.find("<span class=\"name\">p120.jpg</span>"), std::string::npos);
  // The name is looked for in the whole page, so the first picture left out may not appear in an
  // address or an attribute either.
  EXPECT_EQ(first.find("p121.jpg"), std::string::npos);
  EXPECT_NE(first.find("data-total=\"1000\" data-from=\"0\" data-listing=\"abc\""),
            std::string::npos);
  // The address counts from 0 and the words count from 1: 120 cards are written, so the link says
  // from=120 and the text says 121 to 240.
  EXPECT_NE(first.find("<p id=\"more\" class=\"more\"><a href=\"/?from=120\">The next "
                       "pictures: 121 to 240 of 1000</a></p>"),
            std::string::npos);
  EXPECT_NE(first.find("1000 pictures"), std::string::npos);
  // From offset 990 only 10 of the 1000 names remain. They fit on the page, so the link to a next
  // part is hidden.
  const std::string last = GalleryPage({"host:1"}, names, Html(), 990).str();
  EXPECT_EQ(cardsOf(last), 10u);
  EXPECT_NE(last.find("p991.jpg"), std::string::npos);
  EXPECT_NE(last.find("<p id=\"more\" class=\"more\" hidden>"), std::string::npos);
  // An offset past the end of the list gives a page without cards; it is not treated as an error.
  EXPECT_EQ(cardsOf(GalleryPage({"host:1"}, names, Html(), 5000).str()), 0u);
  // Names of the most bytes (each character is six in an address): fewer cards, within the bound.
  std::vector<ListedName> longNames;
  for (int i = 0; i < 200; ++i) {
    // Byte 9E is ž, written as %C5%BE in an address, so 96 of them take 576 bytes. A card holds
    // six addresses, which makes 3456 bytes before its other text. With up to three digits in
    // front the wire name has at most 99 bytes, and the card still counts as an available one.
    longNames.push_back(listed(std::to_string(i) + std::string(96, '\x9E')));
  }
  const std::string heavy = GalleryPage({"host:1"}, longNames).str();
  const std::size_t heavyCards = cardsOf(heavy);
  EXPECT_LT(heavyCards, kFirstCards);
  // A page without cards would also keep within the byte bound, so the test asks for at least one.
  EXPECT_GT(heavyCards, 0u);
  // The extra 16 KiB leave room for what the page holds besides its cards.
  EXPECT_LT(heavy.size(), kFirstCardBytes + 16 * 1024);
  // The next part must start at the number of cards really written, not at kFirstCards, or the
  // names between the two would be skipped.
  EXPECT_NE(heavy.find("href=\"/?from=" + std::to_string(heavyCards) + "\""), std::string::npos);
}

TEST(GalleryPage, HostileNamesStayText) {
  std::vector<ListedName> hostile;
  std::vector<ListedName> plain;
  for (const std::string& wire : kHostileWires) {
    hostile.push_back(listed(wire));
    // As many names, unavailable where the hostile one is.
    const bool askable = picserver::client::CanBeAsked(wire);
    // An unavailable card has other tags and attributes than a linked one, so the plain page needs
    // as many of them for its markup counts to match. The slash in "plain/" makes such a name
    // unaskable, and the number keeps the names distinct.
    plain.push_back(listed((askable ? "plain" : "plain/") + std::to_string(plain.size())));
  }
  const std::string page = GalleryPage({"<b>host</b>:1"}, hostile).str();
  // The names and the server add no markup: the page has the markup characters of a page of
  // plain names, and none of the names' text outside the escapes.
  EXPECT_EQ(markupCharacters(page), markupCharacters(GalleryPage({"bhostb:1"}, plain).str()));
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("onerror=alert(1)>"), std::string::npos);
  EXPECT_EQ(page.find("'alert"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;.jpg"), std::string::npos);
  EXPECT_NE(page.find("&quot;&gt;&lt;img src=x onerror=alert(1)&gt;.jpg"), std::string::npos);
  EXPECT_NE(page.find("&#39; onmouseover=&#39;alert(1).jpg"), std::string::npos);
  // This name already looks escaped. Its ampersands are escaped once more, so the reader sees
  // a&amp;b&lt;.jpg exactly as the server lists it, and not a&b<.jpg.
  EXPECT_NE(page.find("a&amp;amp;b&amp;lt;.jpg"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;host&lt;/b&gt;:1"), std::string::npos);
  // A name that looks like a placeholder is shown as it is, not filled.
  EXPECT_NE(page.find("<span class=\"name\">{{items}}{{name}}.jpg</span>"), std::string::npos);
  // Control characters: none but the template's line ends, the C0 ones as U+FFFD.
  for (const char c : page) {
    // char may be signed, and then the bytes of UTF-8 characters from 0x80 up would be negative
    // and fail the comparison with 0x20.
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 || c == '\n') << static_cast<int>(u);
  }
  // The bytes 01, 1B and the tab become three replacement characters, while 7F passes through
  // unchanged.
  EXPECT_NE(page.find("c0\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\x7F.jpg"), std::string::npos);
  // A right-to-left override stays inside its name, in the card's text, its title and its
  // thumbnail's alt text: it cannot reach the markup around it.
  std::size_t found = 0;
  // Each place where the raw character occurs is classed by the last bracket before it: after a
  // '>' it stands in text, after a '<' it stands inside a tag and so in an attribute.
  for (std::size_t at = page.find(kRightToLeftOverride); at != std::string::npos;
       at = page.find(kRightToLeftOverride, at + 1)) {
    const std::size_t tag = page.rfind('<', at);
    if (page.rfind('>', at) > tag || page.rfind('>', at) == std::string::npos) {
      // In text, the nearest name span before the character must have its own closing tag as the
      // next tag, and the character must lie before that tag.
      const std::size_t start = page.rfind("<span class=\"name\">", at);
      ASSERT_NE(start, std::string::npos);
      EXPECT_EQ(page.find('<', start + 1), page.find("</span>", start)) << "name holds markup";
      EXPECT_LT(at, page.find("</span>", start));
    } else {
      const std::size_t title = page.rfind("title=\"", at);
      const std::size_t alt = page.rfind("alt=\"", at);
      // The nearer of the two attributes is the one that holds the character. Adding 7 skips
      // title=" and adding 5 skips alt=", which gives the first byte of the value.
      const std::size_t value =
          title != std::string::npos && (alt == std::string::npos || title > alt) ? title + 7
                                                                                  : alt + 5;
      // With neither attribute found the computed start means nothing, so the test stops before
      // using it.
      ASSERT_FALSE(title == std::string::npos && alt == std::string::npos);
      // The value must begin after the tag's own '<'; otherwise the attribute found belongs to an
      // earlier tag.
      EXPECT_GT(value, tag);
      // If the first quote after the start of the value is also the first quote after the
      // character, no quote lies between them and the character is still inside the value.
      EXPECT_EQ(page.find('"', value), page.find('"', at)) << "the attribute holds a quote";
    }
    ++found;
  }
  // One name in the list holds U+202E. Its addresses are percent-encoded and do not contain the
  // raw bytes, which leaves the text, the title and the alt text.
  EXPECT_EQ(found, 3u);
  // Every link is a link of a listed name, percent-encoded.
  for (const ListedName& name : hostile) {
    if (picserver::client::CanBeAsked(name.wire)) {
      // The closing quote and the space after it make the whole address match, so an address that
      // merely begins the same way is not counted.
      EXPECT_EQ(countOf(page, "<a href=\"" + PictureUrl(name.wire) + "\" "), 1u) << name.wire;
    }
  }
}

TEST(GalleryPage, UnaskableNameIsAnUnavailableItem) {
  // One name for each of several reasons: a backslash path, a slash, 101 characters, a NUL and a
  // carriage return. The length of 7 keeps what follows the NUL.
  const std::vector<std::string> unaskable = {"c:\\<x>.jpg", "sub/a.jpg", std::string(101, 'x'),
                                              std::string("a\0b.jpg", 7), "a\rb.jpg"};
  std::vector<ListedName> names = {listed("fine.jpg")};
  for (const std::string& wire : unaskable) {
    // Stops the test if a name can be asked for after all, since the counts below would then be
    // about something else.
    ASSERT_FALSE(picserver::client::CanBeAsked(wire));
    names.push_back(listed(wire));
  }
  const std::string page = GalleryPage({"host:1"}, names).str();
  EXPECT_EQ(countOf(page, "<li class=\"item\">"), 1u);
  EXPECT_EQ(countOf(page, "<li class=\"item unavailable\">"), unaskable.size());
  // One link and one thumbnail belong to fine.jpg. The unavailable cards must have neither, so
  // that the browser does not request what cannot be fetched.
  EXPECT_EQ(countOf(page, "<a href=\"/pictures/"), 1u);
  EXPECT_EQ(countOf(page, "<img src=\"/thumbnails/"), 1u);
  EXPECT_EQ(countOf(page, "<img src=\"/static/unavailable.svg\""), unaskable.size());
  // The count takes in the unavailable names: one that can be fetched and five that cannot.
  EXPECT_NE(page.find("<span id=\"count\">6 pictures</span>"), std::string::npos);
  // The same card look: an unavailable item holds the name as any other.
  EXPECT_NE(page.find("<li class=\"item unavailable\"><div class=\"card\" "
                      "title=\"c:\\&lt;x&gt;.jpg\">"
                      "<img src=\"/static/unavailable.svg\" alt=\"Cannot be fetched over the "
                      "picture protocol\" width=\"320\" height=\"320\">"
                      "<span class=\"name\">c:\\&lt;x&gt;.jpg</span></div></li>\n"),
            std::string::npos);
  EXPECT_NE(page.find("<span class=\"name\">a\xEF\xBF\xBD"
                      "b.jpg</span></div></li>"),
            std::string::npos);
  // Its picture, served at /static/unavailable.svg, says why in words, in each language.
  const std::string english = UnavailableImage(Catalogue::Of(Language::English)).str();
  EXPECT_NE(english.find("cannot"), std::string_view::npos);
  EXPECT_NE(english.find("picture protocol"), std::string_view::npos);
  EXPECT_TRUE(english.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  const std::string czech = UnavailableImage(Catalogue::Of(Language::Czech)).str();
  EXPECT_NE(czech.find("protokolem"), std::string_view::npos);
  EXPECT_TRUE(czech.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
}

TEST(ErrorPage, HeadingFromTheStatus) {
  // The number is part of the heading, in front of the words. For 418 the words are the general
  // "Request not answered".
  const std::pair<int, std::string> cases[] = {
      {400, "400 Bad request"},
      {404, "404 Not found"},
      {405, "405 Method not allowed"},
      {408, "408 Request timeout"},
      {413, "413 Request has a body"},
      {414, "414 Request too long"},
      {416, "416 Range not satisfiable"},
      {431, "431 Request head too large"},
      {502, "502 Picture server not reachable"},
      {503, "503 Gallery busy"},
      {504, "504 Picture server gave no answer"},
      {500, "500 Gallery failure"},
      {418, "418 Request not answered"},
  };
  for (const auto& [status, heading] : cases) {
    const std::string page = ErrorPage(status, "text").str();
    EXPECT_NE(page.find("<title>" + heading + "</title>"), std::string::npos) << status;
    EXPECT_NE(page.find("<h1>" + heading + "</h1>"), std::string::npos) << status;
  }
  // The other checks look for fragments; this one fixes the whole document, so a change of the
  // error page's markup has to be made here as well.
  EXPECT_EQ(ErrorPage(404, "The gallery has no page at that address.").str(),
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>404 Not found</title>\n"
            "<link rel=\"icon\" href=\"/static/icon.svg\" type=\"image/svg+xml\">\n"
            "<link rel=\"stylesheet\" href=\"/static/gallery.css\">\n"
            "<script src=\"/static/gallery.js\" defer></script>\n"
            "</head>\n<body class=\"error\">\n"
            "<header><img src=\"/static/icon.svg\" alt=\"\"><h1>404 Not found</h1></header>\n"
            "<main class=\"message\">\n<p>The gallery has no page at that address.</p>\n"
            "<p><a href=\"/\">Back to the gallery</a></p>\n</main>\n"
            "</body>\n</html>\n");
}

TEST(ErrorPage, TextIsEscapedAndBidiControlsAreVisible) {
  for (const std::string& wire : kHostileWires) {
    const std::string text =
        "The picture server has no picture \"" + picserver::client::LocalName(wire) + "\".";
    const std::string page = ErrorPage(404, text).str();
    // Nothing may be added to the markup of the same page with harmless text, even by the quotes
    // that stand around the name in the message.
    EXPECT_EQ(markupCharacters(page), markupCharacters(ErrorPage(404, "plain").str())) << wire;
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    // Unlike the gallery page, which keeps the character inside its element, the error page puts a
    // visible mark in its place. Here the name stands within a sentence, whose order on screen the
    // character could change.
    EXPECT_EQ(page.find(kRightToLeftOverride), std::string::npos);
  }
  EXPECT_NE(ErrorPage(404, "photo\xE2\x80\xAEgpj.exe").str().find("<p>photo[U+202E]gpj.exe</p>"),
            std::string::npos);
  const std::pair<std::string, std::string> controls[] = {
      {"\xE2\x80\xAA", "[U+202A]"}, {"\xE2\x80\xAB", "[U+202B]"}, {"\xE2\x80\xAC", "[U+202C]"},
      {"\xE2\x80\xAD", "[U+202D]"}, {"\xE2\x80\xAE", "[U+202E]"}, {"\xE2\x81\xA6", "[U+2066]"},
      {"\xE2\x81\xA7", "[U+2067]"}, {"\xE2\x81\xA8", "[U+2068]"}, {"\xE2\x81\xA9", "[U+2069]"},
      {"\xE2\x80\x8E", "[U+200E]"}, {"\xE2\x80\x8F", "[U+200F]"}, {"\xD8\x9C", "[U+061C]"},
  };
  // The second check puts the twelve controls into one text behind a character that needs
  // escaping. Marks and escapes must work side by side, and each x after a control must survive.
  std::string all = "<";
  std::string shown = "&lt;";
  for (const auto& [control, mark] : controls) {
    EXPECT_NE(ErrorPage(502, "a" + control + "b").str().find("<p>a" + mark + "b</p>"),
              std::string::npos)
        << mark;
    all += control + "x";
    shown += mark + "x";
  }
  EXPECT_NE(ErrorPage(502, all).str().find("<p>" + shown + "</p>"), std::string::npos);
  // Characters near them stay as they are: U+2029 and U+200D are no bidi controls.
  EXPECT_NE(
      ErrorPage(502, "\xE2\x80\xA9\xE2\x80\x8D").str().find("<p>\xE2\x80\xA9\xE2\x80\x8D</p>"),
      std::string::npos);
}

TEST(RefusedImage, TheReasonInLinesUnderTheNotice) {
  const auto textsOf = [](const std::string& svg) {
    std::vector<std::string> texts;
    // Only opening tags match, because a closing tag has a slash after its bracket. The content
    // runs from the first '>' to </text> and is compared still escaped.
    for (std::size_t at = svg.find("<text"); at != std::string::npos;
         at = svg.find("<text", at + 1)) {
      const std::size_t begin = svg.find('>', at) + 1;
      texts.push_back(svg.substr(begin, svg.find("</text>", begin) - begin));
    }
    return texts;
  };
  using Texts = std::vector<std::string>;
  // A line holds up to 26 characters, counted before escaping, and breaks between words: "needs
  // 6145 MiB to decode," has 25, so "more" goes to the next line. A longer word keeps its first 26
  // characters. At most three lines follow the notice, and an ellipsis closes the third when words
  // are left over. An empty reason leaves the notice alone.
  const std::pair<std::string, Texts> cases[] = {
      {"more than 100 scans", {"Not shown:", "more than 100 scans"}},
      {"needs 6145 MiB to decode, more than 48 MiB",
       {"Not shown:", "needs 6145 MiB to decode,", "more than 48 MiB"}},
      {"a <b> & \"c\"", {"Not shown:", "a &lt;b&gt; &amp; &quot;c&quot;"}},
      {std::string(40, 'x'), {"Not shown:", std::string(26, 'x')}},
      {"one two three four five six seven eight nine ten eleven twelve thirteen fourteen",
       {"Not shown:", "one two three four five", "six seven eight nine ten",
        "eleven twelve thirteen\u2026"}},
      {"", {"Not shown:"}},
  };
  for (const auto& [reason, texts] : cases) {
    SCOPED_TRACE(reason);
    const std::string svg = RefusedImage(reason).str();
    EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
    EXPECT_EQ(textsOf(svg), texts);
  }
}

TEST(PictureListJson, ParsesBackToTheNames) {
  std::vector<ListedName> names;
  for (const std::string& wire : kHostileWires) {
    names.push_back(listed(wire));
  }
  names.push_back(listed("\x9Elu\x9Dou\xE8k\xFD.jpg"));
  names.push_back(listed("c:\\x.jpg")); // cannot be asked for
  const std::string json = PictureListJson("<host>:1", names);
  // Safe inside a <script> as well: no markup characters but as \u escapes.
  EXPECT_EQ(json.find_first_of("<>&"), std::string::npos);

  // parse() throws on invalid JSON, which fails the test. The values compared below are the
  // unescaped ones.
  const boost::json::value document = boost::json::parse(json);
  EXPECT_EQ(document.at("server").as_string(), "<host>:1");
  const auto& pictures = document.at("pictures").as_array();
  ASSERT_EQ(pictures.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].wire);
    const auto& picture = pictures[i].as_object();
    EXPECT_EQ(picture.at("name").as_string(), names[i].shown);
    EXPECT_EQ(picture.at("picture").as_string(), PictureUrl(names[i].wire));
    EXPECT_EQ(picture.at("thumbnail").as_string(), ThumbnailUrl(names[i].wire));
    const bool askable = picserver::client::CanBeAsked(names[i].wire);
    if (askable) {
      // The member "available" is written only when it is false. A reader has to take its absence
      // as true.
      EXPECT_FALSE(picture.contains("available"));
    } else {
      EXPECT_TRUE(picture.at("available").is_bool());
      EXPECT_FALSE(picture.at("available").as_bool());
    }
    // The members in their order.
    std::vector<std::string> keys;
    // Boost.JSON keeps an object's members in the order they were parsed, so this loop sees the
    // order of the text.
    for (const auto& member : picture) {
      keys.emplace_back(member.key());
    }
    std::vector<std::string> expected = {"name", "picture", "thumbnail"};
    if (!askable) {
      expected.emplace_back("available");
    }
    EXPECT_EQ(keys, expected);
  }
}

// The list in parts, as a large listing's answer sends it, is the same document; a page of it
// tells the listing's size and id and where it begins.
TEST(PictureListJson, InPartsTheSameAndAPageOfIt) {
  const std::vector<ListedName> names = {listed("a.jpg"), listed("b.jpg"), listed("x/y"),
                                         listed("c.jpg")};
  std::string parts = PictureListBegin("host:1");
  for (std::size_t at = 0; at < names.size(); at += 3) {
    // Four names in steps of three give a full part and one of a single entry. The last argument
    // marks the first part, which has no entry before it to be separated from.
    parts += PictureListEntries(names, at, 3, at == 0);
  }
  EXPECT_EQ(parts + PictureListEnd(), PictureListJson("host:1", names));
  // The page starts at offset 2 and asks for five entries, but two remain and two are written.
  // They are the first entries of this document, hence true although the offset is not 0.
  const std::string page = PictureListBegin("host:1", ListPage{4, "id1", 2}) +
                           PictureListEntries(names, 2, 5, true) + PictureListEnd();
  const boost::json::object json = boost::json::parse(page).as_object();
  EXPECT_EQ(json.at("total").as_int64(), 4);
  EXPECT_EQ(json.at("listing").as_string(), "id1");
  EXPECT_EQ(json.at("from").as_int64(), 2);
  const boost::json::array& pictures = json.at("pictures").as_array();
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0].at("name").as_string(), "x/y");
  EXPECT_EQ(pictures[1].at("picture").as_string(), "/pictures/c.jpg");
  // A start past the end of the list gives empty text.
  EXPECT_EQ(PictureListEntries(names, 9, 3, true), "");
}

TEST(PictureListJson, SameTextAsEver) {
  EXPECT_EQ(PictureListJson("host:5050",
                            {listed("a b.jpg"), listed("\x9E<&>\"\\\x01\n.jpg"), listed("x/y")}),
            "{\"server\":\"host:5050\",\"pictures\":[\n"
            "{\"name\":\"a b.jpg\",\"picture\":\"/pictures/a%20b.jpg\","
            "\"thumbnail\":\"/thumbnails/a%20b.jpg\"},\n"
            "{\"name\":\"\xC5\xBE\\u003C\\u0026\\u003E\\\"\\\\\\u0001\\u000A.jpg\","
            "\"picture\":\"/pictures/%C5%BE%3C%26%3E%22%5C%01%0A.jpg\","
            "\"thumbnail\":\"/thumbnails/%C5%BE%3C%26%3E%22%5C%01%0A.jpg\","
            "\"available\":false},\n"
            "{\"name\":\"x/y\",\"picture\":\"/pictures/x%2Fy\",\"thumbnail\":\"/thumbnails/x%2Fy\","
            "\"available\":false}\n"
            "]}\n");
  EXPECT_EQ(PictureListJson("h:1", {}), "{\"server\":\"h:1\",\"pictures\":[\n]}\n");
  // The name is built by hand with different wire and shown parts, which proves that "name" comes
  // from the shown part and the addresses from the wire. U+2028 and U+2029 are legal in JSON
  // strings but ended a line in older JavaScript, so they are escaped.
  EXPECT_EQ(
      PictureListJson("h:1", {{"a", "\xE2\x80\xA8\xE2\x80\xA9"}}),
      "{\"server\":\"h:1\",\"pictures\":[\n"
      "{\"name\":\"\\u2028\\u2029\",\"picture\":\"/pictures/a\",\"thumbnail\":\"/thumbnails/a\"}"
      "\n]}\n");
}

} // namespace
} // namespace picgallery
