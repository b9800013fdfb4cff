/*
 * Decides whether a request carries the gallery's key, makes the cookie and link that hand the key
 * out, and removes or masks it in targets. Admit looks for the key in the query first and reads
 * the cookies only when the query has no such parameter; the cookie it accepts is the one
 * KeyCookie writes. TargetWithout edits a parsed URL, while TargetForLog works on the raw bytes.
 */
#include "app/gallery/access.h"

#include "app/gallery/key_file.h"
#include "app/gallery/web_text.h"

#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

namespace picgallery {
namespace {

constexpr std::string_view kKeyParameter = "key";
constexpr std::string_view kHidden = "\xE2\x80\xA6"; // "…"

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The name is decoded first, so "%6Bey" counts as "key"; one that cannot be decoded does not
// count. The sizes must agree before std::equal, which reads as many characters of kKeyParameter
// as the name has.
bool isKeyName(std::string_view encodedName) {
  const std::optional<std::string> name = PercentDecode(encodedName);
  return name && name->size() == kKeyParameter.size() &&
         std::equal(name->begin(), name->end(), kKeyParameter.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

} // namespace

std::string KeyCookieName(std::uint16_t port) {
  return "picgallery-key-" + std::to_string(port);
}

std::string KeyCookie(std::string_view name, std::string_view key) {
  return std::string(name) + "=" + std::string(key) +
         "; Path=/; Max-Age=" + std::to_string(kKeyCookieSeconds) + "; HttpOnly; SameSite=Lax";
}

Admission Admit(const boost::urls::url_view& target, std::span<const std::string_view> cookies,
                std::string_view key, std::string_view cookieName) {
  const auto params = target.params();
  if (const auto given = params.find(kKeyParameter); given != params.end()) {
    const auto param = *given;
    // A bare "?key" without "=" has no value and is WrongKey, not NoKey.
    return param.has_value && SameKey(param.value, key) ? Admission::KeyInLink
                                                        : Admission::WrongKey;
  }
  bool named = false;
  bool granted = false;
  for (const std::string_view header : cookies) {
    std::string_view rest = header;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find(';'), rest.size());
      const std::string_view pair = trimmed(rest.substr(0, end));
      // Skips the pair and its ";", if there is one: "a=1; b=2" loses 4 characters, then " b=2"
      // loses its last 4 and the loop ends.
      rest.remove_prefix(std::min(end + 1, rest.size()));
      const std::size_t equals = pair.find('=');
      if (equals == std::string_view::npos || trimmed(pair.substr(0, equals)) != cookieName) {
        continue;
      }
      named = true;
      // Each cookie of the name is compared, whether or not one has matched already.
      granted = SameKey(trimmed(pair.substr(equals + 1)), key) || granted;
    }
  }
  return granted ? Admission::Granted : named ? Admission::WrongKey : Admission::NoKey;
}

std::string TargetWithout(const boost::urls::url_view& target, std::string_view parameter) {
  boost::urls::url left(target);
  left.params().erase(parameter);
  if (left.params().empty()) {
    left.remove_query();
  }
  std::string address(left.encoded_path());
  // An empty path, or one of slashes alone, gives npos, which is cut to the size, so the result is
  // "/"; "//host/a" becomes "/host/a".
  const std::size_t slashes = std::min(address.find_first_not_of('/'), address.size());
  address.replace(0, slashes, "/");
  if (left.has_query()) {
    address += "?" + std::string(left.encoded_query());
  }
  return address;
}

std::string TargetWithoutKey(const boost::urls::url_view& target) {
  return TargetWithout(target, kKeyParameter);
}

std::string TargetForLog(std::string_view target, std::string_view key) {
  const std::size_t query = target.find('?');
  std::string shown(target.substr(0, query));
  if (query != std::string_view::npos) {
    shown.push_back('?');
    std::string_view rest = target.substr(query + 1);
    // Ends after the piece that no "&" follows, so empty parameters and a trailing "&" are kept as
    // they came.
    while (true) {
      const std::size_t end = rest.find('&');
      const std::string_view param = rest.substr(0, end);
      const std::size_t equals = param.find('=');
      if (equals != std::string_view::npos && isKeyName(param.substr(0, equals))) {
        shown.append(param.substr(0, equals + 1)).append(kHidden);
      } else {
        shown.append(param);
      }
      if (end == std::string_view::npos) {
        break;
      }
      shown.push_back('&');
      rest.remove_prefix(end + 1);
    }
  }
  // The key wherever else it stands: in a path, under another parameter's name.  One pass, so
  // that a target of many copies takes no longer than one of other bytes.
  if (key.empty()) {
    // An empty key would be found at every position without moving `from` on, and the loop below
    // would never end.
    return shown;
  }
  std::string out;
  out.reserve(shown.size());
  std::size_t from = 0;
  // Searches `shown` and writes to `out`, so the marks put in are not searched again.
  for (std::size_t at = shown.find(key); at != std::string::npos; at = shown.find(key, from)) {
    out.append(shown, from, at - from).append(kHidden);
    from = at + key.size();
  }
  out.append(shown, from);
  return out;
}

std::string LinkWithKey(std::string_view url, std::string_view key) {
  return std::string(url) + "?" + std::string(kKeyParameter) + "=" + std::string(key);
}

} // namespace picgallery
