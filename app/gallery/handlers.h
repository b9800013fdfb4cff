// What the gallery answers each route with: it asks the picture server, renders, and answers.
// Its parts have files of their own: the picture server's side (picture_source.h), a picture
// fetched within the memory budget (fetched_picture.h), the listing (listing_cache.h), when each
// picture was last checked (picture_checks.h); the ZIP download is archive.cpp.
#pragma once

#include "app/gallery/dates.h"
#include "app/gallery/decode_queue.h"
#include "app/gallery/fetched_picture.h"
#include "app/gallery/gallery.h"
#include "app/gallery/http/keyed_bound.h"
#include "app/gallery/http/server.h"
#include "app/gallery/listing_cache.h"
#include "app/gallery/memory_budget.h"
#include "app/gallery/pages.h"
#include "app/gallery/picture_checks.h"
#include "app/gallery/picture_source.h"
#include "app/gallery/server_naming.h"
#include "app/gallery/thumbnail.h"
#include "app/gallery/thumbnail_cache.h"
#include "app/gallery/web_text.h"

#include <boost/asio/thread_pool.hpp>

#include <array>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace picgallery {

// What a response in the visitor's language varies with: a cache keeps one of each language, and
// a private gallery's answers depend on the visitor's cookie anyway.
inline constexpr std::string_view kVaryLanguage = "Accept-Language, Cookie";

// A picture up to this size is read whole before its response begins: it gets an entity tag, a
// 304 for a browser that has it, and single ranges.  A larger one is sent as it arrives, a piece
// at a time (no tag, no ranges), so that it holds no more than a piece of the budget.
inline constexpr std::size_t kWholePicture = 8 * 1024 * 1024;
// A thumbnail needs its whole picture; a larger picture shows the placeholder (as does one larger
// than a client address's share of the memory budget, less two pieces: 15.5 MiB at the default
// budget).
inline constexpr std::size_t kMaxThumbnailSource = 48 * 1024 * 1024;
// A thumbnail, preview or details request waits at most this long for its turn at the decoding
// threads (DecodeQueue), then gets 503: as long as a thumbnail's source waits for its address's
// turn to be read.
inline constexpr auto kDecodeWait = std::chrono::seconds(30);
// ZIP downloads written at once: each reads and sends pictures as fast as its browser takes them,
// so a few keep a small machine's cores and the picture server busy; the others wait their turn.
inline constexpr std::size_t kArchivesAtOnce = 4;
// A download waits this long for its turn, then gets 503.
inline constexpr auto kArchiveWait = std::chrono::seconds(30);
// ZIP downloads under way or waiting, at most, from one address and in all; beyond, 503 at once.
inline constexpr std::size_t kArchivesPerAddress = 1;
inline constexpr std::size_t kArchivesWaiting = 64;
// A picture up to this size is read whole for a ZIP (its entry then carries its size); a larger
// one goes in as it arrives, a piece at a time.  Four downloads at once hold a few MiB of their
// share (MemoryBudget::kArchiveShareDivisor) at most.
inline constexpr std::size_t kArchiveWholePicture = 1024 * 1024;

// The names of a page of /api/pictures, at most (and when the request gives no count): what the
// page's script asks for as the visitor scrolls is a few hundred; the whole of a large list for
// the filter, in a few dozen requests.
inline constexpr std::size_t kListPageNames = 5000;
// The names made into JSON at once, between writes to the browser.
inline constexpr std::size_t kListChunkNames = 250;

// A picture made smaller: its longer side at most `side` pixels, compressed at `quality`; `kind`
// tells its entity tags (and cache keys) from those of the other scales.
struct Scale {
  int side;
  int quality;
  char kind;
  bool preview; // kept in the previews' cache, else in the thumbnails'
};
// The grid's thumbnail, the same twice as large for screens of twice the density, and the
// viewer's previews: large enough for a full screen, a fraction of a camera's original.
inline constexpr Scale kGridThumbnail{kThumbnailSide, kThumbnailQuality, 't', false};
inline constexpr Scale kDenseThumbnail{2 * kThumbnailSide, kThumbnailQuality, 'd', false};
inline constexpr Scale kPreview{2048, 85, 'v', true};
// A preview for a picture shown smaller, as a landscape picture on a phone held upright.
inline constexpr Scale kSmallPreview{1280, 85, 'w', true};

class Handlers {
public:
  // `cpu` makes thumbnails and reads details on its `cpuThreads` threads.
  Handlers(const Options& options, boost::asio::thread_pool& cpu, std::size_t cpuThreads);

  using Request = http::Request;
  using Responder = http::Responder;
  using Task = boost::asio::awaitable<void>;

  // The gallery page with the cards from `from` on (GalleryPage).
  Task Page(Responder& r, std::size_t from);
  // The list as JSON: all of it, or `count` names (kListPageNames when not given, kListPageNames
  // at most) from `from` on, with the listing's size and id.
  // In the order of names of `order` (English unless the page's script asks for its language's):
  // the texts are the same in every language.
  Task PictureList(Responder& r, std::optional<std::size_t> from, std::optional<std::size_t> count,
                   Language order = Language::English);
  // A picture's bytes; the picture an address names (NameFromAddress), the address's other
  // reading when the server has no picture of the first, as for Scaled and Details.
  Task Picture(const Request& req, Responder& r, AddressedName name);
  // The picture at a scale; the image that says it cannot be fetched or shown, in its place, for a
  // picture the server does not give or that is no JPEG the gallery can read.
  Task Scaled(const Request& req, Responder& r, AddressedName name, const Scale& scale);
  // A picture's size and EXIF details as JSON.
  Task Details(Responder& r, AddressedName name);
  // When the listing's pictures were taken, as far as they are read (DateReader), which this
  // starts: {"listing": id, "version": V, "complete": bool, "dates": {ADDRESS: "YYYY-MM-DD
  // HH:MM:SS" or null, ...}}, of the names dated after version `since` (all: 0).
  Task Dates(Responder& r, std::uint64_t since);
  // The pictures whose names hold every word of `filter` (all for an empty one) as one ZIP,
  // named after the filter (ArchiveName), written as the pictures arrive; 404 when there are
  // none.  With `token` (of the page's script: up to 32 letters and digits), the answer sets the
  // cookie picgallery-zip=STATE-TOKEN: "begun", "busy" (503) or "none" (404).
  Task Archive(Responder& r, std::string filter, std::string token);
  // A file built into the program.
  Task Asset(const Request& req, Responder& r, std::string_view bytes, std::string_view type);
  // The error page with its status, in the visitor's language around `text` (made in it).
  Task Error(Responder& r, unsigned status, std::string_view text);

  // The visitor's language (ChooseLanguage): the cookie picgallery-lang, else Accept-Language.
  static Language LanguageOf(const Request& req);
  // The catalogue of the visitor's language, for a response that is in it: it says that it
  // varies with the fields the language is chosen by (kVaryLanguage).
  static const Catalogue& texts(Responder& r);

  const ThumbnailCache& Cache() const noexcept { return cache_; }
  const ThumbnailCache& PreviewCache() const noexcept { return previewCache_; }
  // The address the page offers to other devices (its QR code); before the gallery serves.
  void Share(const std::string& url) {
    for (const Language language : kLanguages) {
      share_[static_cast<std::size_t>(language)] =
          url.empty() ? Html() : ShareDialog(url, Catalogue::Of(language));
    }
  }

  // Starts looking for the name the picture server is announced under (ServerNaming::LookUp).
  void LookUpServerName() { naming_.LookUp(); }

private:
  // The picture server as the visitor's pages name it.
  std::string serverText(const Responder& r) const;
  // The recent listing, or a new one; nothing when r holds an error page.
  boost::asio::awaitable<std::shared_ptr<const Listing>> listing(Responder& r);
  // Asks the picture server for its listing; nothing when r holds an error page for its failure
  // (a listing cut short is one), for a reply longer than kMaxListingBytes or a text reply.
  // `held`: the listing held, which a reply of the same bytes keeps.
  boost::asio::awaitable<std::shared_ptr<const Listing>>
  askListing(Responder& r, std::shared_ptr<const Listing> held);
  // When a picture in a ZIP was taken: its date read before (DateReader), else of its EXIF (in
  // its first bytes), else of its name; else `otherwise`.
  boost::asio::awaitable<std::time_t>
  takenTime(const ListedName& name, const std::string& firstBytes, std::time_t otherwise);
  // The indices of the listing's names that hold `filter` (MatchesFilter), found on the thread
  // pool.
  boost::asio::awaitable<std::vector<std::size_t>> matching(std::shared_ptr<const Listing> list,
                                                            std::string filter);
  // The reply to LST, read whole up to just past kMaxListingBytes.  Throws ProtocolError.
  boost::asio::awaitable<std::string> readListing();

  // The error page of a failure to ask the picture server: 504 when it did not answer in time,
  // else 502, with the failure in the protocol client's words.
  Task serverFailure(Responder& r, const ProtocolError& failure);
  // What `step` gives; nothing once r holds the error page of the ProtocolError it threw.
  template <class T>
  boost::asio::awaitable<std::optional<T>> orServerFailure(Responder& r,
                                                           boost::asio::awaitable<T> step);
  // 503: the memory budget stayed taken.
  Task budgetFull(Responder& r);
  // 503: the decoding threads' queue is full, or the request's turn did not come in time.
  Task decodersBusy(Responder& r);

  // The most of a picture read whole: `wanted`, within what one address may hold of the budget.
  std::size_t wholeLimit(std::size_t wanted) const;
  // Asks for a picture and reads its reply while it stays within `limit`, holding budget of the
  // client's address for it: Whole (picture bytes), Missing, or TooLarge / NoMemory with the
  // reply's first bytes read (the rest to come from its reply).  Nothing when r holds an error
  // page: the server's failure or refusal of the request, or 503 when the budget stayed taken
  // (for a streamable picture only while it could still be a text reply).  With `ownFailures`, a
  // failure of the picture alone (PictureSource::Failing) is Failing instead, with its reason.
  // The picture of `name.wire`, or of `name.other` when the server has none of the first (which
  // `name.wire` then is).
  boost::asio::awaitable<std::optional<FetchedPicture>>
  fetchPicture(Responder& r, AddressedName& name, std::size_t limit, bool streamable,
               bool ownFailures = false);
  boost::asio::awaitable<std::optional<FetchedPicture>> fetchOne(Responder& r,
                                                                 const std::string& wire,
                                                                 std::size_t limit, bool streamable,
                                                                 bool ownFailures);
  // fetchPicture for a picture answered as itself (or the start of it, up to `wanted` bytes): a
  // name that cannot be asked for, or that the server has no picture of, gets 404.
  boost::asio::awaitable<std::optional<FetchedPicture>>
  fetchNamed(Responder& r, AddressedName& name, std::size_t wanted);

  Task sendScaled(const Request& req, Responder& r, const Checked& check, const std::string& key,
                  const ThumbnailCache::Entry& image);
  // A picture's image at a scale, made on the thread pool in its address's turn (DecodeQueue) and
  // within the memory budget's decoding share: the image, or why there is none; nothing when r
  // holds 503 (no turn or memory in time).
  struct Made {
    std::optional<Thumbnail> image;
    std::string refused;
  };
  boost::asio::awaitable<std::optional<Made>>
  makeScaled(Responder& r, std::shared_ptr<const std::string> jpeg, const Scale& scale);

  const Options& options_;
  boost::asio::thread_pool& cpu_;
  PictureSource source_;
  ThumbnailCache cache_;        // the grid's thumbnails, both densities
  ThumbnailCache previewCache_; // the viewer's previews, both sizes
  MemoryBudget budget_;
  DecodeQueue decoding_; // turns at cpu_'s threads
  // ZIP downloads under way or waiting, by address; their turns to be written.
  http::KeyedBound<std::string> archives_{kArchivesWaiting, kArchivesPerAddress};
  SlotGate archiveTurns_{kArchivesAtOnce};
  // The share dialog in each language; set before the event loops start, read by them.
  std::array<Html, kLanguages.size()> share_;
  ListingCache listings_;
  PictureChecks checks_;
  ServerNaming naming_;
  DateReader dates_;
};

} // namespace picgallery
