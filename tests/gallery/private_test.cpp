// A private gallery (--private): the key's file, the comparison of keys, and the gallery over
// loopback answering only the visitors who hold its key, never writing the key to its log.
#include "app/gallery/access.h"
#include "app/gallery/gallery.h"
#include "app/gallery/key_file.h"
#include "http_client.h"
#include "pictures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace picgallery {
namespace {

namespace fs = std::filesystem;
using picserver::test::TempDir;
using test::Headers;
using Result = std::optional<test::Response>;

// Uses lstat, so a symbolic link would report its own mode instead of its target's. The mask 07777
// drops the file type bits and keeps the permission, setuid, setgid and sticky bits. When lstat
// fails, the expectation records it and the zero-initialised st makes the result 0. EXPECT is
// needed here because ASSERT cannot be used in a function that returns a value.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails without a separate check.
std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& bytes, mode_t mode) {
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // mode changes. A mode without owner write therefore could not get in the way of writing.
  std::ofstream(path, std::ios::binary) << bytes;
  // Replaces the whole mode, and unlike the mode given when a file is created it is not reduced by
  // the umask, so tests get exactly the bits they ask for.
  fs::permissions(path, static_cast<fs::perms>(mode));
}

// What a KeyFileError says, or "" when the call throws none.
template <class Call> std::string refusal(Call call) {
  // Catches KeyFileError alone. Another kind of exception leaves this function and fails the test
  // instead of passing for a refusal.
  try {
    call();
  } catch (const KeyFileError& e) {
    return e.what();
  }
  return "";
}

TEST(KeyFileTest, MadeOnceForItsOwnerAloneReusedAndRenewed) {
  const TempDir home;
  // Neither "state" nor "picgallery" exists yet, so the first call has to make two levels of
  // folders as well as the key.
  const fs::path folder = home.path() / "state" / "picgallery";
  const LoadedKey first = LoadOrMakeKey(folder, false);
  EXPECT_TRUE(first.made);
  EXPECT_EQ(first.path, folder / "key");
  // Each base64url character carries 6 bits: 42 hold 252, too few for 256, so 43 are needed, and
  // there is no "=" padding.
  EXPECT_EQ(first.key.size(), 43u); // 256 bits in base64url
  EXPECT_EQ(first.key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789-_"),
            std::string::npos)
      << first.key;
  EXPECT_EQ(contentOf(first.path), first.key + "\n");
  EXPECT_EQ(modeOf(first.path), 0600u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(home.path() / "state"), 0700u); // the missing parents too

  // The second call finds the file of the first: same key, and made is false because nothing was
  // written.
  const LoadedKey again = LoadOrMakeKey(folder, false);
  EXPECT_FALSE(again.made);
  EXPECT_EQ(again.key, first.key);

  // With true as the second argument a good key is replaced too. The checks below want the new key
  // under the same file name, again with mode 0600.
  const LoadedKey renewed = LoadOrMakeKey(folder, true);
  EXPECT_TRUE(renewed.made);
  EXPECT_NE(renewed.key, first.key);
  EXPECT_EQ(contentOf(folder / "key"), renewed.key + "\n");
  EXPECT_EQ(modeOf(folder / "key"), 0600u);
  EXPECT_FALSE(fs::exists(folder / "key.new"));
  // An ordinary load afterwards must return the renewed key, which shows that the file, and not
  // just the returned value, was changed.
  EXPECT_EQ(LoadOrMakeKey(folder, false).key, renewed.key);
}

TEST(KeyFileTest, AKeyOthersCanReachIsRefusedAndLeftAsItIs) {
  // One mode put on either the key's file or its folder, with the words expected after the path in
  // the refusal.
  struct Case {
    bool folder; // the folder's mode, else the file's
    mode_t mode;
    const char* says; // empty: taken
  };
  // For the file, a read or a write bit of group or others is enough for refusal: 0640 has 0040,
  // 0602 has 0002. For the folder the write bits count: 0730 has 0020, while 0755 has none of 0022
  // and is taken.
  const Case cases[] = {
      {false, 0644, "can be read or written by others (mode 0644)"},
      {false, 0640, "can be read or written by others (mode 0640)"},
      {false, 0604, "can be read or written by others (mode 0604)"},
      {false, 0620, "can be read or written by others (mode 0620)"},
      {false, 0602, "can be read or written by others (mode 0602)"},
      {false, 0400, ""},
      {true, 0777, "can be written by others (mode 0777)"},
      {true, 0730, "can be written by others (mode 0730)"},
      {true, 0755, ""}, // others may list it, not put a key in it
  };
  for (const Case& c : cases) {
    // The mode appears in decimal in a failure's trace: 0644 is shown as 420.
    SCOPED_TRACE((c.folder ? "folder " : "file ") + std::to_string(c.mode));
    const TempDir home;
    const fs::path folder = home.path() / "picgallery";
    // Made by LoadOrMakeKey itself, so file and folder start with accepted modes and the mode set
    // below is the one thing that can cause a refusal.
    const std::string key = LoadOrMakeKey(folder, false).key;
    const fs::path changed = c.folder ? folder : folder / "key";
    fs::permissions(changed, static_cast<fs::perms>(c.mode));
    const std::string said = refusal([&] { LoadOrMakeKey(folder, false); });
    // An accepted mode must also give back the key made before, not a fresh one. The rest of the
    // loop body is for refusals.
    if (*c.says == '\0') {
      EXPECT_EQ(said, "");
      EXPECT_EQ(LoadOrMakeKey(folder, false).key, key);
      continue;
    }
    // The message must name the very path whose mode is wrong, file or folder, directly followed
    // by the reason.
    EXPECT_NE(said.find(changed.string() + " " + c.says), std::string::npos) << said;
    // Never replaced unasked: the owner decides whether the key has leaked.
    EXPECT_EQ(contentOf(folder / "key"), key + "\n");
    // The refusal must not repair the mode on the quiet either.
    EXPECT_EQ(modeOf(changed), c.mode);
    // The advice to run chmod 600 or to use --new-key is checked for the file's cases alone. A
    // refused folder is not renewed here.
    if (!c.folder) {
      EXPECT_NE(said.find("chmod 600 " + changed.string()), std::string::npos) << said;
      EXPECT_NE(said.find("--new-key"), std::string::npos) << said;
      // --new-key puts a new file of the owner's alone in its place.
      const LoadedKey renewed = LoadOrMakeKey(folder, true);
      EXPECT_NE(renewed.key, key);
      EXPECT_EQ(modeOf(folder / "key"), 0600u);
    }
  }
}

TEST(KeyFileTest, WhatHoldsNoKeyOfItsOwnIsRefused) {
  // 30 characters are accepted although a made key has 43, so an owner may write a key by hand.
  // The "too short" case below has 21; lengths in between are not tested.
  const std::string valid(30, 'k');
  // Each case builds whatever stands at the key's path, then expects either the valid key or a
  // refusal with these words.
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> make;
    const char* says; // empty: taken
  };
  // The FIFO case also guards against a hang: a plain blocking open of a FIFO for reading waits
  // for a writer, and none ever comes here.
  const Case cases[] = {
      {"an owner's own key", [&](const fs::path& f) { writeFile(f, valid + "\n", 0600); }, ""},
      {"a key without its line's end", [&](const fs::path& f) { writeFile(f, valid, 0600); }, ""},
      {"too short", [](const fs::path& f) { writeFile(f, std::string(21, 'k'), 0600); },
       "holds no key"},
      {"empty", [](const fs::path& f) { writeFile(f, "", 0600); }, "holds no key"},
      {"a space in it", [](const fs::path& f) { writeFile(f, std::string(30, 'k') + " x", 0600); },
       "holds no key"},
      {"two lines", [&](const fs::path& f) { writeFile(f, valid + "\n" + valid + "\n", 0600); },
       "holds no key"},
      {"a symbolic link to a key",
       [&](const fs::path& f) {
         // The link's target holds a valid key with mode 0600, so the refusal can come from
         // nothing but the link itself.
         writeFile(f.parent_path() / "elsewhere", valid, 0600);
         fs::create_symlink(f.parent_path() / "elsewhere", f);
       },
       "is a symbolic link"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "is no regular file"},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "is no regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary folder itself is the key's folder in this test, so its own mode has to be one
    // that LoadOrMakeKey accepts.
    const TempDir home;
    const fs::path file = home.path() / "key";
    c.make(file);
    std::string key;
    // The key is assigned inside the call, so it stays empty if LoadOrMakeKey throws.
    const std::string said = refusal([&] { key = LoadOrMakeKey(home.path(), false).key; });
    if (*c.says == '\0') {
      EXPECT_EQ(said, "");
      // Compared without a line end: the case written as valid plus "\n" must load as the same 30
      // characters as the one without it.
      EXPECT_EQ(key, valid);
    } else {
      EXPECT_NE(said.find(file.string() + " " + c.says), std::string::npos) << said;
    }
  }
}

TEST(KeyFileTest, TheFolderComesFromTheEnvironment) {
  using Variables = std::map<std::string, std::string>;
  // The variables that are set and the folder they lead to. STATE_DIRECTORY comes first and is
  // used as it is, with the first path taken from a colon-separated list. XDG_STATE_HOME and then
  // HOME follow, with "picgallery" added below them. A relative XDG_STATE_HOME is passed over in
  // favour of HOME.
  struct Case {
    Variables set;
    const char* folder; // empty: none
  };
  const Case cases[] = {
      {{{"STATE_DIRECTORY", "/var/lib/picgallery"}, {"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}},
       "/var/lib/picgallery"},
      {{{"STATE_DIRECTORY", "/var/lib/a:/var/lib/b"}}, "/var/lib/a"},
      {{{"XDG_STATE_HOME", "/x/state"}, {"HOME", "/h"}}, "/x/state/picgallery"},
      {{{"XDG_STATE_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/state/picgallery"},
      {{{"HOME", "/home/alice"}}, "/home/alice/.local/state/picgallery"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // Stands in for the process's environment, so the test neither reads nor changes the real one.
    // An unset variable is answered with an empty string.
    const auto variable = [&](const char* name) {
      const auto found = c.set.find(name);
      return found == c.set.end() ? std::string() : found->second;
    };
    if (*c.folder == '\0') {
      EXPECT_THROW(KeyFolder(variable), KeyFileError);
    } else {
      EXPECT_EQ(KeyFolder(variable), fs::path(c.folder));
    }
  }
}

TEST(KeyFileTest, SameKeyTakesTheWholeKeyAndNothingElse) {
  // 43 characters, the length of a made key, with both "-" and "_" among them.
  const std::string key = "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";
  struct Case {
    std::string given;
    bool same;
  };
  // Differences at the first byte, at the last byte and in length catch a comparison that stops
  // early or looks at the shorter string alone.
  const Case cases[] = {
      {key, true},
      {"X" + key.substr(1), false},                 // the first byte
      {key.substr(0, key.size() - 1) + "X", false}, // the last byte
      {key.substr(0, key.size() - 1), false},       // a prefix
      {key + "X", false},                           // longer
      {"", false},
      {std::string(key.size(), '\0'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameKey(c.given, key), c.same) << c.given;
  }
  EXPECT_FALSE(SameKey("", "")); // no key admits nobody
}

// A gallery on an ephemeral loopback port in front of a picture server of two pictures, its
// access log recorded.
class PrivateGalleryTest : public testing::Test {
protected:
  // Runs before each test, when served_ already serves folder_, so the pictures are added to a
  // folder in use. No gallery runs until the test calls start().
  void SetUp() override {
    folder_.write("secret-beach.jpg", beach_);
    folder_.write("family.jpg", family_);
  }

  // An empty key makes a gallery open to all. Call this before get, head or withCookie, since they
  // depend on port_.
  void start(std::string key) {
    Options options;
    options.listenHost = "127.0.0.1";
    options.listenPort = 0;
    options.server.host = "127.0.0.1";
    options.server.port = served_.port();
    options.server.timeout = std::chrono::seconds(5);
    options.accessKey = std::move(key);
    // The gallery may call this from its serving thread while the test reads the log, hence the
    // lock.
    gallery_.emplace(std::move(options), [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    });
    // Port 0 lets the system choose. Bind gives the chosen port before the serving thread starts,
    // so port_ is set before a request can be made.
    port_ = gallery_->Bind();
    serving_ = std::thread([this] { gallery_->Serve(); });
  }
  void TearDown() override {
    // Stop comes before join, or join would wait for a Serve that has no reason to return. The
    // thread must be joined here, because destroying a joinable std::thread ends the program, and
    // the log callback uses mutex_ and log_, which are destroyed before gallery_.
    if (gallery_) {
      gallery_->Stop();
      serving_.join();
    }
  }

  // The result is empty when no response came, so tests assert on it before they read it. Cookies
  // are not carried over from an earlier call: a test passes them in headers.
  Result get(const std::string& target, const Headers& headers = {}) {
    return test::Client(port_).get(target, headers);
  }
  Result head(const std::string& target, const Headers& headers = {}) {
    return test::Client(port_).head(target, headers);
  }
  // The cookie's name depends on the gallery's port, so the value is wrong if this is called
  // before start().
  Headers withCookie(const std::string& value) const {
    return {{"Cookie", KeyCookieName(port_) + "=" + value}};
  }
  // Returns a copy made under the lock, which the caller can go through while the gallery goes on
  // logging.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // The access log once it holds `count` lines: a request's line is written after its response,
  // so the client may have the response first.
  std::vector<std::string> logOf(std::size_t count) {
    // The outcome of the wait is not used, so callers check the number of lines themselves.
    picserver::test::eventually([&] { return log().size() >= count; });
    return log();
  }

  const std::string key_ = NewKey();
  const std::string beach_ = test::quartersJpeg(64, 48);
  const std::string family_ = test::quartersJpeg(48, 64);
  TempDir folder_;
  // Initialised from folder_, so it must be declared after it. Being destroyed in reverse order,
  // the server goes before its folder does.
  picserver::test::ServedFolder served_{folder_.path()};
  std::optional<Gallery> gallery_;
  std::uint16_t port_ = 0;
  std::thread serving_;
  std::mutex mutex_; // guards log_
  std::vector<std::string> log_;
};

// Every route that shows a picture, a name, the list or their number.
const char* const kShowingRoutes[] = {
    "/",
    "/?q=beach",
    "/api/pictures",
    "/api/pictures/family.jpg",
    "/download.zip",
    "/download.zip?filter=beach",
    "/pictures/family.jpg",
    "/pictures/missing.jpg",
    "/thumbnails/family.jpg",
    "/thumbnails/family.jpg?size=640",
    "/previews/family.jpg",
    "/previews/family.jpg?size=1280",
    "/no/such/page",
};

// Files answered with 200 without a key or cookie; the private page is itself shown to visitors
// who hold neither.
const char* const kStaticFiles[] = {
    "/static/gallery.css",
    "/static/gallery.js",
    "/static/icon.svg",
    "/static/placeholder.svg",
    "/static/unavailable.svg",
    "/static/not-loaded.svg",
    "/favicon.ico",
};

// Checks the answer to a visitor who is not let in. wrongKey says whether a key was offered at
// all, and headOnly that the request was HEAD, whose body must be empty. A failed ASSERT leaves
// this helper, not the test that called it.
void expectPrivatePage(const Result& res, bool wrongKey, bool headOnly = false) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res->header("Cache-Control"), "no-store");
  EXPECT_EQ(res->header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(res->header("Vary"), "Accept-Language, Cookie");
  EXPECT_NE(res->header("WWW-Authenticate"), "");
  // A refused visitor gets no cookie and no redirect, so a wrong key is neither remembered nor led
  // anywhere.
  EXPECT_EQ(res->header("Set-Cookie"), "");
  EXPECT_EQ(res->header("Location"), "");
  if (headOnly) {
    EXPECT_EQ(res->body, "");
    return;
  }
  EXPECT_NE(res->body.find("<title>Private gallery</title>"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("This gallery is private"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("Ask the gallery&#39;s owner for its link"), std::string::npos)
      << res->body;
  // Checks both directions: the sentence about a wrong key must be there when one was offered, and
  // absent when none was.
  EXPECT_EQ(res->body.find("is not this gallery") != std::string::npos, wrongKey) << res->body;
  // The page must give away no picture's name, their number, nor where the picture server is.
  for (const char* shown : {"beach", "family", "2 pictures", "127.0.0.1:", "picture server"}) {
    EXPECT_EQ(res->body.find(shown), std::string::npos) << shown << " in " << res->body;
  }
}

TEST_F(PrivateGalleryTest, WithoutTheKeyEveryRouteButThePagesFilesIsThePrivatePage) {
  start(key_);
  // Routes to missing things are in the list on purpose: they too answer 401 and not 404, so a
  // visitor without the key cannot find out which names exist.
  for (const char* route : kShowingRoutes) {
    SCOPED_TRACE(route);
    expectPrivatePage(get(route), false);
    expectPrivatePage(head(route), false, true);
    // A cookie of another name (another gallery's of this host), or none of the key's name.
    expectPrivatePage(get(route, {{"Cookie", "picgallery-key-1=" + key_ + "; other=x"}}), false);
  }
  // The picture server was not even asked for a picture.
  EXPECT_TRUE(served_.reports.reports().empty());
  for (const char* file : kStaticFiles) {
    const Result res = get(file);
    ASSERT_TRUE(res) << file;
    EXPECT_EQ(res->status, 200) << file;
  }
}

TEST_F(PrivateGalleryTest, AWrongKeyGetsThePrivatePageWithoutCookieOrRedirect) {
  start(key_);
  // An empty value, a bare "key" without "=" and an empty cookie count as a wrong key, not as no
  // key. NewKey() gives one of the right form that belongs to another gallery.
  const std::vector<std::pair<std::string, Headers>> wrong = {
      {"/?key=wrong", {}},
      {"/?key=" + key_.substr(0, key_.size() - 1), {}},
      {"/?key=" + key_ + "x", {}},
      {"/?key=" + NewKey(), {}},
      {"/?key=", {}},
      {"/?key", {}},
      {"/pictures/family.jpg?key=" + NewKey(), {}},
      {"/", withCookie("wrong")},
      {"/", withCookie(NewKey())},
      {"/", withCookie("")},
      // A key in the link decides alone, whatever the cookie holds.
      {"/?key=wrong", withCookie(key_)},
  };
  for (const auto& [target, headers] : wrong) {
    SCOPED_TRACE(target + (headers.empty() ? "" : " with " + headers.front().second));
    expectPrivatePage(get(target, headers), true);
  }
}

TEST_F(PrivateGalleryTest, TheKeysLinkSetsTheCookieAndLeadsToItsAddressWithoutTheKey) {
  start(key_);
  // The link and the address it must lead to. Every key parameter is taken out, even a second one,
  // and the first decides. What remains keeps its order and its encoding, so "be%20ach" stays as
  // sent.
  const std::pair<std::string, std::string> links[] = {
      {"/?key=" + key_, "/"},
      {"/?key=" + key_ + "&q=beach", "/?q=beach"},
      {"/?q=beach&key=" + key_, "/?q=beach"},
      {"/?%6Bey=" + key_, "/"}, // the same parameter, percent-encoded
      {"/?key=" + key_ + "&key=other", "/"},
      {"/pictures/family.jpg?key=" + key_, "/pictures/family.jpg"},
      {"/thumbnails/family.jpg?size=640&key=" + key_, "/thumbnails/family.jpg?size=640"},
      {"/download.zip?filter=be%20ach&key=" + key_, "/download.zip?filter=be%20ach"},
      // Leading slashes would make the address another host's ("//example.com/").
      {"//example.com/?key=" + key_, "/example.com/"},
      {"///x?key=" + key_, "/x"},
  };
  // Max-Age is 30 days: 30 * 86400 = 2592000 seconds. Path=/ makes the cookie count for all
  // routes, even when the link was to a single picture.
  const std::string cookie =
      KeyCookieName(port_) + "=" + key_ + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax";
  for (const auto& [link, address] : links) {
    SCOPED_TRACE(link);
    // HEAD must give the same status and headers as GET, cookie included.
    for (const bool headOnly : {false, true}) {
      const Result res = headOnly ? head(link) : get(link);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 303);
      EXPECT_EQ(res->header("Location"), address);
      EXPECT_EQ(res->header("Set-Cookie"), cookie);
      EXPECT_EQ(res->header("Cache-Control"), "no-store");
      EXPECT_EQ(res->header("Referrer-Policy"), "no-referrer");
      EXPECT_EQ(res->body, "");
    }
  }
  // Where the redirect leads, the cookie opens the gallery.
  const Result page = get("/", withCookie(key_));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("secret-beach.jpg"), std::string::npos);
}

TEST_F(PrivateGalleryTest, TheCookieOpensEveryRoute) {
  start(key_);
  // The key's cookie stands between two others, so the gallery has to pick it out by its whole
  // name and not by its place.
  const Headers cookie = {{"Cookie", "other=1; " + KeyCookieName(port_) + "=" + key_ + "; more=2"}};
  // With the key, missing things answer 404 again, where the private page answered 401.
  const std::map<std::string, int> statuses = {
      {"/api/pictures/family.jpg", 200}, {"/download.zip", 200},
      {"/pictures/missing.jpg", 404},    {"/thumbnails/family.jpg", 200},
      {"/previews/family.jpg", 200},     {"/no/such/page", 404},
  };
  for (const auto& [route, status] : statuses) {
    const Result res = get(route, cookie);
    ASSERT_TRUE(res) << route;
    EXPECT_EQ(res->status, status) << route;
  }
  const Result page = get("/", cookie);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("2 pictures"), std::string::npos);
  const Result list = get("/api/pictures", cookie);
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find("\"name\":\"family.jpg\""), std::string::npos) << list->body;
  const Result picture = get("/pictures/family.jpg", cookie);
  ASSERT_TRUE(picture);
  // The picture arrives byte for byte as it was written into the served folder.
  EXPECT_EQ(picture->body, family_);
  // Two Cookie fields, as a client may send them: the key's in the second.
  const Result split = get("/pictures/secret-beach.jpg",
                           {{"Cookie", "a=b"}, {"Cookie", KeyCookieName(port_) + "=" + key_}});
  ASSERT_TRUE(split);
  EXPECT_EQ(split->body, beach_);
}

TEST_F(PrivateGalleryTest, TheKeyIsInNoLineOfTheAccessLog) {
  start(key_);
  // A well-formed key that is not this gallery's. The log must hide it as well, though the gallery
  // cannot recognise it by comparing.
  const std::string other = NewKey();
  // The target as sent, and as the log must show it.
  const std::pair<std::string, std::string> targets[] = {
      {"/?key=" + key_, "/?key=…"},
      {"/?q=beach&key=" + key_ + "&x=1", "/?q=beach&key=…&x=1"},
      {"/?KEY=" + key_, "/?KEY=…"},
      {"/?%6Bey=" + key_, "/?%6Bey=…"},
      {"/?key=" + other, "/?key=…"}, // a wrong key may be the right one mistyped
      {"/?q=" + key_, "/?q=…"},
      {"/pictures/" + key_ + ".jpg", "/pictures/….jpg"},
      {"/?key=" + key_ + "%zz", "/?key=…"}, // not even a URL
      {"/static/gallery.css?key=" + key_, "/static/gallery.css?key=…"},
  };
  // Sent one after another, because lines[i] is matched with targets[i] below. Statuses do not
  // matter here, just that an answer came.
  for (const auto& [target, shown] : targets) {
    ASSERT_TRUE(get(target)) << target;
  }
  // The key travels in a header this time. This line has no entry in targets and is checked for
  // the keys alone.
  ASSERT_TRUE(get("/", withCookie(key_)));
  const std::vector<std::string> lines = logOf(std::size(targets) + 1);
  // Nine targets and the cookie's request make ten lines. An exact count is needed for the pairing
  // by index to hold.
  ASSERT_EQ(lines.size(), std::size(targets) + 1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find(key_), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find(other), std::string::npos) << lines[i];
    if (i < std::size(targets)) {
      // The quotes and " HTTP/1.1" around the target make the match cover all of it, so leftovers
      // of a key after the "…" would be noticed.
      EXPECT_NE(lines[i].find("\"GET " + targets[i].second + " HTTP/1.1\""), std::string::npos)
          << lines[i];
    }
  }
}

TEST_F(PrivateGalleryTest, AGalleryWithoutAKeyTakesNoNoticeOfOne) {
  start("");
  // Offers a key in the link and another value in the cookie; neither may lead to a redirect, a
  // refusal or a new cookie.
  const Result res = get("/?key=" + key_, withCookie("x"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Set-Cookie"), "");
  // The page varies with the visitor's language only, as every gallery's does.
  EXPECT_EQ(res->header("Vary"), "Accept-Language, Cookie");
  EXPECT_NE(res->body.find("2 pictures"), std::string::npos);
  const std::vector<std::string> lines = logOf(1);
  ASSERT_EQ(lines.size(), 1u);
  // Without a key of its own the gallery has nothing to hide, so the target is logged as it was
  // sent, key parameter included.
  EXPECT_NE(lines[0].find("\"GET /?key=" + key_ + " HTTP/1.1\""), std::string::npos) << lines[0];
}

TEST(AccessTest, TheLogsTargetHidesEveryKeyParameterAndTheKeyItself) {
  // A parameter's name is compared whole, decoded and without regard to case: "%4b%45%59" is
  // "KEY", while "keys" and "monkey" do not match. Names, empty parameters and a trailing "&" stay
  // as sent. The key itself is replaced wherever it stands, and two copies in a row give two "…".
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"/?", "/?"},
      {"/?q=1&&x", "/?q=1&&x"},
      {"/?key=abc", "/?key=…"},
      {"/?Key=abc&key=def&", "/?Key=…&key=…&"},
      {"/?%4b%45%59=abc", "/?%4b%45%59=…"},
      {"/?keys=abc&monkey=abc", "/?keys=abc&monkey=abc"},
      {"/a/SECRETSECRETSECRETSECRET/b?q=SECRETSECRETSECRETSECRETSECRETSECRETSECRETSECRET",
       "/a/…/b?q=……"},
  };
  for (const auto& [target, shown] : cases) {
    EXPECT_EQ(TargetForLog(target, "SECRETSECRETSECRETSECRET"), shown) << target;
  }
  // A head's worth of copies of the key, and of a key parameter's name.
  std::string copies = "/";
  std::string hidden = "/";
  // 600 copies of a 24-character key make 14400 characters without a gap, and each copy must
  // become a "…" of its own.
  for (int i = 0; i < 600; ++i) {
    copies += "SECRETSECRETSECRETSECRET";
    hidden += "…";
  }
  EXPECT_EQ(TargetForLog(copies + "?x=1", "SECRETSECRETSECRETSECRET"), hidden + "?x=1");
  std::string names = "/?";
  std::string namesShown = "/?";
  // Here the result is longer than the input: a one-byte value "a" becomes "…", three bytes in
  // UTF-8, so 2000 parameters add 4000 bytes.
  for (int i = 0; i < 2000; ++i) {
    names += "key=a&";
    namesShown += "key=…&";
  }
  EXPECT_EQ(TargetForLog(names, "SECRETSECRETSECRETSECRET"), namesShown);
}

} // namespace
} // namespace picgallery
