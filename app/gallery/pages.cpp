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

Html document(const Html& title, const Html& bodyClass, const Html& body) {
  return templates::kDocument.Fill({{"title", title}, {"body_class", bodyClass}, {"body", body}});
}

Html item(const ListedName& name) {
  if (!CanBeAsked(name.wire)) {
    return templates::kUnavailableItem.Fill({{"name", Html::Text(name.shown)}});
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
std::string scriptSafe(std::string_view json) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(json.size() + 16);
  const auto unicodeEscape = [&out](unsigned value) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
      out.push_back(kHex[(value >> static_cast<unsigned>(shift)) & 0x0Fu]);
    }
  };
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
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
        out.push_back('\\');
        out.push_back(escaped);
      }
    } else if (c == '<' || c == '>' || c == '&') {
      unicodeEscape(static_cast<unsigned char>(c));
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      unicodeEscape(json[i + 2] == '\xA8' ? 0x2028u : 0x2029u);
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string jsonString(std::string_view text) {
  return boost::json::serialize(boost::json::string(text));
}

} // namespace

std::string_view StatusHeading(int status) {
  switch (status) {
  case 400:
    return "Bad request";
  case 401:
    return "Private gallery";
  case 404:
    return "Not found";
  case 405:
    return "Method not allowed";
  case 408:
    return "Request timeout";
  case 413:
    return "Request has a body";
  case 414:
    return "Request too long";
  case 416:
    return "Range not satisfiable";
  case 431:
    return "Request head too large";
  case 502:
    return "Picture server not reachable";
  case 503:
    return "Gallery busy";
  case 504:
    return "Picture server gave no answer";
  default:
    return status >= 500 ? "Gallery failure" : "Request not answered";
  }
}

Html ShareDialog(std::string_view url) {
  const picserver::qr::QrCode code = picserver::qr::MakeQr(url);
  const int side = picserver::qr::SvgSide(code);
  return templates::kShare.Fill({{"url", Html::Text(url)},
                                 {"side", Html::Text(std::to_string(side))},
                                 {"pixels", Html::Text(std::to_string(side * 6))},
                                 {"path", Html::Text(picserver::qr::SvgPath(code))}});
}

Html GalleryPage(const ServerName& serverName, const std::vector<ListedName>& names,
                 const Html& share, std::size_t from, std::string_view listingId) {
  from = std::min(from, names.size());
  Html items;
  std::size_t end = from;
  while (end < names.size() && end - from < kFirstCards && items.str().size() < kFirstCardBytes) {
    items += item(names[end++]);
  }
  const Html server = Html::Text(serverName.text);
  const std::string count =
      std::to_string(names.size()) + (names.size() == 1 ? " picture" : " pictures");
  const std::size_t next = std::min(names.size(), end + (end - from));
  const Html body = templates::kGallery.Fill({
      {"count", Html::Text(count)},
      {"server", server},
      {"total", Html::Text(std::to_string(names.size()))},
      {"from", Html::Text(std::to_string(from))},
      {"listing", Html::Text(listingId)},
      {"items", items},
      {"more_hidden", Html::Text(end < names.size() ? "" : " hidden")},
      {"more", Html::Text(end < names.size() ? "/?from=" + std::to_string(end) : "/")},
      {"more_text",
       Html::Text(end < names.size()
                      ? "The next pictures: " + std::to_string(end + 1) + " to " +
                            std::to_string(next) + " of " + std::to_string(names.size())
                      : "")},
      {"none_hidden", Html::Text(names.empty() ? "" : " hidden")},
      {"zip_hidden", Html::Text(names.empty() ? " hidden" : "")},
      {"none_text", Html::Text(names.empty() ? "The picture server lists no pictures."
                                             : "No picture name holds that text.")},
      {"share", share},
  });
  return document(serverName.announced ? server : Html::Text("Pictures on ") + server, Html(),
                  body);
}

Html ErrorPage(int status, std::string_view text) {
  const Html heading =
      Html::Text(std::to_string(status) + " " + std::string(StatusHeading(status)));
  const Html body =
      templates::kError.Fill({{"heading", heading}, {"text", Html::Text(bidiControlsShown(text))}});
  return document(heading, Html::Text("error"), body);
}

Html PrivatePage(bool wrongKey) {
  const Html body = templates::kPrivate.Fill(
      {{"text", Html::Text(wrongKey ? "The key of the link you came with is not this gallery's: "
                                      "it may be mistyped, or the owner has made a new one. Ask "
                                      "the gallery's owner for its link."
                                    : "Ask the gallery's owner for its link, or scan its QR code "
                                      "with the camera of your phone.")}});
  return document(Html::Text("Private gallery"), Html::Text("error"), body);
}

Html RefusedImage(std::string_view reason) {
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
    const std::string_view word = reason.substr(at, std::min(end - at, kLineLength));
    at = end + 1;
    if (word.empty()) {
      continue;
    }
    if (!lines.back().empty() && lines.back().size() + 1 + word.size() > kLineLength) {
      lines.emplace_back();
    }
    lines.back() += (lines.back().empty() ? "" : " ") + std::string(word);
  }
  if (lines.size() > kLines) {
    lines.resize(kLines);
    lines.back() = lines.back().substr(0, kLineLength - 1) + "\u2026";
  }
  if (lines.back().empty()) {
    lines.pop_back();
  }
  Html markup;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    markup += kLine.Fill(
        {{"y", Html::Text(std::to_string(kFirstLine + kLineHeight * static_cast<int>(i)))},
         {"text", Html::Text(lines[i])}});
  }
  return templates::kRefused.Fill({{"lines", markup}});
}

std::string PictureListBegin(std::string_view serverText, const std::optional<ListPage>& page) {
  std::string json = "{\"server\":" + jsonString(serverText);
  if (page) {
    json += ",\"total\":" + std::to_string(page->total) +
            ",\"listing\":" + jsonString(page->listing) + ",\"from\":" + std::to_string(page->from);
  }
  return scriptSafe(json + ",\"pictures\":[");
}

std::string PictureListEntries(const std::vector<ListedName>& names, std::size_t from,
                               std::size_t count, bool first) {
  // Boost.JSON writes every value; one picture to a line as before.
  std::string json;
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
    json += first && i == from ? "\n" : ",\n";
    json += boost::json::serialize(picture);
  }
  return scriptSafe(json);
}

std::string PictureListEnd() {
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
  if (details.width > 0 && details.height > 0) {
    json["width"] = details.width;
    json["height"] = details.height;
  }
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
  return scriptSafe(boost::json::serialize(json)) + "\n";
}

} // namespace picgallery
