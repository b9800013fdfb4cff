// Who sees a private gallery (--private): those who hold its key, in a link (?key=KEY) or in the
// cookie such a link sets.  Pure functions of a request's target and cookies; the routing
// (gallery.cpp) answers with them: the page of a private gallery (401), or a redirect (303) to
// the same address without the key, setting the cookie.
#pragma once

#include <boost/url/url_view.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace picgallery {

// How long a browser keeps the key's cookie: a visitor who comes back within a month needs no
// link again; --new-key ends every cookie at once.
inline constexpr long long kKeyCookieSeconds = 30LL * 24 * 60 * 60;

// The name of the key's cookie of the gallery that listens on `port`.  A browser sends a host's
// cookies to every port of it, so each gallery of one host names its own.
std::string KeyCookieName(std::uint16_t port);

// The Set-Cookie value that hands the key to a browser: Path=/ (every route of the gallery),
// HttpOnly (no script reads it), SameSite=Lax (sent when the visitor opens a gallery address
// from elsewhere: a QR code's browser, a chat message, a redirect begun by such a link; never
// with a request that another site's page makes, such as its images or forms), and Max-Age.
std::string KeyCookie(std::string_view name, std::string_view key);

// What a request of a private gallery gets.
enum class Admission {
  Granted,   // a cookie of the gallery's name holds the key
  KeyInLink, // the query's first "key" parameter is the key: set the cookie and redirect
  NoKey,     // no key in the query, and no cookie of that name
  WrongKey,  // the query's key, or every cookie of that name, is not the key
};

// The admission of a request with this target and these Cookie header values, for the gallery
// of `key` whose cookie is named `cookieName`.  A key in the query decides alone: a wrong one is
// WrongKey whatever the cookies.  Every comparison with the key takes constant time (SameKey).
Admission Admit(const boost::urls::url_view& target, std::span<const std::string_view> cookies,
                std::string_view key, std::string_view cookieName);

// The address to redirect a request to once it has been acted on: the target without its
// parameters named `parameter` (and without its "?" when nothing is left), its path's leading
// slashes as one, so that the address stays the gallery's ("//host/" would be another host's).
std::string TargetWithout(const boost::urls::url_view& target, std::string_view parameter);
// A link with the key: the target without its "key" parameters.
std::string TargetWithoutKey(const boost::urls::url_view& target);

// A request target as the access log writes it: the value of every query parameter whose name
// is "key" (in any case, percent-encoded or not) as "…", and the key itself, wherever else it
// stands, as "…" too.  Any bytes: a target that is no URL is treated the same.
std::string TargetForLog(std::string_view target, std::string_view key);

// A gallery's address (ending in "/", no query) as the link that carries the key.
std::string LinkWithKey(std::string_view url, std::string_view key);

} // namespace picgallery
