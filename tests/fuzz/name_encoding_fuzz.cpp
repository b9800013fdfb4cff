// Fuzzes the gallery's name encoding both ways.  The input is a name as a picture server lists
// it (its wire bytes).  Its link must give back exactly those bytes, its UTF-8 form must lead back
// to them, and its HTML and JSON forms must hold no markup and read back as that UTF-8 form.
#include "app/gallery/web_text.h"
#include "service/windows1250.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Reads the five character references HtmlEscape writes; anything else after "&" fails.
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

// Reads a JSON string's inside as JsonEscape writes it (\" \\ and \uXXXX below U+0080 or
// U+2028/U+2029).
std::string jsonUnescape(std::string_view json) {
  std::string out;
  for (std::size_t i = 0; i < json.size();) {
    const char c = json[i];
    check(c != '"' && static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>');
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    check(i + 1 < json.size());
    if (json[i + 1] == '"' || json[i + 1] == '\\') {
      out.push_back(json[i + 1]);
      i += 2;
      continue;
    }
    check(json[i + 1] == 'u' && i + 6 <= json.size());
    unsigned value = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      check(isHexDigit(json[k]));
      value =
          value * 16 + static_cast<unsigned>(json[k] <= '9' ? json[k] - '0' : json[k] - 'A' + 10);
    }
    picserver::utf8::Append(out, value);
    i += 6;
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string wire(reinterpret_cast<const char*>(data), size);

  // The link: only unreserved bytes and escapes, and back to the very bytes.
  const std::string encoded = picgallery::PercentEncode(wire);
  for (const char c : encoded) {
    check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~' || c == '%');
  }
  check(picgallery::PercentDecode(encoded) == wire);
  check(picgallery::PictureUrl(wire) == "/pictures/" + encoded);

  // The shown form: valid UTF-8 that leads back to the wire bytes.
  const std::string shown = picserver::windows1250::NameToUtf8(wire);
  check(picserver::utf8::IsValid(shown));
  check(picserver::windows1250::NameToWire(shown) == wire);

  // HTML: no markup characters; reads back as the shown form, control characters as U+FFFD.
  const std::string html = picgallery::HtmlEscape(shown);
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

  // JSON: a string that reads back as the shown form.
  check(jsonUnescape(picgallery::JsonEscape(shown)) == shown);
  return 0;
}
