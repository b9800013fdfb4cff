#include "app/gallery/gallery.h"

#include "app/gallery/assets.h"
#include "app/gallery/fetch_pool.h"
#include "app/gallery/thumbnail.h"
#include "app/gallery/thumbnail_cache.h"
#include "app/gallery/web_text.h"
#include "client/names.h"
#include "service/mutex.h"
#include "service/protocol.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <unordered_map>
#include <vector>

namespace picgallery {
namespace {

using picserver::client::ProtocolError;
using picserver::client::ReplyKind;

// Threads that answer browser connections; a kept-alive connection holds one while it waits.
constexpr std::size_t kHttpThreads = 32;
// Requests one browser connection may carry: a page of thumbnails is many small requests.
constexpr std::size_t kKeepAliveRequests = 100;
// Requests carry no body that the gallery reads.
constexpr std::size_t kMaxPayload = 64 * 1024;
// How long a browser may use a picture without asking again.
constexpr const char* kPictureCaching = "max-age=60";
// Names whose last check the gallery remembers, at most (a name is a few dozen bytes).
constexpr std::size_t kMaxChecked = 100000;

using Clock = std::chrono::steady_clock;

const char* const kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct Listed {
  std::string wire;
  std::string shown; // UTF-8
};

std::string hex(std::size_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

// An entity tag for bytes: their hash and their size.  Identical content, identical tag.
std::string entityTag(char kind, std::string_view bytes) {
  return std::string("\"") + kind + "-" + hex(std::hash<std::string_view>{}(bytes)) + "-" +
         hex(bytes.size()) + "\"";
}

bool matchesTag(const httplib::Request& req, const std::string& tag) {
  if (!req.has_header("If-None-Match")) {
    return false;
  }
  const std::string wanted = req.get_header_value("If-None-Match");
  if (wanted == "*") {
    return true;
  }
  // A list of tags, possibly weak ones (W/"…"): look for the opaque text, quotes included.
  return wanted.find(tag) != std::string::npos;
}

std::string page(const std::string& title, const std::string& body, const char* bodyClass = "") {
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                     "<title>" +
                     title +
                     "</title>\n"
                     "<link rel=\"icon\" href=\"/static/icon.svg\" type=\"image/svg+xml\">\n"
                     "<link rel=\"stylesheet\" href=\"/static/gallery.css\">\n"
                     "<script src=\"/static/gallery.js\" defer></script>\n"
                     "</head>\n<body class=\"";
  html += bodyClass;
  html += "\">\n";
  html += body;
  html += "</body>\n</html>\n";
  return html;
}

const char* statusHeading(int status) {
  switch (status) {
  case 400:
    return "Bad request";
  case 404:
    return "Not found";
  case 405:
    return "Method not allowed";
  case 414:
    return "Request too long";
  case 502:
    return "Picture server not reachable";
  case 504:
    return "Picture server gave no answer";
  default:
    return status >= 500 ? "Gallery failure" : "Request not answered";
  }
}

void errorPage(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  const std::string heading = std::to_string(status) + " " + statusHeading(status);
  std::string body = "<header><img src=\"/static/icon.svg\" alt=\"\"><h1>" + HtmlEscape(heading) +
                     "</h1></header>\n<main class=\"message\">\n<p>" + HtmlEscape(text) +
                     "</p>\n<p><a href=\"/\">Back to the gallery</a></p>\n</main>\n";
  res.set_header("Cache-Control", "no-store");
  res.set_content(page(HtmlEscape(heading), body, "error"), "text/html; charset=utf-8");
}

// A name that the protocol cannot carry on its request line: it would end the line early or be
// cut by the server, so it could name another picture.
bool unaskable(std::string_view wire) {
  return wire.size() > picserver::kMaxNameLength ||
         wire.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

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
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

} // namespace

struct Gallery::Impl {
  Impl(Options opts, LogSink sink)
      : options(std::move(opts)), log(std::move(sink)), pool(options.server, options.fetchSlots),
        cache(options.cacheBytes),
        serverText(options.server.host + ":" + std::to_string(options.server.port)) {
    routes();
  }

  Options options;
  LogSink log;
  FetchPool pool;
  ThumbnailCache cache;
  httplib::Server http;
  const std::string serverText;
  picserver::Mutex stateMutex; // guards serving and stopping
  std::condition_variable served;
  bool serving GUARDED_BY(stateMutex) = false;
  bool stopping GUARDED_BY(stateMutex) = false;

  void routes();
  // Fetches, turning the failures of the picture server into error pages; nothing then.
  std::optional<FetchPool::Reply> fetch(const std::string& line, httplib::Response& res);
  std::optional<std::vector<Listed>> list(httplib::Response& res);
  // The bytes of a picture for a request path's name; nothing when res holds an error page.
  std::optional<std::string> picture(const httplib::Request& req, httplib::Response& res);

  void gallery(httplib::Response& res);
  void pictureList(httplib::Response& res);
  void sendPicture(const httplib::Request& req, httplib::Response& res);
  void sendThumbnail(const httplib::Request& req, httplib::Response& res);

  // When the picture of a name last had its content checked, and the thumbnail key it gave.
  struct Checked {
    std::string key;
    Clock::time_point at;
  };
  std::optional<Checked> recentCheck(const std::string& wire);
  void rememberCheck(const std::string& wire, Checked check);
  picserver::Mutex checkedMutex; // guards checked
  std::unordered_map<std::string, Checked> checked GUARDED_BY(checkedMutex);
};

std::optional<FetchPool::Reply> Gallery::Impl::fetch(const std::string& line,
                                                     httplib::Response& res) {
  try {
    return pool.Fetch(line);
  } catch (const ProtocolError& e) {
    // The server could not be reached or refused (502), or did not answer in time (504).
    const bool timedOut =
        e.kind() == ProtocolError::Kind::NoAnswer || e.kind() == ProtocolError::Kind::Stalled;
    errorPage(res, timedOut ? 504 : 502,
              std::string("The picture server at ") + serverText +
                  " could not be asked: " + e.what() + ".");
  }
  return std::nullopt;
}

std::optional<std::vector<Listed>> Gallery::Impl::list(httplib::Response& res) {
  auto reply = fetch("LST", res);
  if (!reply) {
    return std::nullopt;
  }
  if (reply->kind != ReplyKind::Data) {
    errorPage(res, 502,
              "The picture server at " + serverText + " did not list its pictures: it answered " +
                  (reply->kind == ReplyKind::UnknownCommand ? "that it knows no such request."
                                                            : "that there is no such picture."));
    return std::nullopt;
  }
  std::vector<Listed> names;
  for (auto& wire : picserver::client::SplitListing(reply->bytes)) {
    if (!wire.empty()) {
      std::string shown = picserver::client::LocalName(wire);
      names.push_back({std::move(wire), std::move(shown)});
    }
  }
  std::sort(names.begin(), names.end(), [](const Listed& a, const Listed& b) {
    if (NaturalLess(a.shown, b.shown)) {
      return true;
    }
    return !NaturalLess(b.shown, a.shown) && a.wire < b.wire;
  });
  return names;
}

void Gallery::Impl::gallery(httplib::Response& res) {
  const auto names = list(res);
  if (!names) {
    return;
  }
  const std::string server = HtmlEscape(serverText);
  std::string body;
  body += "<header>\n<img src=\"/static/icon.svg\" alt=\"\">\n<h1>Pictures</h1>\n"
          "<p class=\"summary\"><span id=\"shown\"></span><span id=\"count\">" +
          std::to_string(names->size()) + (names->size() == 1 ? " picture" : " pictures") +
          "</span> on <span class=\"server\">" + server +
          "</span></p>\n"
          "<input id=\"filter\" type=\"search\" placeholder=\"Filter by name\" "
          "aria-label=\"Filter by name\" autocomplete=\"off\" hidden>\n</header>\n<main>\n";
  body += "<ul id=\"grid\" class=\"grid\">\n";
  for (const auto& name : *names) {
    const std::string shown = HtmlEscape(name.shown);
    body += "<li class=\"item\"><a href=\"" + PictureUrl(name.wire) + "\"><img src=\"" +
            ThumbnailUrl(name.wire) +
            "\" alt=\"\" loading=\"lazy\" decoding=\"async\" width=\"320\" height=\"320\">"
            "<span class=\"name\">" +
            shown + "</span></a></li>\n";
  }
  body += "</ul>\n<p id=\"none\" class=\"empty\"";
  body += names->empty() ? ">The picture server lists no pictures.</p>\n"
                         : " hidden>No picture name holds that text.</p>\n";
  body += "</main>\n"
          "<div id=\"viewer\" role=\"dialog\" aria-modal=\"true\" aria-label=\"Picture\" hidden>\n"
          "<div class=\"bar\"><span class=\"title\"></span><span class=\"position\"></span>"
          "<a class=\"btn download\" href=\"/\">Download</a>"
          "<button class=\"btn close\" type=\"button\" aria-label=\"Back to the grid\">"
          "\xE2\x9C\x95</button></div>\n"
          "<div class=\"stage\"><img alt=\"\">"
          "<button class=\"btn nav prev\" type=\"button\" aria-label=\"Previous picture\">"
          "\xE2\x80\xB9</button>"
          "<button class=\"btn nav next\" type=\"button\" aria-label=\"Next picture\">"
          "\xE2\x80\xBA</button></div>\n</div>\n";
  res.set_header("Cache-Control", "no-cache");
  res.set_content(page("Pictures on " + server, body), "text/html; charset=utf-8");
}

void Gallery::Impl::pictureList(httplib::Response& res) {
  const auto names = list(res);
  if (!names) {
    return;
  }
  std::string json = "{\"server\":\"" + JsonEscape(serverText) + "\",\"pictures\":[";
  for (std::size_t i = 0; i < names->size(); ++i) {
    const auto& name = (*names)[i];
    json += i == 0 ? "\n" : ",\n";
    json += "{\"name\":\"" + JsonEscape(name.shown) + "\",\"picture\":\"" + PictureUrl(name.wire) +
            "\",\"thumbnail\":\"" + ThumbnailUrl(name.wire) + "\"}";
  }
  json += "\n]}\n";
  res.set_header("Cache-Control", "no-cache");
  res.set_content(json, "application/json");
}

std::optional<std::string> Gallery::Impl::picture(const httplib::Request& req,
                                                  httplib::Response& res) {
  const std::string& wire = req.matches[1];
  if (unaskable(wire)) {
    errorPage(res, 404, "The picture server cannot be asked for a picture of that name.");
    return std::nullopt;
  }
  auto reply = fetch("PIC " + wire, res);
  if (!reply) {
    return std::nullopt;
  }
  switch (reply->kind) {
  case ReplyKind::PictureMissing:
    errorPage(res, 404,
              "The picture server has no picture \"" + picserver::client::LocalName(wire) + "\".");
    return std::nullopt;
  case ReplyKind::UnknownCommand:
    errorPage(res, 502, "The picture server at " + serverText + " did not take the request.");
    return std::nullopt;
  case ReplyKind::Data:
    break;
  }
  return std::move(reply->bytes);
}

void Gallery::Impl::sendPicture(const httplib::Request& req, httplib::Response& res) {
  auto bytes = picture(req, res);
  if (!bytes) {
    return;
  }
  const std::string tag = entityTag('p', *bytes);
  res.set_header("ETag", tag);
  res.set_header("Cache-Control", kPictureCaching);
  if (matchesTag(req, tag)) {
    res.status = 304;
    return;
  }
  // The name to save it under: its UTF-8 form, and an ASCII stand-in for old browsers.
  const std::string shown = picserver::client::LocalName(std::string(req.matches[1]));
  std::string ascii;
  for (const char c : shown) {
    const auto u = static_cast<unsigned char>(c);
    ascii.push_back(u < 0x20 || u >= 0x7F || c == '"' || c == '\\' ? '_' : c);
  }
  res.set_header("Content-Disposition",
                 "inline; filename=\"" + ascii + "\"; filename*=UTF-8''" + PercentEncode(shown));
  const std::string type(PictureContentType(*bytes));
  res.set_content(std::move(*bytes), type);
}

void Gallery::Impl::sendThumbnail(const httplib::Request& req, httplib::Response& res) {
  const std::string& wire = req.matches[1];
  // A thumbnail whose picture was checked a moment ago is shown without asking again.
  std::optional<Checked> recent = recentCheck(wire);
  ThumbnailCache::Entry thumbnail = recent ? cache.Find(recent->key) : nullptr;
  std::string key;
  Clock::time_point checkedAt;
  if (thumbnail) {
    key = recent->key;
    checkedAt = recent->at;
  } else {
    auto bytes = picture(req, res);
    if (!bytes) {
      return;
    }
    // One thumbnail per picture content, whatever the picture's name.
    key = entityTag('t', *bytes);
    checkedAt = Clock::now();
    thumbnail = cache.Find(key);
    if (!thumbnail) {
      auto made = MakeThumbnail(*bytes);
      thumbnail = std::make_shared<const std::string>(made ? std::move(made->jpeg)
                                                           : std::string(assets::kPlaceholder));
      cache.Insert(key, thumbnail);
    }
    rememberCheck(wire, {key, checkedAt});
  }
  // The browser may keep it for what is left of the time the gallery trusts it.
  const auto left =
      std::chrono::ceil<std::chrono::seconds>(options.thumbnailTrust - (Clock::now() - checkedAt));
  res.set_header("ETag", key);
  res.set_header("Cache-Control",
                 "max-age=" + std::to_string(std::max<long long>(0, left.count())));
  if (matchesTag(req, key)) {
    res.status = 304;
    return;
  }
  const bool jpeg = PictureContentType(*thumbnail) == "image/jpeg";
  res.set_content(*thumbnail, jpeg ? "image/jpeg" : "image/svg+xml");
}

std::optional<Gallery::Impl::Checked> Gallery::Impl::recentCheck(const std::string& wire) {
  picserver::MutexLock lock(checkedMutex);
  const auto found = checked.find(wire);
  if (found == checked.end() || Clock::now() - found->second.at >= options.thumbnailTrust) {
    return std::nullopt;
  }
  return found->second;
}

void Gallery::Impl::rememberCheck(const std::string& wire, Checked check) {
  if (options.thumbnailTrust <= Clock::duration::zero()) {
    return;
  }
  picserver::MutexLock lock(checkedMutex);
  if (checked.size() >= kMaxChecked) {
    const auto now = Clock::now();
    std::erase_if(checked, [&](const auto& entry) {
      return now - entry.second.at >= options.thumbnailTrust;
    });
    if (checked.size() >= kMaxChecked) {
      checked.clear();
    }
  }
  checked[wire] = std::move(check);
}

void Gallery::Impl::routes() {
  http.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  http.set_payload_max_length(kMaxPayload);
  http.set_keep_alive_max_count(kKeepAliveRequests);
  // The library's own choice, SO_REUSEPORT, would let a second program share the port unnoticed:
  // only reuse an address whose old connections linger, so that a restart can bind at once.
  http.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_default_headers({
      {"Content-Security-Policy", kSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  });

  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" || req.method == "HEAD") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.set_header("Allow", "GET, HEAD");
    errorPage(res, 405, "The gallery only shows pictures: it answers GET and HEAD requests.");
    return httplib::Server::HandlerResponse::Handled;
  });
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) -> httplib::Server::HandlerResponse {
        if (!res.body.empty()) {
          return httplib::Server::HandlerResponse::Unhandled; // a page of its own already
        }
        const char* text = "The gallery could not answer that request.";
        switch (res.status) {
        case 404:
          text = "The gallery has no page at that address.";
          break;
        case 400:
          text = "The request was malformed.";
          break;
        case 414:
          text = "The request's address is longer than the gallery takes.";
          break;
        default:
          break;
        }
        errorPage(res, res.status, text);
        return httplib::Server::HandlerResponse::Handled;
      }));
  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
        std::string text = "The gallery failed.";
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          text = std::string("The gallery failed: ") + e.what();
        } catch (...) {
        }
        errorPage(res, 500, text);
      });
  http.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (!log) {
      return;
    }
    log(nowText() + " " + req.remote_addr + " \"" + logText(req.method) + " " +
        logText(req.target) + " " + logText(req.version) + "\" " + std::to_string(res.status) +
        " " + std::to_string(req.method == "HEAD" ? 0 : res.body.size()));
  });

  http.Get("/", [this](const httplib::Request&, httplib::Response& res) { gallery(res); });
  http.Get("/api/pictures",
           [this](const httplib::Request&, httplib::Response& res) { pictureList(res); });
  http.Get(R"(/pictures/([\s\S]+))",
           [this](const httplib::Request& req, httplib::Response& res) { sendPicture(req, res); });
  http.Get(R"(/thumbnails/([\s\S]+))", [this](const httplib::Request& req, httplib::Response& res) {
    sendThumbnail(req, res);
  });

  struct Asset {
    const char* path;
    std::string_view bytes;
    const char* type;
  };
  for (const Asset asset :
       {Asset{"/static/gallery.css", assets::kStyleSheet, "text/css"},
        Asset{"/static/gallery.js", assets::kScript, "text/javascript"},
        Asset{"/static/icon.svg", assets::kIcon, "image/svg+xml"},
        Asset{"/static/placeholder.svg", assets::kPlaceholder, "image/svg+xml"}}) {
    const std::string tag = entityTag('s', asset.bytes);
    http.Get(asset.path, [asset, tag](const httplib::Request& req, httplib::Response& res) {
      res.set_header("ETag", tag);
      res.set_header("Cache-Control", "no-cache");
      if (matchesTag(req, tag)) {
        res.status = 304;
        return;
      }
      res.set_content(asset.bytes.data(), asset.bytes.size(), asset.type);
    });
  }
}

Gallery::Gallery(Options options, LogSink log)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(log))) {}

Gallery::~Gallery() {
  Stop();
}

std::uint16_t Gallery::Bind() {
  const int port =
      impl_->options.listenPort == 0
          ? impl_->http.bind_to_any_port(impl_->options.listenHost)
          : (impl_->http.bind_to_port(impl_->options.listenHost, impl_->options.listenPort)
                 ? impl_->options.listenPort
                 : -1);
  if (port <= 0) {
    throw BindError();
  }
  return static_cast<std::uint16_t>(port);
}

void Gallery::Serve() {
  {
    picserver::MutexLock lock(impl_->stateMutex);
    if (impl_->stopping) {
      return;
    }
    impl_->serving = true;
  }
  impl_->http.listen_after_bind();
  {
    picserver::MutexLock lock(impl_->stateMutex);
    impl_->serving = false;
  }
  impl_->served.notify_all();
}

void Gallery::Stop() {
  picserver::MutexLock lock(impl_->stateMutex);
  impl_->stopping = true;
  // The server takes a stop only once its loop runs, and only one: a second would close its
  // socket again.  Then Serve() returns once the requests being answered are done.
  bool asked = false;
  while (impl_->serving) {
    if (!asked && impl_->http.is_running()) {
      impl_->http.stop();
      asked = true;
    }
    lock.WaitUntil(impl_->served, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
  }
}

std::size_t Gallery::CachedBytes() const {
  return impl_->cache.Bytes();
}

std::size_t Gallery::CachedCount() const {
  return impl_->cache.Count();
}

} // namespace picgallery
