#include "app/gallery/gallery.h"

#include "app/gallery/access.h"
#include "app/gallery/assets.h"
#include "app/gallery/catalogue.h"
#include "app/gallery/handlers.h"
#include "app/gallery/http/server.h"
#include "app/gallery/http/spool.h"
#include "app/gallery/pages.h"
#include "app/gallery/reachable.h"
#include "app/gallery/web_text.h"

#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <thread>
#include <vector>

namespace picgallery {
namespace {

namespace bhttp = boost::beast::http;

// The longest request target the gallery reads (a name is at most 100 bytes, 300 encoded).
constexpr std::size_t kMaxTargetBytes = 8 * 1024;

// Whatever is not named here is refused by default-src. Inline scripts and styles are blocked as
// well, so the page must load both as files from /static/. A new kind of content in the pages
// needs its source added here first.
const char* const kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct StaticFile {
  std::string_view path;
  // A reference, so building the table does not read the view, which another source file defines;
  // the order in which the two files are initialised does not matter.
  const std::string_view& bytes;
  std::string_view type;
};

const StaticFile kStaticFiles[] = {
    {"/static/gallery.css", assets::kStyleSheet, "text/css"},
    {"/static/gallery.js", assets::kScript, "text/javascript"},
    {"/static/icon.svg", assets::kIcon, "image/svg+xml"},
    // What a browser asks for when it shows a picture on its own.
    {"/favicon.ico", assets::kIcon, "image/svg+xml"},
    {"/static/placeholder.svg", assets::kPlaceholder, "image/svg+xml"},
};

// The page's images that hold words, made once in each language: what the page shows in place
// of an image that did not load, and of a name the picture server cannot be asked for.
struct WordedImage {
  std::string_view path;
  Html (*make)(const Catalogue&);
};
const WordedImage kWordedImages[] = {
    {"/static/not-loaded.svg", NotLoadedImage},
    {"/static/unavailable.svg", UnavailableImage},
};

// Keeps a log entry on one line and its quoted part unambiguous: a line feed becomes \x0A, a quote
// \x22. The cast matters where char is signed: byte 0xC3 would be negative, thus below 0x20, and
// UTF-8 text would be escaped. An escape takes 4 characters and the terminator, within the 8 of
// esc.
std::string logText(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string nowText() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // Fills our own tm; plain gmtime shares one buffer among all threads.
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

} // namespace

// Decoding threads, at the least: one client address holds at most half of them, and that half
// should still keep two cores busy for one visitor alone on a small machine.
constexpr unsigned kLeastDecodingThreads = 4;

struct Gallery::Impl {
  // The initialisers after the first read the member options, since opts has been moved from by
  // then. setup() runs last and uses options, log and the address of spool, so those must be
  // declared before server.
  Impl(Options opts, LogSink sink)
      : options(std::move(opts)), log(std::move(sink)),
        cpuThreads(std::max(kLeastDecodingThreads, std::thread::hardware_concurrency())),
        cpu(cpuThreads), handlers(options, cpu, cpuThreads),
        spool(options.spoolFolder, options.spoolBytes), server(setup()) {}

  http::Setup setup();
  boost::asio::awaitable<void> route(const http::Request& req, http::Responder& r);
  // A private gallery's door: true when the request holds the key's cookie; else r holds the
  // redirect that sets it (for a link with the key) or the private gallery's page.
  boost::asio::awaitable<bool> admitted(const http::Request& req, const boost::urls::url_view& url,
                                        http::Responder& r);
  // A picture at its usual scale, or at the other one its size parameter names.
  boost::asio::awaitable<void> scaled(const http::Request& req, http::Responder& r,
                                      AddressedName name, const std::optional<std::string>& size,
                                      const Scale& usual, const Scale& other);

  const Options options;
  const LogSink log;
  const std::size_t cpuThreads;
  boost::asio::thread_pool cpu; // makes thumbnails and reads details
  Handlers handlers;
  std::vector<std::string> reachable; // set by Bind
  std::string cookieName;             // of a private gallery's key; set by Bind
  http::Spool spool;                  // where bytes that wait for slow browsers go
  // kWordedImages in each language, made before the event loops start.
  std::vector<std::array<std::string, kLanguages.size()>> wordedImages = [] {
    std::vector<std::array<std::string, kLanguages.size()>> made;
    for (const WordedImage& image : kWordedImages) {
      auto& each = made.emplace_back();
      for (const Language language : kLanguages) {
        each[static_cast<std::size_t>(language)] = image.make(Catalogue::Of(language)).str();
      }
    }
    return made;
  }();
  http::Server server; // last: its connections end before what they use
};

http::Setup Gallery::Impl::setup() {
  http::Setup s;
  s.handler = [this](const http::Request& req, http::Responder& r) { return route(req, r); };
  s.refusal = [](unsigned status, std::string_view text) {
    return ErrorPage(static_cast<int>(status), text).str();
  };
  if (log) {
    s.log = [this](const http::LogEntry& e) {
      // A private gallery's key never reaches the log.
      const std::string target = options.accessKey.empty()
                                     ? std::string(e.target)
                                     : TargetForLog(e.target, options.accessKey);
      log(nowText() + " " + e.remote + " \"" + logText(e.method) + " " + logText(target) +
          " HTTP/" + std::to_string(e.version / 10) + "." + std::to_string(e.version % 10) + "\" " +
          std::to_string(e.status) + " " + std::to_string(e.bodyBytes));
    };
  }
  s.everyResponse = {
      {"Content-Security-Policy", kSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
  if (!options.accessKey.empty()) {
    // What a private gallery answers depends on the visitor's cookie: a shared cache must not
    // hand one visitor's answer to another.
    s.everyResponse.emplace_back("Vary", "Cookie");
  }
  // The thumbnails being made end before the connections that wait for them.
  if (!options.spoolFolder.empty() && options.spoolBytes > 0) {
    s.spool = &spool;
  }
  s.trustedProxies = options.trustedProxies;
  s.loopsStopped = [this] {
    cpu.stop();
    cpu.join();
  };
  return s;
}

boost::asio::awaitable<void> Gallery::Impl::scaled(const http::Request& req, http::Responder& r,
                                                   AddressedName name,
                                                   const std::optional<std::string>& size,
                                                   const Scale& usual, const Scale& other) {
  if (!size) {
    co_await handlers.Scaled(req, r, std::move(name), usual);
  } else if (*size == std::to_string(other.side)) {
    co_await handlers.Scaled(req, r, std::move(name), other);
  } else {
    // (The text made before the co_await: GCC 12 mishandles the temporaries of a co_await's
    // operand.)
    const std::string small = std::to_string(usual.side);
    const std::string large = std::to_string(other.side);
    const std::string text =
        Handlers::texts(r).Text("error_sizes", {{"small", small}, {"large", large}});
    co_await handlers.Error(r, 404, text);
  }
}

boost::asio::awaitable<void> Gallery::Impl::route(const http::Request& req, http::Responder& r) {
  if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) {
    r.head().set(bhttp::field::allow, "GET, HEAD");
    const std::string text = Handlers::texts(r).Text("error_method");
    co_await handlers.Error(r, 405, text);
    co_return;
  }
  const std::string_view target = req.target();
  if (target.size() > kMaxTargetBytes) {
    const std::string text = Handlers::texts(r).Text("error_target_long");
    co_await handlers.Error(r, 414, text);
    co_return;
  }
  const auto url = boost::urls::parse_origin_form(target);
  if (!url) {
    const std::string text = Handlers::texts(r).Text("error_malformed");
    co_await handlers.Error(r, 400, text);
    co_return;
  }
  const std::string_view path = url->encoded_path();
  // The name in a picture's path: the listed bytes, percent-encoded.
  const auto named = [&](std::string_view prefix) -> std::optional<AddressedName> {
    if (path.substr(0, prefix.size()) != prefix || path.size() == prefix.size()) {
      return std::nullopt;
    }
    std::optional<std::string> bytes = PercentDecode(path.substr(prefix.size()));
    if (!bytes) {
      return std::nullopt;
    }
    return NameFromAddress(std::move(*bytes));
  };
  const auto parameter = [&](std::string_view key) -> std::optional<std::string> {
    const auto found = url->params().find(key);
    if (found == url->params().end()) {
      return std::nullopt;
    }
    return (*found).value;
  };
  const auto file = std::find_if(std::begin(kStaticFiles), std::end(kStaticFiles),
                                 [&](const StaticFile& f) { return f.path == path; });
  if (file != std::end(kStaticFiles)) {
    // The page's own files name nothing it shows: a private gallery's page of its own uses them.
    co_await handlers.Asset(req, r, file->bytes, file->type);
    co_return;
  }
  const auto worded = std::find_if(std::begin(kWordedImages), std::end(kWordedImages),
                                   [&](const WordedImage& image) { return image.path == path; });
  if (worded != std::end(kWordedImages)) {
    const Language language = Handlers::LanguageOf(req);
    r.head().set(bhttp::field::vary, kVaryLanguage);
    co_await handlers.Asset(
        req, r,
        wordedImages[static_cast<std::size_t>(worded - std::begin(kWordedImages))]
                    [static_cast<std::size_t>(language)],
        "image/svg+xml");
    co_return;
  }
  // The page's switch of language (/?lang=cs, a link that works without script too): the
  // choice kept in a cookie, and the same address without it.  Before a private gallery's door:
  // a language is no secret, and the private page is in it too.
  if (const std::optional<std::string> tag = parameter("lang")) {
    r.head().result(bhttp::status::see_other);
    r.head().set(bhttp::field::cache_control, "no-store");
    r.head().set(bhttp::field::location, TargetWithout(*url, "lang"));
    if (const std::optional<Language> language = LanguageOfTag(*tag)) {
      r.head().set(bhttp::field::set_cookie, LanguageCookie(*language));
    }
    co_await r.Send({});
    co_return;
  }
  if (!options.accessKey.empty() && !co_await admitted(req, *url, r)) {
    co_return;
  }
  // A number in the query (a page's start, a count); nothing when absent or no number.
  const auto number = [&](std::string_view key) -> std::optional<std::size_t> {
    const std::optional<std::string> text = parameter(key);
    std::size_t value = 0;
    if (!text || text->empty() ||
        std::from_chars(text->data(), text->data() + text->size(), value).ptr !=
            text->data() + text->size()) {
      return std::nullopt;
    }
    return value;
  };
  if (path == "/") {
    co_await handlers.Page(r, number("from").value_or(0));
  } else if (path == "/api/pictures") {
    // ?sort=cs: the names in the order of that language, for the page's script of a page in it.
    co_await handlers.PictureList(
        r, number("from"), number("count"),
        LanguageOfTag(parameter("sort").value_or("")).value_or(Language::English));
  } else if (path == "/api/dates") {
    co_await handlers.Dates(r, number("since").value_or(0));
  } else if (auto details = named("/api/pictures/")) {
    co_await handlers.Details(r, std::move(*details));
  } else if (path == "/download.zip") {
    co_await handlers.Archive(r, parameter("filter").value_or(""), parameter("token").value_or(""));
  } else if (auto picture = named("/pictures/")) {
    co_await handlers.Picture(req, r, std::move(*picture));
  } else if (auto thumbnail = named("/thumbnails/")) {
    co_await scaled(req, r, std::move(*thumbnail), parameter("size"), kGridThumbnail,
                    kDenseThumbnail);
  } else if (auto preview = named("/previews/")) {
    co_await scaled(req, r, std::move(*preview), parameter("size"), kPreview, kSmallPreview);
  } else {
    const std::string text = Handlers::texts(r).Text("error_no_page");
    co_await handlers.Error(r, 404, text);
  }
}

boost::asio::awaitable<bool> Gallery::Impl::admitted(const http::Request& req,
                                                     const boost::urls::url_view& url,
                                                     http::Responder& r) {
  std::vector<std::string_view> cookies;
  for (auto [field, end] = req.equal_range(bhttp::field::cookie); field != end; ++field) {
    cookies.push_back(field->value());
  }
  const Admission admission = Admit(url, cookies, options.accessKey, cookieName);
  if (admission == Admission::Granted) {
    co_return true;
  }
  r.head().set(bhttp::field::cache_control, "no-store");
  if (admission == Admission::KeyInLink) {
    // The key leaves the address bar, the history and every later Referer: the browser goes to
    // the same address without it, holding it in the cookie.
    r.head().result(bhttp::status::see_other);
    r.head().set(bhttp::field::location, TargetWithoutKey(url));
    r.head().set(bhttp::field::set_cookie, KeyCookie(cookieName, options.accessKey));
    co_await r.Send({});
    co_return false;
  }
  r.head().result(bhttp::status::unauthorized);
  // A challenge of no scheme a browser knows: it shows the page rather than ask for a password.
  r.head().set(bhttp::field::www_authenticate, "Key realm=\"picgallery\"");
  r.head().set(bhttp::field::content_type, "text/html; charset=utf-8");
  co_await r.Send(PrivatePage(admission == Admission::WrongKey, Handlers::texts(r)).str());
  co_return false;
}

Gallery::Gallery(Options options, LogSink log)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(log))) {}

Gallery::~Gallery() {
  Stop();
}

std::uint16_t Gallery::Bind() {
  const std::uint16_t port =
      impl_->server.Bind(impl_->options.listenHost, impl_->options.listenPort);
  if (port == 0) {
    throw BindError();
  }
  impl_->reachable = ReachableUrls(impl_->options.listenHost, port);
  if (impl_->options.lookUpServerName) {
    impl_->handlers.LookUpServerName();
  }
  impl_->cookieName = KeyCookieName(port);
  const std::string& key = impl_->options.accessKey;
  impl_->handlers.Share(impl_->reachable.empty() ? std::string()
                        : key.empty()            ? impl_->reachable.front()
                                                 : LinkWithKey(impl_->reachable.front(), key));
  return port;
}

void Gallery::Serve() {
  impl_->server.Serve();
}

void Gallery::Stop() {
  impl_->server.Stop();
}

const std::vector<std::string>& Gallery::Reachable() const {
  return impl_->reachable;
}

std::size_t Gallery::CachedBytes() const {
  return impl_->handlers.Cache().Bytes();
}

std::size_t Gallery::CachedCount() const {
  return impl_->handlers.Cache().Count();
}

std::size_t Gallery::CachedPreviewBytes() const {
  return impl_->handlers.PreviewCache().Bytes();
}

std::size_t Gallery::CachedPreviewCount() const {
  return impl_->handlers.PreviewCache().Count();
}

} // namespace picgallery
