// What the gallery answers each route with: it asks the picture server, renders, and answers.
#pragma once

#include "app/gallery/decode_queue.h"
#include "app/gallery/gallery.h"
#include "app/gallery/http/keyed_bound.h"
#include "app/gallery/http/server.h"
#include "app/gallery/memory_budget.h"
#include "app/gallery/pages.h"
#include "app/gallery/picture_source.h"
#include "app/gallery/thumbnail.h"
#include "app/gallery/thumbnail_cache.h"
#include "base/mutex.h"

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace picgallery {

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
// The picture server's reading is done, and its bytes held, in pieces of this size.
inline constexpr std::size_t kReadPiece = 256 * 1024;
// A request waits at most this long for bytes of the budget, then gets 503 (or its picture,
// being streamed, is cut).
inline constexpr auto kBudgetWait = std::chrono::seconds(5);
// The longest listing the gallery reads (10 000 names of 100 bytes are 1 MB).
inline constexpr std::size_t kMaxListingBytes = 16 * 1024 * 1024;
// How long a listing stands for the picture server's folder: page requests within it are answered
// from the same listing, rendered once.
inline constexpr auto kListingTrust = std::chrono::seconds(1);
// While one request asks for a new listing, the others are answered from the old one, if it is
// no older than this (else they ask as well).
inline constexpr auto kStaleListing = std::chrono::seconds(5);
// The longest wait for an announced picture server's address: DNS-SD answers on a network within
// a second, and pages must not wait the whole timeout for a name that is gone.
inline constexpr auto kLookupWait = std::chrono::seconds(3);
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

// How much of a picture's reply was read: all of it, or the first part of one over the limit or
// beyond the memory budget; or the server said it has no such picture; or the picture failed on
// its own (the server did not answer it, or answered more than any picture).
enum class Collected { Whole, TooLarge, NoMemory, Missing, Failing };

class Handlers {
public:
  // `cpu` makes thumbnails and reads details on its `cpuThreads` threads.
  Handlers(const Options& options, boost::asio::thread_pool& cpu, std::size_t cpuThreads);

  using Request = http::Request;
  using Responder = http::Responder;
  using Task = boost::asio::awaitable<void>;

  Task Page(Responder& r);
  Task PictureList(Responder& r);
  Task Picture(const Request& req, Responder& r, std::string wire);
  // The picture at a scale; the image that says it cannot be fetched or shown, in its place, for a
  // picture the server does not give or that is no JPEG the gallery can read.
  Task Scaled(const Request& req, Responder& r, std::string wire, const Scale& scale);
  // A picture's size and EXIF details as JSON.
  Task Details(Responder& r, std::string wire);
  // The pictures whose names hold `filter` (all for an empty one) as one ZIP, written as the
  // pictures arrive.
  Task Archive(Responder& r, std::string filter);
  // A file built into the program.
  Task Asset(const Request& req, Responder& r, std::string_view bytes, std::string_view type);
  // The error page with its status.
  Task Error(Responder& r, unsigned status, std::string_view text);

  const ThumbnailCache& Cache() const noexcept { return cache_; }
  const ThumbnailCache& PreviewCache() const noexcept { return previewCache_; }
  // The address the page offers to other devices (its QR code); before the gallery serves.
  void Share(const std::string& url) { share_ = url.empty() ? Html() : ShareDialog(url); }

private:
  struct Listing {
    std::vector<ListedName> names;
    std::string page;
    std::string json;
    std::chrono::steady_clock::time_point at;
  };
  // The page or the JSON of the recent listing.
  Task sendListing(Responder& r, std::string Listing::*form, std::string_view type);
  // The recent listing, or a new one; nothing when r holds an error page.
  boost::asio::awaitable<std::shared_ptr<const Listing>> listing(Responder& r);
  // Asks the picture server; nothing when r holds an error page for its failure.
  boost::asio::awaitable<std::optional<PictureReply>> ask(Responder& r, std::string_view line);
  Task serverFailure(Responder& r, const ProtocolError& failure);
  // The most of a picture read whole: `wanted`, within what one address may hold of the budget.
  std::size_t wholeLimit(std::size_t wanted) const;
  // Asks for a picture and reads its reply into `bytes` while it stays within `limit`, holding
  // budget for it: Whole (picture bytes), Missing, or TooLarge / NoMemory with the reply's first
  // bytes read (the rest to come from `reply`).  Nothing when r holds an error page: the server's
  // failure or refusal of the request, or 503 when the budget stayed taken (for a streamable
  // picture only while it could still be a text reply).  With `ownFailure`, a failure of the
  // picture alone (PictureSource::Failing) is Failing instead, its reason in *ownFailure.
  // fetchPicture for a picture answered as itself (or the start of it, up to `wanted` bytes): a
  // name that cannot be asked for, or that the server has no picture of, gets 404.
  boost::asio::awaitable<std::optional<Collected>> fetchNamed(Responder& r, const std::string& wire,
                                                              std::optional<PictureReply>& reply,
                                                              std::string& bytes, BudgetHold& hold,
                                                              std::size_t wanted);
  boost::asio::awaitable<std::optional<Collected>>
  fetchPicture(Responder& r, const std::string& wire, std::optional<PictureReply>& reply,
               std::string& bytes, BudgetHold& hold, std::size_t limit, bool streamable,
               std::string* ownFailure = nullptr);

  // When the picture of a name last had its content checked, the thumbnail key it gave, and why
  // the gallery refused to make its image, if it did.
  struct Checked {
    std::string key;
    std::chrono::steady_clock::time_point at;
    std::string refused;
  };
  std::optional<Checked> recentCheck(const std::string& wire);
  void rememberCheck(const std::string& wire, Checked check);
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
  // 503: the decoding threads' queue is full, or the request's turn did not come in time.
  Task decodersBusy(Responder& r);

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
  Html share_; // set before the event loops start, read by them

  picserver::Mutex listingMutex_; // guards listing_ and refreshing_
  std::shared_ptr<const Listing> listing_ GUARDED_BY(listingMutex_);
  bool refreshing_ GUARDED_BY(listingMutex_) = false;
  picserver::Mutex checkedMutex_; // guards checked_
  std::unordered_map<std::string, Checked> checked_ GUARDED_BY(checkedMutex_);
};

} // namespace picgallery
