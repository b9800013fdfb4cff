// Fuzzes the gallery's name encoding both ways.  The input is a name as a picture server lists
// it (its wire bytes).  Its link (its UTF-8 form in the address) must lead back to exactly those
// bytes, and so must the address of before (the bytes themselves), its UTF-8 form must lead back
// to them, its HTML form must hold no markup and read back as that UTF-8 form, the gallery page
// must hold no more markup for it than for a plain name, and the picture list must parse back to
// it.
#include "app/gallery/html.h"
#include "app/gallery/pages.h"
#include "app/gallery/web_text.h"
#include "base/windows1250.h"
#include "client/names.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Reads the five character references Html::Text writes; anything else after "&" fails.
std::string htmlUnescape(std::string_view html) {
  static constexpr std::pair<std::string_view, char> kReferences[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] != '&') {
      out.push_back(html[i++]);
      continue;
    }
    bool known = false;
    for (const auto& [reference, c] : kReferences) {
      if (html.substr(i, reference.size()) == reference) {
        out.push_back(c);
        i += reference.size();
        known = true;
        break;
      }
    }
    check(known);
  }
  return out;
}

// The characters that make markup, counted.
std::vector<std::ptrdiff_t> markupCharacters(std::string_view html) {
  std::vector<std::ptrdiff_t> counts;
  for (const char c : {'<', '>', '"', '\''}) {
    counts.push_back(std::count(html.begin(), html.end(), c));
  }
  return counts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string wire(reinterpret_cast<const char*>(data), size);

  // The link: only unreserved bytes and escapes, and back to the very bytes; the address of
  // before (the wire bytes percent-encoded) leads to them too, first or second.
  const std::string encoded = picgallery::PercentEncode(wire);
  check(picgallery::PercentDecode(encoded) == wire);
  const std::string address = picgallery::NameInAddress(wire);
  for (const char c : address) {
    check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~' || c == '%');
  }
  check(picgallery::PictureUrl(wire) == "/pictures/" + address);
  const std::optional<std::string> linked = picgallery::PercentDecode(address);
  check(linked.has_value() && picgallery::NameFromAddress(*linked).wire == wire);
  const picgallery::AddressedName old = picgallery::NameFromAddress(wire);
  check(old.wire == wire || old.other == wire);

  // The shown form: valid UTF-8 that leads back to the wire bytes.
  const std::string shown = picserver::windows1250::NameToUtf8(wire);
  check(picserver::utf8::IsValid(shown));
  check(picserver::windows1250::NameToWire(shown) == wire);

  // HTML: no markup characters; reads back as the shown form, control characters as U+FFFD.
  const std::string html = picgallery::Html::Text(shown).str();
  check(html.find_first_of("<>\"'") == std::string::npos);
  std::string visible;
  for (const char c : shown) {
    if (static_cast<unsigned char>(c) < 0x20) {
      visible += "\xEF\xBF\xBD";
    } else {
      visible.push_back(c);
    }
  }
  check(htmlUnescape(html) == visible);

  // The gallery page: the name adds no markup characters to a page of a plain name (one that is
  // unavailable when it is).
  const bool askable = picserver::client::CanBeAsked(wire);
  const std::vector<picgallery::ListedName> names = {{wire, shown}};
  const std::vector<picgallery::ListedName> plain = {
      {askable ? "plain" : "pl/ain", askable ? "plain" : "pl/ain"}};
  check(markupCharacters(picgallery::GalleryPage({"host:1"}, names).str()) ==
        markupCharacters(picgallery::GalleryPage({"host:1"}, plain).str()));

  // The error page with the name in its text: no markup added, no bidirectional control left.
  const std::string errorPage = picgallery::ErrorPage(404, shown).str();
  check(markupCharacters(errorPage) == markupCharacters(picgallery::ErrorPage(404, "plain").str()));
  for (const std::string_view control :
       {"\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE",
        "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9", "\xE2\x80\x8E",
        "\xE2\x80\x8F", "\xD8\x9C"}) {
    check(errorPage.find(control) == std::string::npos);
  }

  // The picture list: safe in a <script>, and it parses back to the name and its links.
  const std::string json = picgallery::PictureListJson("host:1", names);
  check(json.find_first_of("<>&") == std::string::npos);
  boost::json::error_code error;
  const boost::json::value list = boost::json::parse(json, error);
  check(!error);
  const boost::json::object& picture = list.at("pictures").at(0).as_object();
  check(picture.at("name").as_string() == shown);
  check(picture.at("picture").as_string() == picgallery::PictureUrl(wire));
  check(picture.contains("available") == !askable);
  return 0;
}
