// The gallery against a real picture server (the service's server and request handler) on an
// ephemeral loopback port over a temporary folder, asked over real HTTP connections.
#include "app/gallery/dates.h"
#include "app/gallery/gallery.h"
#include "app/gallery/listing_cache.h"
#include "app/gallery/pages.h"
#include "app/gallery/server_naming.h"
#include "app/gallery/thumbnail.h"
#include "app/gallery/web_text.h"
#include "base/windows1250.h"
#include "client/exchange.h"
#include "http_client.h"
#include "pictures.h"
#include "service/errors.h"
#include "test_support.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <malloc.h>
#include <map>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace picgallery {
namespace {

using picserver::test::TempDir;
using test::Client;
using test::Headers;
using test::Response;
using Result = std::optional<Response>;

// A gallery answering on an ephemeral loopback port, its access log recorded.
class RunningGallery {
public:
  explicit RunningGallery(Options options)
      : gallery_(withLoopback(std::move(options)), [this](const std::string& line) {
          std::lock_guard lock(mutex_);
          log_.push_back(line);
        }) {
    port_ = gallery_.Bind();
    thread_ = std::thread([this] { gallery_.Serve(); });
  }
  ~RunningGallery() {
    gallery_.Stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  Gallery& gallery() { return gallery_; }
  Client client() const { return Client(port_); }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

private:
  static Options withLoopback(Options options) {
    options.listenHost = "127.0.0.1";
    options.listenPort = 0;
    return options;
  }
  std::mutex mutex_; // guards log_
  std::vector<std::string> log_;
  Gallery gallery_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

Options toServer(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  Options options;
  options.server.host = "127.0.0.1";
  options.server.port = port;
  options.server.timeout = timeout;
  return options;
}

// A picture server's folder, served, and a gallery in front of it.
class GalleryTest : public testing::Test {
protected:
  void write(const std::string& name, const std::string& bytes) { folder_.write(name, bytes); }
  RunningGallery& start(Options options = {}) {
    served_.emplace(folder_.path());
    const Options base = toServer(served_->port());
    options.server = base.server;
    gallery_.emplace(std::move(options));
    return *gallery_;
  }
  Result get(const std::string& path, const Headers& headers = {}) {
    return gallery_->client().get(path, headers);
  }

  TempDir folder_;
  std::optional<picserver::test::ServedFolder> served_;
  std::optional<RunningGallery> gallery_;
};

void expectSafetyHeaders(const Result& res) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff");
  const std::string policy = res->header("Content-Security-Policy");
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
}

// A picture is never sniffed as markup, and carries no document policy: a browser that shows it on
// its own styles it with styles of its own.
void expectPictureHeaders(const Result& res) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res->header("Content-Security-Policy"), "");
}

TEST_F(GalleryTest, PageShowsEveryPictureInNaturalOrder) {
  const std::string jpeg = test::quartersJpeg(64, 48);
  for (const char* name : {"img10.jpg", "img2.jpg", "IMG1.jpg", "b.jpg"}) {
    write(name, jpeg);
  }
  write("notes.txt", "not a picture");
  start();
  const auto res = get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Content-Type"), "text/html; charset=utf-8");
  expectSafetyHeaders(res);
  const std::string& html = res->body;
  EXPECT_NE(html.find("4 pictures</span> on <span class=\"server\">127.0.0.1:" +
                      std::to_string(served_->port())),
            std::string::npos);
  std::size_t last = 0;
  for (const char* name : {"b.jpg", "IMG1.jpg", "img2.jpg", "img10.jpg"}) {
    const std::string link = "<a href=\"/pictures/" + PercentEncode(name) + "\" title=\"" + name +
                             "\" data-preview=\"" + PreviewUrl(name) + "\" data-details=\"" +
                             DetailsUrl(name) + "\"><img src=\"" + ThumbnailUrl(name) + "\"";
    const std::size_t at = html.find(link);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name << " out of order";
    last = at;
  }
  EXPECT_EQ(html.find("notes.txt"), std::string::npos);
  // Only the gallery's own files: no inline script or style, nothing from elsewhere.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("style="), std::string::npos);
  EXPECT_EQ(html.find("http"), std::string::npos);
}

// The page in the visitor's language and its names in that language's order ("ch" after "h" in
// Czech); the switch's cookie outranks the browser's languages; what depends on the language says
// so, and the list's JSON does not.
TEST_F(GalleryTest, ThePageInTheVisitorsLanguageAndItsOrder) {
  const std::string jpeg = test::quartersJpeg(64, 48);
  for (const char* name : {"hrad.jpg", "chata.jpg", "cibule.jpg"}) {
    write(name, jpeg);
  }
  start();
  // The positions of the names' cards in a page, in the order found.
  const auto order = [](const std::string& html) {
    std::vector<std::pair<std::size_t, std::string>> found;
    for (const char* name : {"hrad.jpg", "chata.jpg", "cibule.jpg"}) {
      found.emplace_back(html.find("<a href=\"/pictures/" + std::string(name)), name);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (const auto& [at, name] : found) {
      names.push_back(at == std::string::npos ? "(missing) " + name : name);
    }
    return names;
  };
  const std::vector<std::string> czechOrder = {"cibule.jpg", "hrad.jpg", "chata.jpg"};
  const std::vector<std::string> englishOrder = {"chata.jpg", "cibule.jpg", "hrad.jpg"};
  struct Case {
    Headers headers;
    std::string lang;
  };
  const Case cases[] = {
      {{}, "en"},
      {{{"Accept-Language", "cs-CZ,cs;q=0.9,en;q=0.8"}}, "cs"},
      {{{"Accept-Language", "sk"}}, "cs"},
      {{{"Accept-Language", "de, en;q=0.5"}}, "en"},
      {{{"Accept-Language", "cs"}, {"Cookie", "picgallery-lang=en"}}, "en"},
      {{{"Accept-Language", "en"}, {"Cookie", "picgallery-lang=cs"}}, "cs"},
  };
  for (const Case& c : cases) {
    const auto page = get("/", c.headers);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->header("Vary"), "Accept-Language, Cookie");
    EXPECT_NE(page->body.find("<html lang=\"" + c.lang + "\">"), std::string::npos) << c.lang;
    EXPECT_NE(page->body.find(c.lang == "cs" ? "3 obrázky" : "3 pictures"), std::string::npos);
    EXPECT_EQ(order(page->body), c.lang == "cs" ? czechOrder : englishOrder) << c.lang;
    const auto missing = get("/no-such-page", c.headers);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->header("Vary"), "Accept-Language, Cookie");
    EXPECT_NE(missing->body.find(c.lang == "cs" ? "404 Nenalezeno" : "404 Not found"),
              std::string::npos);
  }

  // The list's JSON is the same whatever the visitor's language; ?sort=cs orders it in Czech for
  // the page's script.
  const auto names = [](const Result& res) {
    std::vector<std::string> listed;
    const boost::json::value list = boost::json::parse(res->body);
    for (const auto& picture : list.at("pictures").as_array()) {
      listed.emplace_back(picture.at("name").as_string());
    }
    return listed;
  };
  const auto english = get("/api/pictures", {{"Accept-Language", "cs"}});
  ASSERT_TRUE(english);
  EXPECT_EQ(english->header("Vary"), "");
  EXPECT_EQ(names(english), englishOrder);
  const auto plain = get("/api/pictures");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, english->body);
  const auto czech = get("/api/pictures?from=0&count=10&sort=cs");
  ASSERT_TRUE(czech);
  EXPECT_EQ(names(czech), czechOrder);

  // The switch: the choice in a cookie, and back to the same address without it.
  const auto switched = get("/?q=hrad&lang=cs");
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->status, 303);
  EXPECT_EQ(switched->header("Location"), "/?q=hrad");
  EXPECT_EQ(switched->header("Set-Cookie"),
            "picgallery-lang=cs; Path=/; Max-Age=31536000; SameSite=Lax");
  const auto unknown = get("/?lang=xx");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 303);
  EXPECT_EQ(unknown->header("Location"), "/");
  EXPECT_EQ(unknown->header("Set-Cookie"), "");
  // The redirect stays on the gallery: a target whose path begins "//" would name another host.
  for (const auto& [target, location] :
       {std::pair{"//elsewhere.example/?lang=cs", "/elsewhere.example/"},
        std::pair{"///elsewhere.example?lang=en&q=a", "/elsewhere.example?q=a"}}) {
    const auto redirected = get(target);
    ASSERT_TRUE(redirected);
    EXPECT_EQ(redirected->status, 303);
    EXPECT_EQ(redirected->header("Location"), location) << target;
  }

  // The page's images with words: one of each language, each with a tag of its own.
  const auto notLoadedEnglish = get("/static/not-loaded.svg");
  const auto notLoadedCzech = get("/static/not-loaded.svg", {{"Accept-Language", "cs"}});
  ASSERT_TRUE(notLoadedEnglish);
  ASSERT_TRUE(notLoadedCzech);
  EXPECT_EQ(notLoadedCzech->header("Vary"), "Accept-Language, Cookie");
  EXPECT_NE(notLoadedEnglish->body.find("Not shown:"), std::string::npos);
  EXPECT_NE(notLoadedCzech->body.find("Nezobrazeno:"), std::string::npos);
  EXPECT_NE(notLoadedEnglish->header("ETag"), notLoadedCzech->header("ETag"));
  const auto again =
      get("/static/not-loaded.svg",
          {{"Accept-Language", "cs"}, {"If-None-Match", notLoadedEnglish->header("ETag")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200); // the English tag does not stand for the Czech image
}

TEST_F(GalleryTest, NamesAreTextAndEveryLinkCarriesTheListedBytes) {
  // File names as the folder holds them (UTF-8), the picture server lists them in Windows-1250
  // where they have that form and raw otherwise.
  const std::vector<std::string> names = {
      "<img src=x onerror=alert(1)>.jpg",
      "a b.jpg",
      "hash#.jpg",
      "query?x=1.jpg",
      "per%25cent%.jpg",
      "plus+sign.jpg",
      "amp&\"quote'.jpg",
      "\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88.jpg", // žluťoučký kůň
      "\xE6\x97\xA5\xE6\x9C\xAC.jpg",                                // no Windows-1250 form
      "tab\there.jpg",
      "semi;colon=.jpg",
      "raw \xFF\xFE bytes.jpg", // a file name that is no UTF-8 goes on the wire as it is
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    write(names[i], test::quartersJpeg(40 + static_cast<int>(i), 30));
  }
  start();
  const auto page = get("/");
  const auto api = get("/api/pictures");
  ASSERT_TRUE(page);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->header("Content-Type"), "application/json");
  EXPECT_EQ(page->body.find("<img src=x"), std::string::npos);
  const boost::json::array listed = boost::json::parse(api->body).at("pictures").as_array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string wire = picserver::windows1250::NameToWire(names[i]);
    // Shown as the folder spells it; bytes that are no UTF-8 as Windows-1250 characters.
    const std::string shown = picserver::windows1250::NameToUtf8(wire);
    if (picserver::utf8::IsValid(names[i])) {
      EXPECT_EQ(shown, names[i]);
    }
    EXPECT_NE(page->body.find("<span class=\"name\">" + HtmlEscape(shown) + "</span>"),
              std::string::npos);
    EXPECT_NE(page->body.find("href=\"" + PictureUrl(wire) + "\""), std::string::npos);
    const auto entry = std::find_if(listed.begin(), listed.end(), [&](const auto& item) {
      return item.at("name").as_string() == shown;
    });
    ASSERT_NE(entry, listed.end());
    EXPECT_EQ(entry->at("picture").as_string(), PictureUrl(wire));
    EXPECT_EQ(entry->at("thumbnail").as_string(), ThumbnailUrl(wire));
    const auto picture = get(PictureUrl(wire));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->status, 200);
    EXPECT_EQ(picture->body, test::quartersJpeg(40 + static_cast<int>(i), 30));
    const auto thumbnail = get(ThumbnailUrl(wire));
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->status, 200);
    EXPECT_EQ(test::decodeJpeg(thumbnail->body).width, 40 + static_cast<int>(i));
  }
}

// Every route takes a picture's address in UTF-8 (what the page links to) and its old one, the
// listed bytes; where the UTF-8 of one name is the listed bytes of another, the UTF-8 reading
// wins, and the old one is asked for when the server has no picture of it.
TEST_F(GalleryTest, AddressesInUtf8AndTheOldOnesLeadToTheirPictures) {
  const std::string czech = "\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD.jpg"; // žluťoučký.jpg
  const std::string lz = "\xC4\xB9\xC4\xBE.jpg";                         // Ĺľ.jpg
  write(czech, test::quartersJpeg(64, 48));
  write(lz, test::quartersJpeg(48, 64));
  start();
  const auto bytesAt = [&](const std::string& encodedName) {
    const auto res = get("/pictures/" + encodedName);
    return res && res->status == 200 ? res->body
                                     : "status " + std::to_string(res ? res->status : 0);
  };
  const std::string czechWire = picserver::windows1250::NameToWire(czech);
  const std::string lzWire = picserver::windows1250::NameToWire(lz); // \xC5\xBE.jpg
  ASSERT_EQ(lzWire, "\xC5\xBE.jpg");
  const auto page = get("/");
  ASSERT_TRUE(page);
  for (const auto& [name, wire, jpeg] : {std::tuple{czech, czechWire, test::quartersJpeg(64, 48)},
                                         std::tuple{lz, lzWire, test::quartersJpeg(48, 64)}}) {
    SCOPED_TRACE(name);
    EXPECT_NE(page->body.find("href=\"/pictures/" + PercentEncode(name) + "\""), std::string::npos);
    EXPECT_EQ(bytesAt(PercentEncode(name)), jpeg) << "the UTF-8 address";
    EXPECT_EQ(bytesAt(PercentEncode(wire)), jpeg) << "the old address";
    for (const char* route : {"/thumbnails/", "/previews/", "/api/pictures/"}) {
      EXPECT_EQ(get(route + PercentEncode(wire))->status, 200) << route;
    }
  }
  // Now "ž.jpg" too, whose UTF-8 address is the old one of "Ĺľ.jpg": it goes to "ž.jpg".
  write("\xC5\xBE.jpg", test::quartersJpeg(32, 32));
  EXPECT_EQ(bytesAt("%C5%BE.jpg"), test::quartersJpeg(32, 32));
  EXPECT_EQ(bytesAt(PercentEncode(lz)), test::quartersJpeg(48, 64));
  EXPECT_EQ(get("/pictures/%C5%BE%C5%BE.jpg")->status, 404);
}

TEST_F(GalleryTest, PicturesCarryTheirTypeLengthAndTag) {
  const std::string jpeg = test::quartersJpeg(64, 48);
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "rest of a png";
  struct Case {
    const char* name;
    std::string bytes;
    const char* type;
  } cases[] = {
      {"photo.jpg", jpeg, "image/jpeg"},
      {"png.jpg", png, "image/png"},
      {"gif.jpg", "GIF89a....", "image/gif"},
      {"webp.jpg", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"text.jpg", "<script>alert(1)</script>", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    write(c.name, c.bytes);
  }
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = get(PictureUrl(c.name));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.bytes);
    EXPECT_EQ(res->header("Content-Type"), c.type);
    EXPECT_EQ(res->header("Content-Length"), std::to_string(c.bytes.size()));
    EXPECT_EQ(res->header("Content-Disposition"), std::string("inline; filename=\"") + c.name +
                                                      "\"; filename*=UTF-8''" +
                                                      PercentEncode(c.name));
    expectPictureHeaders(res);
    const std::string tag = res->header("ETag");
    ASSERT_FALSE(tag.empty());

    const auto head = gallery_->client().head(PictureUrl(c.name));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(head->header("Content-Length"), std::to_string(c.bytes.size()));
    EXPECT_EQ(head->header("ETag"), tag);

    const auto again = get(PictureUrl(c.name), {{"If-None-Match", tag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_TRUE(again->body.empty());
    const auto other = get(PictureUrl(c.name), {{"If-None-Match", "\"p-0-0\""}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
  }
  // A changed picture gets a new tag.
  const std::string before = get(PictureUrl("photo.jpg"))->header("ETag");
  write("photo.jpg", test::quartersJpeg(64, 49));
  EXPECT_NE(get(PictureUrl("photo.jpg"))->header("ETag"), before);
}

// Descriptors of this process open on files of a folder.
std::size_t filesOpenIn(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code gone;
    if (std::filesystem::read_symlink(fd.path(), gone).string().starts_with(folder.string()) &&
        !gone) {
      ++n;
    }
  }
  return n;
}

// A browser that reads nothing for a while has its picture's bytes spooled; read afterwards, they
// are the picture's, whole, a range of it, or streamed in chunks, and the spool file ends with
// the response.
TEST_F(GalleryTest, APictureSpooledForASlowBrowserComesRight) {
  const std::string whole = picserver::test::patternBytes(5 << 20, 3);
  const std::string streamed = picserver::test::patternBytes(9 << 20, 4);
  write("whole.jpg", whole);
  write("streamed.jpg", streamed);
  TempDir spool;
  Options options;
  options.spoolFolder = spool.path();
  start(options);
  struct Case {
    const char* name;
    std::string range;
    std::string expected;
    int status;
  } cases[] = {
      {"whole.jpg", "", whole, 200},
      {"whole.jpg", "bytes=1000-4999999", whole.substr(1000, 4999000), 206},
      {"streamed.jpg", "", streamed, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.range);
    test::ConnectionOptions slow;
    slow.receiveBuffer = 64 * 1024;
    test::Connection connection(gallery_->port(), slow);
    ASSERT_TRUE(connection.send("GET " + PictureUrl(c.name) + " HTTP/1.1\r\nHost: x\r\n" +
                                (c.range.empty() ? "" : "Range: " + c.range + "\r\n") + "\r\n"));
    EXPECT_TRUE(picserver::test::eventually([&] { return filesOpenIn(spool.path()) > 0; }))
        << "nothing spooled";
    const auto res = connection.readResponse();
    ASSERT_TRUE(res) << connection.error();
    EXPECT_EQ(res->status, c.status);
    EXPECT_TRUE(res->body == c.expected) << res->body.size() << " bytes";
    EXPECT_TRUE(picserver::test::eventually([&] { return filesOpenIn(spool.path()) == 0; }))
        << "a spool file outlived its response";
  }
}

TEST_F(GalleryTest, ThumbnailsAndPreviewsAreSmallUprightJpegsOrThePlaceholder) {
  write("big.jpg", test::quartersJpeg(3000, 2250));
  write("turned.jpg", test::withOrientation(test::quartersJpeg(800, 400), 6));
  write("broken.jpg", "\xFF\xD8\xFF\xE0 this is not really a JPEG");
  write("png.jpg", std::string("\x89PNG\r\n\x1A\n", 8) + "rest");
  start();

  // The grid's thumbnail, the same for dense screens, the viewer's preview: each at most its size
  // on the longer side, upright, and a smaller picture keeps its own size.
  struct Scale {
    const char* name;
    std::string (*url)(std::string_view);
    int bigWidth, bigHeight, turnedWidth, turnedHeight;
  } scales[] = {
      {"thumbnail", [](std::string_view n) { return ThumbnailUrl(n); }, 320, 240, 160, 320},
      {"dense", [](std::string_view n) { return ThumbnailUrl(n) + "?size=640"; }, 640, 480, 320,
       640},
      {"preview", [](std::string_view n) { return PreviewUrl(n); }, 2048, 1536, 400, 800},
      {"small preview", [](std::string_view n) { return PreviewUrl(n) + "?size=1280"; }, 1280, 960,
       400, 800},
  };
  std::set<std::string> tags;
  for (const Scale& scale : scales) {
    SCOPED_TRACE(scale.name);
    const auto big = get(scale.url("big.jpg"));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 200);
    EXPECT_EQ(big->header("Content-Type"), "image/jpeg");
    expectPictureHeaders(big);
    const auto decoded = test::decodeJpeg(big->body);
    EXPECT_EQ(decoded.width, scale.bigWidth);
    EXPECT_EQ(decoded.height, scale.bigHeight);
    EXPECT_EQ(test::quarterColours(decoded), "RGBW");

    const auto turned = test::decodeJpeg(get(scale.url("turned.jpg"))->body);
    EXPECT_EQ(turned.width, scale.turnedWidth);
    EXPECT_EQ(turned.height, scale.turnedHeight);
    EXPECT_EQ(test::quarterColours(turned), "BRWG");

    // (broken.jpg's first segment claims 8306 bytes more than the file holds.)
    for (const auto& [name, reason] : {std::pair{"broken.jpg", "the file is cut short"},
                                       std::pair{"png.jpg", "not a JPEG picture"}}) {
      SCOPED_TRACE(name);
      const auto res = get(scale.url(name));
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->header("Content-Type"), "image/svg+xml");
      EXPECT_EQ(res->body, RefusedImage(reason).str());
    }

    // Validators: the same content asks for no new transfer; each scale has tags of its own.
    const std::string tag = big->header("ETag");
    EXPECT_TRUE(tags.insert(tag).second) << tag;
    const auto again = get(scale.url("big.jpg"), {{"If-None-Match", tag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_EQ(again->header("ETag"), tag);
  }
  EXPECT_EQ(get(ThumbnailUrl("big.jpg") + "?size=5000")->status, 404);
  EXPECT_EQ(get(PreviewUrl("big.jpg") + "?size=640")->status, 404);
}

// A picture the gallery refuses to decode shows why, in its image and its details.
TEST_F(GalleryTest, RefusedPicturesSayWhyInTheirImageAndDetails) {
  write("scans.jpg", test::scansJpeg(64, 64, 505));
  write("huge.jpg", test::claiming(test::quartersJpeg(16, 16), 20000, 16000));
  write("good.jpg", test::quartersJpeg(640, 480));
  start();
  struct Case {
    const char* name;
    const char* reason;
    int width; // in the details
  } cases[] = {
      {"scans.jpg", "more than 100 scans", 64},
      {"huge.jpg", "more than 268 megapixels", 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& url : {ThumbnailUrl(c.name), PreviewUrl(c.name)}) {
      const auto res = get(url);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->header("Content-Type"), "image/svg+xml");
      EXPECT_EQ(res->body, RefusedImage(c.reason).str());
      const std::string caching = res->header("Cache-Control");
      EXPECT_TRUE(caching == "max-age=60" || caching == "max-age=59") << caching;
    }
    const auto details = get(DetailsUrl(c.name));
    ASSERT_TRUE(details);
    ASSERT_EQ(details->status, 200);
    const boost::json::object json = boost::json::parse(details->body).as_object();
    EXPECT_EQ(json.at("problem").as_string(), c.reason);
    EXPECT_EQ(json.at("width").as_int64(), c.width);
  }
  const auto details = get(DetailsUrl("good.jpg"));
  ASSERT_TRUE(details);
  EXPECT_FALSE(boost::json::parse(details->body).as_object().contains("problem"));
}

// A picture that is not whole (cut short, no JPEG, empty) shows the placeholder with its reason in
// the grid's and the viewer's images, and its details say the same whether or not its image was
// made first; a large one is read to its end for that, a piece at a time.
TEST_F(GalleryTest, DamagedPicturesSayWhyInTheirImagesAndDetails) {
  const std::string good = test::quartersJpeg(640, 480);
  const std::string large = test::noiseJpeg(1200, 900, 7); // more than the details' first bytes
  ASSERT_GT(large.size(), 300u * 1024);
  const struct {
    const char* name;
    std::string bytes;
    const char* reason; // empty: shown
  } cases[] = {
      {"cut.jpg", good.substr(0, good.size() / 2), "the file is cut short"},
      {"no-end.jpg", good.substr(0, good.size() - 2), "the file is cut short"},
      {"large-cut.jpg", large.substr(0, large.size() - 1000), "the file is cut short"},
      {"png.jpg", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(400, 'p'),
       "not a JPEG picture"},
      {"text.jpg", "just some text", "not a JPEG picture"},
      {"empty.jpg", "", "an empty file"},
      {"good.jpg", good, ""},
      {"trailer.jpg", good + "a trailer some cameras write", ""},
      {"large.jpg", large, ""},
  };
  for (const auto& c : cases) {
    write(c.name, c.bytes);
  }
  start(); // the details' second reading takes the reason the decode gave
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto problem = [&] {
      const auto details = get(DetailsUrl(c.name));
      EXPECT_EQ(details->status, 200);
      const boost::json::object json = boost::json::parse(details->body).as_object();
      EXPECT_EQ(json.at("bytes").as_int64(), static_cast<std::int64_t>(c.bytes.size()));
      return json.contains("problem") ? std::string(json.at("problem").as_string()) : "";
    };
    EXPECT_EQ(problem(), c.reason) << "before its image was made";
    for (const std::string& url : {ThumbnailUrl(c.name), ThumbnailUrl(c.name) + "?size=640",
                                   PreviewUrl(c.name), PreviewUrl(c.name) + "?size=1280"}) {
      SCOPED_TRACE(url);
      const auto image = get(url);
      ASSERT_TRUE(image);
      EXPECT_EQ(image->status, 200);
      if (*c.reason == '\0') {
        EXPECT_EQ(image->header("Content-Type"), "image/jpeg");
      } else {
        EXPECT_EQ(image->header("Content-Type"), "image/svg+xml");
        EXPECT_EQ(image->body, RefusedImage(c.reason).str());
      }
    }
    EXPECT_EQ(problem(), c.reason) << "after its image was made";
  }
}

// The ZIP of a filter holds the pictures whose names hold every word of it, is named after it,
// and tells the page that asked by a cookie that it has begun; a filter that leaves nothing gets
// no ZIP.
TEST_F(GalleryTest, TheZipOfAFilterIsNamedAfterItAndAFilterOfNothingGetsNone) {
  for (const char* name : {"beach 2024 evening.jpg", "beach 2023.jpg", "evening sky.jpg"}) {
    write(name, test::quartersJpeg(32, 24));
  }
  start();
  const auto entries = [](const std::string& zip) {
    // The local file headers' names, in order.
    std::vector<std::string> names;
    for (std::size_t at = zip.find("PK\x03\x04"); at != std::string::npos;
         at = zip.find("PK\x03\x04", at + 4)) {
      const auto byte = [&](std::size_t i) {
        return std::size_t{static_cast<unsigned char>(zip[at + i])};
      };
      const std::size_t length = byte(26) | byte(27) << 8;
      names.push_back(zip.substr(at + 30, length));
    }
    return names;
  };
  const auto zip = get("/download.zip?filter=evening%20beach&token=abc123");
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->status, 200);
  EXPECT_EQ(zip->header("Content-Disposition"),
            "attachment; filename=\"pictures-evening-beach.zip\"; "
            "filename*=UTF-8''pictures-evening-beach.zip");
  EXPECT_EQ(zip->header("Set-Cookie"),
            "picgallery-zip=begun-abc123; Path=/; Max-Age=60; SameSite=Strict");
  EXPECT_EQ(entries(zip->body), std::vector<std::string>{"beach 2024 evening.jpg"});
  const auto all = get("/download.zip");
  EXPECT_EQ(all->header("Content-Disposition"),
            "attachment; filename=\"pictures.zip\"; filename*=UTF-8''pictures.zip");
  EXPECT_EQ(all->header("Set-Cookie"), "");
  EXPECT_EQ(entries(all->body).size(), 3u);
  const auto nothing = get("/download.zip?filter=beach%20morning&token=t1");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->status, 404);
  EXPECT_EQ(nothing->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(nothing->body.find("every word of &quot;beach morning&quot;"), std::string::npos)
      << nothing->body;
  EXPECT_EQ(nothing->header("Set-Cookie"),
            "picgallery-zip=none-t1; Path=/; Max-Age=60; SameSite=Strict");
  // A token of anything but letters and digits sets no cookie.
  for (const char* token : {"a%3Bb", "a%20b", "0123456789012345678901234567890123"}) {
    EXPECT_EQ(get(std::string("/download.zip?filter=sky&token=") + token)->header("Set-Cookie"), "")
        << token;
  }
}

// The image of a picture that failed is kept no longer than its check is trusted: checked at
// every request, a picture that was broken a moment ago shows as soon as it is whole.
TEST_F(GalleryTest, AFailedPicturesImageIsKeptNoLongerThanItsCheck) {
  const std::string jpeg = test::quartersJpeg(640, 480);
  write("a.jpg", jpeg.substr(0, 300)); // copied in part
  Options options;
  options.thumbnailTrust = std::chrono::seconds(0);
  RunningGallery& g = start(options);
  const auto broken = get(ThumbnailUrl("a.jpg"));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(broken->header("Cache-Control"), "max-age=0");
  EXPECT_EQ(g.gallery().CachedCount(), 0u);
  write("a.jpg", jpeg);
  const auto whole = get(ThumbnailUrl("a.jpg"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->header("Content-Type"), "image/jpeg");
  EXPECT_EQ(test::quarterColours(test::decodeJpeg(whole->body)), "RGBW");
}

TEST_F(GalleryTest, OneThumbnailPerPictureContent) {
  const std::string jpeg = test::quartersJpeg(640, 480);
  write("one.jpg", jpeg);
  write("same.jpg", jpeg);
  write("other.jpg", test::quartersJpeg(480, 640));
  RunningGallery& g = start();
  for (const char* name : {"one.jpg", "same.jpg", "one.jpg", "other.jpg"}) {
    ASSERT_EQ(get(ThumbnailUrl(name))->status, 200);
  }
  EXPECT_EQ(g.gallery().CachedCount(), 2u);
  EXPECT_EQ(get(ThumbnailUrl("one.jpg"))->header("ETag"),
            get(ThumbnailUrl("same.jpg"))->header("ETag"));
}

TEST_F(GalleryTest, ACheckedThumbnailIsTrustedForAWhile) {
  write("a.jpg", test::quartersJpeg(640, 480));
  start(); // trusts a checked thumbnail for a minute
  const auto first = get(ThumbnailUrl("a.jpg"));
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(first->header("Cache-Control"), "max-age=60");

  // Changed, or even with the picture server gone: the same thumbnail within the minute.
  write("a.jpg", test::quartersJpeg(480, 640));
  const auto again = get(ThumbnailUrl("a.jpg"));
  EXPECT_EQ(again->header("ETag"), first->header("ETag"));
  served_.reset();
  const auto serverGone = get(ThumbnailUrl("a.jpg"));
  ASSERT_EQ(serverGone->status, 200);
  EXPECT_EQ(serverGone->body, first->body);
  const std::string caching = serverGone->header("Cache-Control");
  EXPECT_TRUE(caching == "max-age=60" || caching == "max-age=59") << caching;
  EXPECT_EQ(get(PictureUrl("a.jpg"))->status, 502); // pictures are always fetched
}

TEST_F(GalleryTest, AChangedPictureGetsItsNewThumbnailOnceTheTrustIsOver) {
  write("a.jpg", test::quartersJpeg(640, 480));
  Options options;
  options.thumbnailTrust = std::chrono::seconds(0); // check at every request
  start(options);
  const auto before = get(ThumbnailUrl("a.jpg"));
  EXPECT_EQ(before->header("Cache-Control"), "max-age=0");
  write("a.jpg", test::quartersJpeg(480, 640));
  const auto after = get(ThumbnailUrl("a.jpg"));
  EXPECT_NE(after->header("ETag"), before->header("ETag"));
  EXPECT_EQ(test::decodeJpeg(after->body).width, 240);
  // The old one, asked for with its tag, is not confirmed.
  EXPECT_EQ(get(ThumbnailUrl("a.jpg"), {{"If-None-Match", before->header("ETag")}})->status, 200);
}

TEST_F(GalleryTest, ThumbnailCacheStaysWithinItsBound) {
  for (int i = 0; i < 12; ++i) {
    write("p" + std::to_string(i) + ".jpg", test::quartersJpeg(400 + i, 300));
  }
  // About the same for every picture: the thumbnail and its key.
  const std::size_t oneThumbnail = MakeThumbnail(test::quartersJpeg(400, 300))->jpeg.size() + 40;
  Options options;
  options.cacheBytes = oneThumbnail * 3 + oneThumbnail / 2;
  RunningGallery& g = start(options);
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(get(ThumbnailUrl("p" + std::to_string(i) + ".jpg"))->status, 200);
    EXPECT_LE(g.gallery().CachedBytes(), options.cacheBytes);
  }
  EXPECT_GE(g.gallery().CachedCount(), 2u);
  EXPECT_LE(g.gallery().CachedCount(), 3u);
}

TEST_F(GalleryTest, PreviewsAreKeptWithinHalfTheMemoryBudget) {
  // Previews of noise are about as large as previews get (some 1 MB each at 1280 px).
  for (unsigned i = 0; i < 12; ++i) {
    write("n" + std::to_string(i) + ".jpg", test::noiseJpeg(1280, 960, i));
  }
  Options options;
  options.memoryBytes = 16u * 1024 * 1024;
  RunningGallery& g = start(options);
  std::size_t served = 0;
  for (unsigned i = 0; i < 12; ++i) {
    const auto res = get(PreviewUrl("n" + std::to_string(i) + ".jpg"));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->header("Content-Type"), "image/jpeg");
    served += res->body.size();
    EXPECT_LE(g.gallery().CachedPreviewBytes(), options.memoryBytes / 2);
  }
  ASSERT_GT(served, options.memoryBytes / 2); // more than the cache may hold
  EXPECT_LT(g.gallery().CachedPreviewCount(), 12u);
  EXPECT_GE(g.gallery().CachedPreviewCount(), 2u);
  EXPECT_EQ(g.gallery().CachedCount(), 0u); // the thumbnails' cache is not theirs
}

TEST_F(GalleryTest, ManyLargePicturesAtOnceFromOneBrowserAllGetTheirThumbnails) {
  // Eight pictures of some 1.5 MB, asked for at once from one address whose share of the budget
  // (4 MiB) holds two of them: each is read in its turn, none waits for the others in vain.
  std::vector<std::string> names;
  for (unsigned i = 0; i < 8; ++i) {
    names.push_back("big" + std::to_string(i) + ".jpg");
    write(names.back(), test::noiseJpeg(1024, 1024, i, 95));
  }
  Options options;
  options.memoryBytes = 16u * 1024 * 1024;
  RunningGallery& g = start(options);
  std::vector<std::optional<Response>> got(names.size());
  std::vector<std::thread> browsers;
  for (std::size_t i = 0; i < names.size(); ++i) {
    browsers.emplace_back([&, i] { got[i] = g.client().get(ThumbnailUrl(names[i])); });
  }
  for (auto& b : browsers) {
    b.join();
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(got[i]);
    EXPECT_EQ(got[i]->status, 200);
    EXPECT_EQ(got[i]->header("Content-Type"), "image/jpeg");
  }
}

TEST_F(GalleryTest, ErrorsAnswerWithTheirStatusInTheGalleryLook) {
  write("here.jpg", "x");
  start();
  struct Case {
    const char* method;
    std::string path;
    int status;
    const char* says;
  } cases[] = {
      {"GET", PictureUrl("missing.jpg"), 404, "has no picture &quot;missing.jpg&quot;"},
      {"GET", PictureUrl(std::string(101, 'a')), 404, "cannot be asked"},
      {"GET", PictureUrl("a\r\nLST"), 404, "cannot be asked"},
      {"GET", "/nothing/here", 404, "no page at that address"},
      {"GET", "/pictures/", 404, "no page at that address"},
      {"POST", "/", 405, "GET and HEAD"},
      {"PUT", PictureUrl("here.jpg"), 405, "GET and HEAD"},
      {"DELETE", PictureUrl("here.jpg"), 405, "GET and HEAD"},
      {"GET", "/" + std::string(9000, 'a'), 414, "longer than the gallery takes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path.substr(0, 40));
    auto client = gallery_->client();
    const auto res = client.request(c.method, c.path);
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->body.find("/static/gallery.css"), std::string::npos);
    EXPECT_NE(res->body.find(c.says), std::string::npos) << res->body;
    expectSafetyHeaders(res);
    if (c.status == 405) {
      EXPECT_EQ(res->header("Allow"), "GET, HEAD");
    }
  }
  // The thumbnail of a missing picture is the image that says so, and no failed load.
  const auto thumbnail = get(ThumbnailUrl("missing.jpg"));
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(thumbnail->status, 200);
  EXPECT_EQ(thumbnail->header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(thumbnail->body, get("/static/unavailable.svg")->body);
  expectSafetyHeaders(thumbnail);
}

TEST_F(GalleryTest, MalformedOrOverlongRequestIsRefused) {
  start();
  struct Case {
    std::string request;
    int status;
    const char* says; // nullptr: any text
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400, "The request was malformed."},
      {"GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", 400, "The request was malformed."},
      {"GET / HTTP/9.9\r\n\r\n", 400, nullptr},
      {"GET / HTTP/1.1\r\nX-Long: " + std::string(17000, 'a') + "\r\n\r\n", 431, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    test::Connection raw(gallery_->port());
    ASSERT_TRUE(raw.send(c.request)) << raw.error();
    const auto reply = raw.readResponse();
    ASSERT_TRUE(reply) << raw.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("Content-Type"), "text/html; charset=utf-8");
    if (c.says != nullptr) {
      EXPECT_NE(reply->body.find(c.says), std::string::npos) << reply->body;
    }
  }
}

TEST_F(GalleryTest, AccessLogHasOneLinePerRequest) {
  write("a.jpg", test::quartersJpeg(8, 8));
  RunningGallery& g = start();
  get("/");
  get(PictureUrl("a.jpg"));
  get(PictureUrl("gone\x01.jpg"));
  // A line is written once its answer has gone out.
  ASSERT_TRUE(picserver::test::eventually([&g] { return g.log().size() >= 3; }));
  const auto log = g.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].find(" 127.0.0.1 \"GET / HTTP/1.1\" 200 "), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("\"GET /pictures/a.jpg HTTP/1.1\" 200 "), std::string::npos) << log[1];
  EXPECT_NE(log[2].find("\"GET /pictures/gone%01.jpg HTTP/1.1\" 404 "), std::string::npos)
      << log[2];
}

TEST_F(GalleryTest, OneConnectionCarriesRequestAfterRequest) {
  const std::string jpeg = test::quartersJpeg(64, 48);
  write("a.jpg", jpeg);
  start();
  // A browser's kept-alive connection, through answers of every kind.
  Client browser = gallery_->client();
  auto status = [&browser](std::string_view method, const std::string& target,
                           const Headers& headers = {}) {
    const auto res = browser.request(method, target, headers);
    return res ? res->status : 0;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(status("GET", "/"), 200);
    EXPECT_EQ(status("HEAD", PictureUrl("a.jpg")), 200);
    const auto picture = browser.get(PictureUrl("a.jpg"));
    ASSERT_TRUE(picture) << browser.error();
    EXPECT_EQ(picture->body, jpeg);
    EXPECT_EQ(status("GET", PictureUrl("a.jpg"), {{"If-None-Match", picture->header("ETag")}}),
              304);
    EXPECT_EQ(status("GET", PictureUrl("missing.jpg")), 404);
    EXPECT_EQ(status("GET", ThumbnailUrl("a.jpg")), 200);
    EXPECT_EQ(status("GET", "/nothing/here"), 404);
  }
  EXPECT_EQ(browser.connections(), 1u);
}

// A picture server of its own making: every connection gets a thread that reads the request
// line and then runs the given answer (with the line, without its end); the connection closes
// when the answer returns.
class FakeServer {
public:
  using Answer = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  using LineAnswer =
      std::function<void(int fd, const std::string& line, const std::atomic<bool>& stopping)>;
  explicit FakeServer(Answer answer)
      : FakeServer([answer = std::move(answer)](int fd, const std::string&,
                                                const std::atomic<bool>& stopping) {
          answer(fd, stopping);
        }) {}
  explicit FakeServer(LineAnswer answer) : answer_(std::move(answer)) {
    listener_ = std::thread([this] {
      while (!stopping_) {
        if (listening_.socket().waitReadable(20) != 1) {
          continue;
        }
        picserver::Socket connection = listening_.accept();
        if (connection.valid()) {
          connections_.emplace_back([this, c = std::move(connection)]() mutable {
            const std::string line = readLine(c.fd());
            answer_(c.fd(), line, stopping_);
          });
        }
      }
    });
  }
  ~FakeServer() {
    stopping_ = true;
    listener_.join();
    for (auto& t : connections_) {
      t.join();
    }
  }
  std::uint16_t port() const { return listening_.port(); }

private:
  static std::string readLine(int fd) {
    std::string line;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
      line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    return line;
  }
  LineAnswer answer_;
  picserver::test::Listener listening_{picserver::test::Listener::Options{.backlog = 64}};
  std::atomic<bool> stopping_{false};
  std::thread listener_;
  std::vector<std::thread> connections_; // only the listener thread touches it until the end
};

// Sends bytes and then nothing more, holding the connection open until the server ends.
FakeServer::Answer stallAfter(std::string bytes) {
  return [bytes](int fd, const std::atomic<bool>& stopping) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    while (!stopping) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
}

TEST(GalleryServerFailures, RefusedUnreachableSilentOrStalling) {
  // A port that nothing listens on: take one and give it back.
  std::uint16_t closedPort = 0;
  {
    FakeServer taken(stallAfter(""));
    closedPort = taken.port();
  }
  FakeServer silent(stallAfter(""));
  FakeServer stalling(stallAfter(std::string("\xFF\xD8\xFF\xE0", 4) + std::string(5000, 'x')));
  const auto timeout = std::chrono::milliseconds(300);
  struct Case {
    std::uint16_t port;
    std::string path;
    int status;
    const char* says;
  } cases[] = {
      {closedPort, "/", 502, "connection refused"},
      {closedPort, PictureUrl("a.jpg"), 502, "connection refused"},
      {closedPort, "/api/pictures", 502, "connection refused"},
      {silent.port(), "/", 504, "gave no answer"},
      {silent.port(), PictureUrl("a.jpg"), 504, "gave no answer"},
      {stalling.port(), PictureUrl("a.jpg"), 504, "stopped sending"},
      // A picture that fails alone shows the image that says why in the grid.
      {silent.port(), ThumbnailUrl("a.jpg"), 200, "no answer"},
      {stalling.port(), ThumbnailUrl("a.jpg"), 200, "stopped sending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " from port " + std::to_string(c.port));
    RunningGallery g(toServer(c.port, timeout));
    const auto res = g.client().get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_NE(res->body.find(c.says), std::string::npos) << res->body;
    if (c.status == 200) {
      EXPECT_EQ(res->header("Content-Type"), "image/svg+xml");
    } else {
      EXPECT_NE(res->body.find("127.0.0.1:" + std::to_string(c.port)), std::string::npos);
    }
    expectSafetyHeaders(res);
  }
}

TEST(GalleryServerFailures, APictureThatStopsMidwayEndsIncomplete) {
  // More than a picture read whole: the gallery sends it as it arrives; then the server stalls.
  const std::string begun = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(9 << 20, 'x');
  FakeServer stalling(stallAfter(begun));
  RunningGallery g(toServer(stalling.port(), std::chrono::milliseconds(300)));
  test::Connection c(g.port());
  ASSERT_TRUE(c.send("GET " + PictureUrl("big.jpg") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto rest = c.readToEnd(std::chrono::seconds(20));
  // The response began as a picture and ended with the connection, without its last chunk: a
  // browser sees it incomplete, never as a shorter picture.
  EXPECT_EQ(rest.ending, test::Ending::Closed);
  const auto res = test::ParseBeginning(rest.bytes);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, begun);
  const std::string_view lastChunk = "\r\n0\r\n\r\n";
  EXPECT_FALSE(rest.bytes.size() >= lastChunk.size() &&
               std::string_view(rest.bytes).substr(rest.bytes.size() - lastChunk.size()) ==
                   lastChunk);
}

// A picture server whose reply to PIC never ends, its bytes coming as fast as they are taken:
// each route that reads a picture stops at the largest picture the gallery accepts (the picture
// cut, the archive unfinished, the details a failure), and the name then fails at once.
TEST(GalleryServerFailures, AnEndlessPictureIsCutAtTheLargestPicture) {
  constexpr std::size_t kLargest = 16 << 20;
  const std::string start =
      std::string("\xFF\xD8\xFF\xE0", 4) + picserver::test::patternBytes(60000);
  FakeServer endless([&start](int fd, const std::string& line, const std::atomic<bool>& stopping) {
    if (line == "LST") {
      ::send(fd, "endless.jpg\r\n", 13, MSG_NOSIGNAL);
      return;
    }
    const std::string more = picserver::test::patternBytes(64 * 1024, 3);
    bool sent = ::send(fd, start.data(), start.size(), MSG_NOSIGNAL) > 0;
    while (sent && !stopping) {
      sent = ::send(fd, more.data(), more.size(), MSG_NOSIGNAL) > 0;
    }
  });
  const std::string_view lastChunk = "\r\n0\r\n\r\n";
  struct Case {
    std::string target;
    bool cut;         // the answer ends without its end, else it is whole
    int status;       // the answer's status
    const char* says; // in the body of one that is whole
  } cases[] = {
      {PictureUrl("endless.jpg"), true, 200, ""},
      {"/download.zip", true, 200, ""},
      {DetailsUrl("endless.jpg"), false, 502, "longer than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Options options = toServer(endless.port(), std::chrono::seconds(5));
    options.largestPicture = kLargest;
    RunningGallery g(options);
    test::ConnectionOptions patient;
    patient.timeout = std::chrono::seconds(30);
    test::Connection connection(g.port(), patient);
    ASSERT_TRUE(connection.send("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    if (!c.cut) {
      const auto res = connection.readResponse();
      ASSERT_TRUE(res) << connection.error();
      EXPECT_EQ(res->status, c.status);
      EXPECT_NE(res->body.find(c.says), std::string::npos) << res->body;
    } else {
      // Read as it comes, up to well past the bound: its beginning, its last bytes and its size.
      std::string begun;
      std::string last;
      std::size_t size = 0;
      for (;;) {
        const std::string got = connection.readUpTo(1 << 20, std::chrono::seconds(10));
        if (got.empty() || size > 4 * kLargest) {
          break;
        }
        size += got.size();
        if (begun.size() < 4096) {
          begun += got.substr(0, 4096);
        }
        last += got;
        last.erase(0, last.size() - std::min<std::size_t>(16, last.size()));
      }
      EXPECT_LE(size, kLargest + (1 << 20)) << "the answer went on past the bound";
      EXPECT_GE(size, kLargest / 2);
      EXPECT_NE(connection.readToEnd(std::chrono::milliseconds(0)).ending, test::Ending::TimedOut)
          << "the connection stayed open";
      EXPECT_FALSE(last.ends_with(lastChunk)) << "the answer ended as though whole";
      const auto res = test::ParseBeginning(begun);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
    }
    // Asked again, the name answers its failure at once.
    const auto again = g.client().get(PictureUrl("endless.jpg"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 502);
    EXPECT_NE(again->body.find("longer than"), std::string::npos) << again->body;
  }
}

// A listing that breaks the rules picclient applies (cut short before its final CR LF, as a host
// behind a balancer that dies midway leaves it; or no byte at all) is a failure with picclient's
// words, for every route that shows the listing: never a shorter gallery.
TEST(GalleryServerFailures, AListingCutShortIsAFailureNeverAShorterGallery) {
  for (const std::string cut : {"a.jpg,b.jpg,c.j", "a.jpg,b.jpg\r", ""}) {
    FakeServer server([&cut](int fd, const std::string&, const std::atomic<bool>&) {
      ::send(fd, cut.data(), cut.size(), MSG_NOSIGNAL);
    });
    const std::string says =
        picserver::client::failure::ListCutShort({.host = "127.0.0.1", .port = server.port()})
            .what();
    RunningGallery g(toServer(server.port()));
    for (const char* path : {"/", "/api/pictures", "/download.zip"}) {
      SCOPED_TRACE(std::string(path) + " for a listing of " + std::to_string(cut.size()) +
                   " bytes");
      const auto res = g.client().get(path);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 502);
      EXPECT_EQ(res->header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(res->body.find(says), std::string::npos) << res->body;
      EXPECT_EQ(res->body.find("c.j\""), std::string::npos);
    }
  }
}

// A listing cut short never replaces the whole one the gallery holds: once the whole one's trust
// has passed, the cut one's request fails, and while the next request asks anew the others are
// answered from the whole one.
TEST(GalleryServerFailures, AListingCutShortNeverReplacesAWholeOne) {
  const std::string whole = "a.jpg,b.jpg,c.jpg\r\n";
  const std::string cut = "a.jpg,b.jpg,c.j";
  std::atomic<int> listings{0};
  std::atomic<bool> answerThird{false};
  FakeServer server([&](int fd, const std::string& line, const std::atomic<bool>& stopping) {
    if (line != "LST") {
      return;
    }
    const int n = ++listings;
    if (n == 2) {
      ::send(fd, cut.data(), cut.size(), MSG_NOSIGNAL);
      return;
    }
    // The third waits until the test lets it answer.
    while (n == 3 && !answerThird && !stopping) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::send(fd, whole.data(), whole.size(), MSG_NOSIGNAL);
  });
  RunningGallery g(toServer(server.port(), std::chrono::seconds(30)));
  const auto names = [](const Result& res) {
    std::vector<std::string> listed;
    const boost::json::value json = boost::json::parse(res->body);
    for (const auto& picture : json.at("pictures").as_array()) {
      listed.emplace_back(picture.at("name").as_string());
    }
    return listed;
  };
  const std::vector<std::string> wholeNames{"a.jpg", "b.jpg", "c.jpg"};
  const auto first = g.client().get("/api/pictures");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(names(first), wholeNames);
  // Within the whole one's trust the listing is not asked for again; once it has passed, the cut
  // one fails.
  Result failed;
  ASSERT_TRUE(picserver::test::eventually(
      [&] {
        failed = g.client().get("/api/pictures");
        if (failed && failed->status == 200) {
          EXPECT_EQ(names(failed), wholeNames);
        }
        return !failed || failed->status != 200;
      },
      std::chrono::seconds(30)));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 502);
  EXPECT_EQ(listings, 2);
  // The next request asks anew, and waits for the answer; the one after it gets what the cache
  // holds: the whole listing.
  Result third;
  std::thread asking([&] { third = g.client().get("/api/pictures"); });
  const bool asked = picserver::test::eventually([&] { return listings == 3; });
  Result meanwhile;
  if (asked) {
    meanwhile = g.client().get("/api/pictures");
  }
  answerThird = true;
  asking.join();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(meanwhile);
  EXPECT_EQ(meanwhile->status, 200);
  EXPECT_EQ(names(meanwhile), wholeNames);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(names(third), wholeNames);
}

// A folder of 100 000 pictures, listed by a picture server of the test's own in no order: the
// page's first response is small and holds the first cards, the list's pages give every name
// once, in order, and so does the whole list; the listing is made away from the event loops (the
// gallery's own files are answered on every connection meanwhile), and its memory stays within
// the bound the gallery states.
TEST(GalleryLoad, AHundredThousandNamesComeAPageAtATime) {
  constexpr std::size_t kNames = 100'000;
  const auto nameOf = [](std::size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "photo_%06zu.jpg", i + 1);
    return std::string(text);
  };
  std::vector<std::size_t> order(kNames);
  for (std::size_t i = 0; i < kNames; ++i) {
    order[i] = (i * 7919) % kNames; // every name once, in another order than the names'
  }
  std::string listing;
  for (const std::size_t i : order) {
    listing += (listing.empty() ? "" : ",") + nameOf(i);
  }
  listing += "\r\n";
  const std::string jpeg = test::quartersJpeg(32, 24);
  FakeServer server([&](int fd, const std::string& line, const std::atomic<bool>&) {
    const std::string& reply = line == "LST" ? listing : jpeg;
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  });
  const auto heapInUse = [] {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  RunningGallery g(toServer(server.port(), std::chrono::seconds(20)));
  // Connections that have been answered once, and so are each on an event loop of their own.
  std::vector<test::Connection> connections;
  for (int i = 0; i < 32; ++i) {
    connections.emplace_back(g.port());
    ASSERT_EQ(connections.back().get("/favicon.ico")->status, 200);
  }
  const std::size_t heapBefore = heapInUse();

  // While the first page waits for its listing to be made, every connection gets the icon.
  std::atomic<bool> pageCame{false};
  Result page;
  const auto asked = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration pageTook{};
  std::thread asking([&] {
    page = g.client().get("/");
    pageTook = std::chrono::steady_clock::now() - asked;
    pageCame = true;
  });
  bool answeredMeanwhile = true;
  std::chrono::steady_clock::duration slowest{};
  for (test::Connection& c : connections) {
    const auto sent = std::chrono::steady_clock::now();
    const auto icon = c.get("/favicon.ico");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
    answeredMeanwhile = answeredMeanwhile && icon && icon->status == 200;
  }
  const bool beforeThePage = !pageCame;
  asking.join();
  std::printf(
      "the icon on 32 connections while the listing was made: the slowest %.1f ms, "
      "all %.1f ms; the page %.1f ms\n",
      std::chrono::duration<double, std::milli>(slowest).count(),
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count(),
      std::chrono::duration<double, std::milli>(pageTook).count());
  EXPECT_TRUE(answeredMeanwhile);
  EXPECT_TRUE(beforeThePage) << "the page came before the icon was answered on every connection";

  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_LE(page->body.size(), kFirstCardBytes + 16 * 1024);
  EXPECT_NE(page->body.find("100000 pictures"), std::string::npos);
  EXPECT_NE(page->body.find("data-total=\"100000\""), std::string::npos);
  std::size_t cards = 0;
  for (std::size_t at = page->body.find("<li class=\"item\">"); at != std::string::npos;
       at = page->body.find("<li class=\"item\">", at + 1)) {
    ++cards;
  }
  EXPECT_EQ(cards, kFirstCards);
  for (std::size_t i = 0; i < kFirstCards; ++i) {
    ASSERT_NE(page->body.find("<span class=\"name\">" + nameOf(i) + "</span>"), std::string::npos)
        << nameOf(i);
  }
  EXPECT_EQ(page->body.find(nameOf(kFirstCards)), std::string::npos);
  EXPECT_NE(page->body.find("href=\"/?from=120\""), std::string::npos);
  const std::size_t heapHolding = heapInUse();
  std::printf("the heap held %.1f MiB more with the listing of 100 000 names\n",
              static_cast<double>(heapHolding - heapBefore) / (1 << 20));
  // 100 000 names of 16 bytes: some 10 MB by the gallery's own count; growth is bounded at all.
  EXPECT_LT(heapHolding - heapBefore, std::size_t{64} << 20);

  // The pages the script asks for as the visitor scrolls, to the end: every name once, in order,
  // all of the same listing.
  auto client = g.client();
  std::string listingId;
  std::size_t next = 0;
  for (std::size_t from = 0; from < kNames;) {
    const auto res = client.get("/api/pictures?from=" + std::to_string(from) + "&count=5000");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const boost::json::object json = boost::json::parse(res->body).as_object();
    EXPECT_EQ(json.at("total").as_int64(), static_cast<std::int64_t>(kNames));
    EXPECT_EQ(json.at("from").as_int64(), static_cast<std::int64_t>(from));
    const std::string id(json.at("listing").as_string());
    EXPECT_TRUE(listingId.empty() || id == listingId);
    listingId = id;
    const boost::json::array& pictures = json.at("pictures").as_array();
    ASSERT_FALSE(pictures.empty());
    for (const auto& picture : pictures) {
      ASSERT_EQ(picture.at("name").as_string(), nameOf(next)) << "at " << next;
      ++next;
    }
    from += pictures.size();
  }
  EXPECT_EQ(next, kNames);
  EXPECT_NE(page->body.find("data-listing=\"" + listingId + "\""), std::string::npos);
  // The whole list at once, as scripts of others ask for it.
  const auto whole = client.get("/api/pictures");
  ASSERT_TRUE(whole);
  const boost::json::array all = boost::json::parse(whole->body).at("pictures").as_array();
  ASSERT_EQ(all.size(), kNames);
  EXPECT_EQ(all.back().at("name").as_string(), nameOf(kNames - 1));
  // The grid's next cards without script, and past the end.
  const auto later = client.get("/?from=99990");
  ASSERT_TRUE(later);
  EXPECT_NE(later->body.find(nameOf(99'999)), std::string::npos);
  EXPECT_EQ(later->body.find(nameOf(99'989)), std::string::npos);
  EXPECT_EQ(later->body.find("href=\"/?from="), std::string::npos);
}

// Asks the gallery for its dates until they are all read (within a generous deadline): each
// name's, as the gallery gives it (null: none).
std::map<std::string, std::string> datesOf(RunningGallery& g) {
  std::map<std::string, std::string> dates;
  auto client = g.client();
  bool complete = false;
  picserver::test::eventually(
      [&] {
        const auto res = client.get("/api/dates");
        if (!res || res->status != 200) {
          return false;
        }
        const boost::json::object json = boost::json::parse(res->body).as_object();
        dates.clear();
        for (const auto& [address, taken] : json.at("dates").as_object()) {
          dates[std::string(address)] = taken.is_null() ? "null" : std::string(taken.as_string());
        }
        complete = json.at("complete").as_bool();
        return complete;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(complete) << "the dates were not all read";
  return dates;
}

// The dates of a folder of big pictures come from each picture's first bytes: the picture
// server sends a small part of the folder while they are read (counted as it sends), and each
// date is its EXIF's, else its name's.
TEST(GalleryDates, AreReadFromThePicturesBeginningsOnly) {
  constexpr std::size_t kPictures = 12;
  constexpr std::size_t kTrailer = 8 << 20; // what makes each a big picture
  const std::string small = test::quartersJpeg(64, 48);
  std::map<std::string, std::string> pictures; // name: bytes
  std::map<std::string, std::string> expected; // address: date
  for (std::size_t i = 0; i < kPictures; ++i) {
    const std::string day = std::to_string(10 + i);
    const std::string name = "p" + std::to_string(i) + ".jpg";
    pictures[name] =
        test::withDateTaken(small, "2021:07:" + day + " 18:30:05") + std::string(kTrailer, 'x');
    expected[name] = "2021-07-" + day + " 18:30:05";
  }
  pictures["IMG_20200102_030405.jpg"] = small + std::string(kTrailer, 'x'); // no EXIF date
  expected["IMG_20200102_030405.jpg"] = "2020-01-02 03:04:05";
  pictures["none.jpg"] = small;
  expected["none.jpg"] = "null";
  pictures["x:y.jpg"] = small; // listed, but cannot be asked for: its name has no date
  expected[PercentEncode("x:y.jpg")] = "null";
  std::string listing;
  std::size_t folder = 0;
  for (const auto& [name, bytes] : pictures) {
    listing += (listing.empty() ? "" : ",") + name;
    folder += bytes.size();
  }
  listing += "\r\n";
  std::atomic<std::size_t> sent{0};
  FakeServer server([&](int fd, const std::string& line, const std::atomic<bool>& stopping) {
    if (line == "LST") {
      ::send(fd, listing.data(), listing.size(), MSG_NOSIGNAL);
      return;
    }
    const auto found = pictures.find(line.substr(4));
    const std::string& reply = found != pictures.end() ? found->second : "Sobor neexistuje!!\r\n";
    // What is counted is what the wire takes: a send buffer of a fixed small size (the system's
    // would grow to megabytes and count, as sent, bytes that wait in it for a reader that is slow
    // to close, as under a sanitizer).
    const int buffer = 32 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    for (std::size_t at = 0; at < reply.size() && !stopping;) {
      const ssize_t n = ::send(fd, reply.data() + at,
                               std::min<std::size_t>(64 * 1024, reply.size() - at), MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      sent += static_cast<std::size_t>(n);
      at += static_cast<std::size_t>(n);
    }
  });
  RunningGallery g(toServer(server.port()));
  EXPECT_EQ(datesOf(g), expected);
  std::printf("the picture server sent %zu of the folder's %zu bytes for the dates (%.1f %%)\n",
              sent.load(), folder, 100.0 * static_cast<double>(sent) / static_cast<double>(folder));
  EXPECT_LT(sent, folder / 10);
}

// Dates are read a few at a time, through slots no visitor's request waits for: while a visitor
// keeps four requests going, no date is read; alone, two at a time.
TEST(GalleryDates, AreReadAFewAtATimeThroughSlotsNoVisitorNeeds) {
  constexpr int kPictures = 200;
  const std::string jpeg = test::quartersJpeg(64, 48);
  std::string listing;
  for (int i = 0; i < kPictures; ++i) {
    listing += (i == 0 ? "" : ",") + std::to_string(i) + ".jpg";
  }
  listing += "\r\n";
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;                         // guards dateReads
  std::vector<Clock::time_point> dateReads; // when each listed picture was asked for
  std::atomic<int> reading{0};
  std::atomic<int> most{0};
  FakeServer server([&](int fd, const std::string& line, const std::atomic<bool>&) {
    if (line == "LST") {
      ::send(fd, listing.data(), listing.size(), MSG_NOSIGNAL);
      return;
    }
    const bool visitor = line.starts_with("PIC visitor");
    if (!visitor) {
      std::lock_guard lock(mutex);
      dateReads.push_back(Clock::now());
    }
    const int now = visitor ? 0 : ++reading;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // a slow disk
    if (!visitor) {
      --reading;
    }
    ::send(fd, jpeg.data(), jpeg.size(), MSG_NOSIGNAL);
  });
  RunningGallery g(toServer(server.port()));
  auto client = g.client();
  ASSERT_EQ(client.get("/api/dates")->status, 200);
  ASSERT_TRUE(picserver::test::eventually([&] {
    std::lock_guard lock(mutex);
    return dateReads.size() >= 4;
  }));
  // A visitor's four browsers, each asking for a picture after the other.
  const auto began = Clock::now();
  std::vector<std::thread> visitors;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    visitors.emplace_back([&g, &answered, i] {
      auto browser = g.client();
      for (int n = 0; n < 15; ++n) {
        const auto res = browser.get(PictureUrl("visitor" + std::to_string(i * 100 + n) + ".jpg"));
        answered += res && res->status == 200 ? 1 : 0;
      }
    });
  }
  for (auto& visitor : visitors) {
    visitor.join();
  }
  const auto ended = Clock::now();
  EXPECT_EQ(answered, 60);
  std::size_t readMeanwhile = 0;
  {
    std::lock_guard lock(mutex);
    for (const Clock::time_point at : dateReads) {
      // (Those begun before the visitor's first requests took their slots aside.)
      readMeanwhile += at > began + std::chrono::milliseconds(100) && at < ended ? 1u : 0u;
    }
  }
  EXPECT_LE(readMeanwhile, 2u) << "dates were read while the visitor's requests waited";
  EXPECT_EQ(datesOf(g).size(), static_cast<std::size_t>(kPictures));
  EXPECT_LE(most, static_cast<int>(kDatesAtOnce));
}

// A listing of more names than the gallery takes is a failure that says so, never a shorter
// gallery.
TEST(GalleryLoad, MoreNamesThanTheGalleryTakesAreA502ThatSaysSo) {
  std::string listing;
  for (std::size_t i = 0; i <= kMaxListingNames; ++i) {
    listing += (i == 0 ? "" : ",") + std::to_string(i) + ".jpg";
  }
  listing += "\r\n";
  FakeServer server([&](int fd, const std::string&, const std::atomic<bool>&) {
    ::send(fd, listing.data(), listing.size(), MSG_NOSIGNAL);
  });
  RunningGallery g(toServer(server.port(), std::chrono::seconds(20)));
  for (const char* path : {"/", "/api/pictures", "/download.zip"}) {
    SCOPED_TRACE(path);
    const auto res = g.client().get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    EXPECT_NE(res->body.find("lists more than the 200 000 pictures"), std::string::npos);
  }
}

TEST(GalleryLoad, FiftyParallelThumbnailsUseABoundedFetchPool) {
  // Counts the requests it is working on: from the request line to the first byte of the answer,
  // the time a fetch slot of the gallery is held.
  std::atomic<int> open{0};
  std::atomic<int> most{0};
  const std::string jpeg = test::quartersJpeg(700, 500);
  FakeServer server([&](int fd, const std::atomic<bool>&) {
    const int now = ++open;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let requests overlap
    --open;
    ::send(fd, jpeg.data(), jpeg.size(), MSG_NOSIGNAL);
  });
  Options options = toServer(server.port(), std::chrono::seconds(20));
  options.fetchSlots = 3;
  RunningGallery g(options);
  std::atomic<int> ok{0};
  std::vector<std::thread> browsers;
  for (int i = 0; i < 50; ++i) {
    browsers.emplace_back([&g, &ok, i] {
      auto client = g.client();
      const auto res = client.get(ThumbnailUrl("p" + std::to_string(i) + ".jpg"));
      if (res && res->status == 200 && test::decodeJpeg(res->body).width == 320 &&
          g.gallery().CachedCount() == 1) {
        ++ok;
      }
    });
  }
  for (auto& t : browsers) {
    t.join();
  }
  EXPECT_EQ(ok, 50);
  EXPECT_LE(most, 3);
  EXPECT_GE(most, 2); // the requests did overlap
}

// Which announced picture server is the one the gallery was given by its address.
TEST(ServerNaming, AnAnnouncedServerIsTheOneAtTheSamePortAndAddressOrHost) {
  const std::vector<AnnouncedServer> announced = {
      {"Pictures on hosta", "hosta.local", "192.168.1.7", 5050},
      {"Pictures on hostb", "hostb.local", "192.168.1.8", 5050},
      {"Other pictures on hostb", "hostb.local", "192.168.1.8", 6060},
  };
  const std::vector<std::string> own = {"192.168.1.8", "10.0.0.2"};
  const struct {
    const char* host;
    std::uint16_t port;
    const char* thisHost;
    const char* name;
  } cases[] = {
      {"192.168.1.7", 5050, "hostb", "Pictures on hosta"},
      {"192.168.1.8", 6060, "hostb", "Other pictures on hostb"},
      {"hosta", 5050, "hostb", "Pictures on hosta"},
      {"hosta.local", 5050, "hostb", "Pictures on hosta"},
      {"127.0.0.1", 5050, "hostb", "Pictures on hostb"},        // this machine's, by its name
      {"localhost", 6060, "nohost", "Other pictures on hostb"}, // by one of its addresses
      {"127.0.0.1", 7070, "hostb", ""},                         // no such port announced
      {"192.168.1.9", 5050, "hostb", ""},
      {"hosta", 6060, "hostb", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    EXPECT_EQ(AnnouncedNameOf(c.host, c.port, announced, c.thisHost, own), c.name);
  }
  EXPECT_TRUE(LoopbackVisitor("127.0.0.1"));
  EXPECT_TRUE(LoopbackVisitor("::/64"));
  EXPECT_FALSE(LoopbackVisitor("192.168.1.20"));
  EXPECT_FALSE(LoopbackVisitor("2001:db8::/64"));
}

TEST(GalleryBind, APortInUseIsRefused) {
  RunningGallery first(toServer(1));
  Options options = toServer(1);
  options.listenHost = "127.0.0.1";
  options.listenPort = first.port();
  Gallery second(options);
  try {
    second.Bind();
    ADD_FAILURE() << "a second gallery took port " << first.port();
  } catch (const BindError& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
}

TEST(GalleryStop, StopsBeforeAndWhileServing) {
  Options options = toServer(1);
  options.listenHost = "127.0.0.1";
  options.listenPort = 0;
  {
    Gallery stoppedFirst(options);
    stoppedFirst.Bind();
    stoppedFirst.Stop();
    stoppedFirst.Serve(); // returns at once
  }
  for (int i = 0; i < 20; ++i) {
    RunningGallery g(toServer(1)); // stopped right after it starts
  }
}

} // namespace
} // namespace picgallery
