#include "app/gallery/handlers.h"

#include "app/discovery/discovery.h"
#include "app/gallery/assets.h"
#include "app/gallery/picture_details.h"
#include "app/gallery/thumbnail.h"
#include "app/gallery/web_text.h"
#include "app/gallery/zip_stream.h"
#include "base/protocol.h"
#include "client/names.h"
#include "client/reply.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <functional>
#include <stdexcept>

namespace picgallery {
namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using picserver::client::ReplyKind;

// How long a browser may use a picture without asking again.
constexpr const char* kPictureCaching = "max-age=60";
// Names whose last check the gallery remembers, at most (a name is a few dozen bytes).
constexpr std::size_t kMaxChecked = 100000;
// The longer of the picture server's two text replies: a reply longer than this is a picture.
const std::size_t kLongestTextReply =
    std::max(picserver::kPictureMissing.size(), picserver::kUnknownCommand.size()) + 2;

// Lets go of a string's memory.  (Assigning an empty string would not: libstdc++ copies a short
// string into the buffer the target has, and keeps that buffer.)
void letGo(std::string& bytes) {
  std::string().swap(bytes);
}

std::string hex(std::size_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

// Bytes in MiB with a decimal when it is not 0: "15.5 MiB", "64 MiB".
std::string mebibytes(std::size_t bytes) {
  const std::size_t tenths = bytes * 10 / (1024 * 1024);
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") +
         " MiB";
}

// An entity tag for bytes: their hash and their size.  Identical content, identical tag.
std::string entityTag(char kind, std::string_view bytes) {
  return std::string("\"") + kind + "-" + hex(std::hash<std::string_view>{}(bytes)) + "-" +
         hex(bytes.size()) + "\"";
}

bool matchesTag(const http::Request& req, std::string_view tag) {
  const auto wanted = req.find(bhttp::field::if_none_match);
  if (wanted == req.end()) {
    return false;
  }
  // "*", or a list of tags, possibly weak ones (W/"…"): look for the opaque text, quotes included.
  return wanted->value() == "*" || wanted->value().find(tag) != std::string_view::npos;
}

// What a Range header asks of a picture of `size` bytes.  Only a single range is honoured; a
// request for several gets the whole picture (so no response is ever larger than its picture),
// as does a header the gallery does not read.
struct Range {
  enum { Whole, Part, Unsatisfiable } kind = Whole;
  std::size_t first = 0;
  std::size_t last = 0;
};

std::optional<std::size_t> number(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

Range requestedRange(const http::Request& req, std::string_view tag, std::size_t size) {
  const auto header = req.find(bhttp::field::range);
  if (header == req.end()) {
    return {};
  }
  // A range that depends on a validator applies only while the picture still has that tag.
  const auto condition = req.find(bhttp::field::if_range);
  if (condition != req.end() && condition->value() != tag) {
    return {};
  }
  std::string_view spec = header->value();
  constexpr std::string_view kUnit = "bytes=";
  if (spec.substr(0, kUnit.size()) != kUnit || spec.find(',') != std::string_view::npos) {
    return {};
  }
  spec.remove_prefix(kUnit.size());
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) {
    return {};
  }
  const auto from = number(spec.substr(0, dash));
  const auto to = number(spec.substr(dash + 1));
  if (!from) {
    // "-N": the last N bytes.
    if (!to || dash != 0) {
      return {};
    }
    if (*to == 0 || size == 0) {
      return {Range::Unsatisfiable};
    }
    return {Range::Part, size - std::min(*to, size), size - 1};
  }
  if (dash + 1 != spec.size() && (!to || *to < *from)) {
    return {};
  }
  if (*from >= size) {
    return {Range::Unsatisfiable};
  }
  return {Range::Part, *from, std::min(to.value_or(size - 1), size - 1)};
}

// A picture (never markup: its type is one of PictureContentType's) goes without the pages'
// security policy, which would refuse the styles a browser gives an image opened on its own.
void noDocumentPolicy(http::Responder& r) {
  r.head().erase("Content-Security-Policy");
}

// The picture's name for saving it: its UTF-8 form, and an ASCII stand-in for old browsers.
std::string disposition(std::string_view wire) {
  const std::string shown = picserver::client::LocalName(wire);
  std::string ascii;
  for (const char c : shown) {
    const auto u = static_cast<unsigned char>(c);
    ascii.push_back(u < 0x20 || u >= 0x7F || c == '"' || c == '\\' ? '_' : c);
  }
  return "inline; filename=\"" + ascii + "\"; filename*=UTF-8''" + PercentEncode(shown);
}

// Reads a reply into `bytes` while it stays within `limit`, holding budget for it, waited for as
// `patience` says.  Throws ProtocolError.
boost::asio::awaitable<Collected> collect(PictureReply& reply, std::string& bytes, BudgetHold& hold,
                                          std::size_t limit, Patience patience) {
  // Whatever way this ends, the picture grows no more.
  struct Grown {
    BudgetHold& hold;
    ~Grown() { hold.StopGrowing(); }
  } grown{hold};
  const auto deadline = Clock::now() + kBudgetWait;
  for (;;) {
    if (bytes.size() > limit) {
      co_return Collected::TooLarge;
    }
    // (No co_await inside a condition: GCC 12 miscompiles some of them.)
    if (hold.held() < bytes.size() + kReadPiece) {
      const bool taken = co_await hold.Take(kReadPiece, deadline, patience);
      if (!taken) {
        co_return Collected::NoMemory;
      }
    }
    const bool more =
        co_await reply.ReadSome(bytes, std::min(kReadPiece, hold.held() - bytes.size()));
    if (!more) {
      co_return Collected::Whole;
    }
  }
}

// Passes a picture being streamed on: the bytes read so far, then the rest of its reply, a piece
// of the budget at a time.  False when `pass` did (the browser is gone), or when the budget stayed
// taken or the picture server failed midway (the response is cut, so the browser sees it
// incomplete, never as a shorter picture).
boost::asio::awaitable<bool>
relay(http::Responder& r, PictureReply& reply, std::string& bytes, BudgetHold& hold,
      const std::function<boost::asio::awaitable<bool>(std::string_view)>& pass) {
  for (;;) {
    const bool passed = co_await pass(bytes);
    if (!passed) {
      co_return false;
    }
    // (A picture's first bytes may have been many pieces: their room goes with their budget.)
    if (bytes.capacity() > kReadPiece) {
      letGo(bytes);
    }
    bytes.clear();
    hold.Release();
    const bool taken = co_await hold.Take(kReadPiece, Clock::now() + kBudgetWait);
    if (!taken) {
      r.Abort();
      co_return false;
    }
    bool more = false;
    try {
      more = co_await reply.ReadSome(bytes, kReadPiece);
    } catch (const ProtocolError&) {
      r.Abort();
      co_return false;
    }
    if (!more) {
      co_return true;
    }
  }
}

// Begins an entry of a ZIP; false for a name the archive refuses (before anything is written).
bool beginEntry(ZipStream& zip, std::string_view name, std::optional<std::uint64_t> size,
                std::time_t modified) {
  try {
    zip.Begin(name, size, modified);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// Reads a whole reply without the budget (a listing), at most `limit` bytes; nothing beyond.
boost::asio::awaitable<std::optional<std::string>> readAll(PictureReply& reply, std::size_t limit) {
  std::string bytes;
  for (;;) {
    const bool more = co_await reply.ReadSome(bytes, 64 * 1024);
    if (!more) {
      co_return bytes;
    }
    if (bytes.size() > limit) {
      co_return std::nullopt;
    }
  }
}

// The picture server at its address, or the one announced under a name, looked up on the CPU pool
// (a lookup blocks) and given up on within its timeout, or 3 s at most.
PictureSource makeSource(const Options& options, boost::asio::thread_pool& cpu) {
  if (options.serverName.empty()) {
    return PictureSource(options.server, options.fetchSlots, options.largestPicture);
  }
  namespace discovery = picserver::discovery;
  const auto wait = std::min<std::chrono::milliseconds>(options.server.timeout, kLookupWait);
  auto locate = [name = options.serverName, wait]() -> std::pair<std::string, std::uint16_t> {
    try {
      const discovery::Found found = discovery::Resolve(name, discovery::kPictureServiceType, wait);
      return {found.address, found.port};
    } catch (const discovery::DiscoveryError& e) {
      throw ProtocolError(ProtocolError::Kind::Refused, e.what());
    }
  };
  return PictureSource(options.server, options.fetchSlots, options.largestPicture,
                       options.serverName, std::move(locate), cpu);
}

} // namespace

Handlers::Handlers(const Options& options, boost::asio::thread_pool& cpu, std::size_t cpuThreads)
    : options_(options), cpu_(cpu), source_(makeSource(options, cpu)), cache_(options.cacheBytes),
      previewCache_(options.memoryBytes / 2), budget_(options.memoryBytes, kReadPiece),
      decoding_(cpuThreads) {}

Handlers::Task Handlers::decodersBusy(Responder& r) {
  r.head().set(bhttp::field::retry_after, "5");
  co_await Error(r, 503, "The gallery is decoding as many pictures as it may. Try again shortly.");
}

Handlers::Task Handlers::Error(Responder& r, unsigned status, std::string_view text) {
  r.head().result(status);
  r.head().set(bhttp::field::content_type, "text/html; charset=utf-8");
  r.head().set(bhttp::field::cache_control, "no-store");
  const Html page = ErrorPage(static_cast<int>(status), text);
  co_await r.Send(page.str());
}

Handlers::Task Handlers::serverFailure(Responder& r, const ProtocolError& failure) {
  // The server could not be reached or refused (502), or did not answer in time (504).
  const bool timedOut = failure.kind() == ProtocolError::Kind::NoAnswer ||
                        failure.kind() == ProtocolError::Kind::Stalled;
  co_await Error(r, timedOut ? 504 : 502,
                 "The picture server at " + source_.Name() +
                     " could not be asked: " + failure.what() + ".");
}

boost::asio::awaitable<std::optional<PictureReply>> Handlers::ask(Responder& r,
                                                                  std::string_view line) {
  std::optional<ProtocolError> failure;
  try {
    co_return co_await source_.Ask(line);
  } catch (const ProtocolError& e) {
    failure = e;
  }
  co_await serverFailure(r, *failure);
  co_return std::nullopt;
}

boost::asio::awaitable<std::shared_ptr<const Handlers::Listing>> Handlers::listing(Responder& r) {
  {
    picserver::MutexLock lock(listingMutex_);
    const auto age = listing_ ? Clock::now() - listing_->at : Clock::duration::max();
    // While one request asks anew, the others take the listing it replaces.
    if (age < kListingTrust || (refreshing_ && age < kStaleListing)) {
      co_return listing_;
    }
    refreshing_ = true;
  }
  // Whatever way this ends, the next request may ask anew.
  struct Refreshed {
    Handlers& self;
    ~Refreshed() {
      picserver::MutexLock lock(self.listingMutex_);
      self.refreshing_ = false;
    }
  } refreshed{*this};
  auto reply = co_await ask(r, "LST");
  if (!reply) {
    co_return nullptr;
  }
  std::optional<std::string> bytes;
  std::optional<ProtocolError> failure;
  try {
    bytes = co_await readAll(*reply, kMaxListingBytes);
  } catch (const ProtocolError& e) {
    failure = e;
  }
  if (failure) {
    co_await serverFailure(r, *failure);
    co_return nullptr;
  }
  if (!bytes) {
    co_await Error(
        r, 502, "The picture server at " + source_.Name() + " listed more than the gallery reads.");
    co_return nullptr;
  }
  if (const ReplyKind kind = picserver::client::Classify(*bytes); kind != ReplyKind::Data) {
    co_await Error(r, 502,
                   "The picture server at " + source_.Name() +
                       " did not list its pictures: it answered " +
                       (kind == ReplyKind::UnknownCommand ? "that it knows no such request."
                                                          : "that there is no such picture."));
    co_return nullptr;
  }
  auto made = std::make_shared<Listing>();
  for (auto& wire : picserver::client::SplitListing(*bytes)) {
    if (!wire.empty()) {
      std::string shown = picserver::client::LocalName(wire);
      made->names.push_back({std::move(wire), std::move(shown)});
    }
  }
  std::sort(made->names.begin(), made->names.end(), [](const ListedName& a, const ListedName& b) {
    if (NaturalLess(a.shown, b.shown)) {
      return true;
    }
    return !NaturalLess(b.shown, a.shown) && a.wire < b.wire;
  });
  made->page = GalleryPage(source_.Name(), made->names, share_).str();
  made->json = PictureListJson(source_.Name(), made->names);
  made->at = Clock::now();
  std::shared_ptr<const Listing> done = std::move(made);
  {
    picserver::MutexLock lock(listingMutex_);
    listing_ = done;
  }
  co_return done;
}

Handlers::Task Handlers::Page(Responder& r) {
  co_await sendListing(r, &Listing::page, "text/html; charset=utf-8");
}

Handlers::Task Handlers::PictureList(Responder& r) {
  co_await sendListing(r, &Listing::json, "application/json");
}

Handlers::Task Handlers::sendListing(Responder& r, std::string Listing::*form,
                                     std::string_view type) {
  const auto list = co_await listing(r);
  if (!list) {
    co_return;
  }
  r.head().set(bhttp::field::content_type, type);
  r.head().set(bhttp::field::cache_control, "no-cache");
  co_await r.Send((*list).*form);
}

std::size_t Handlers::wholeLimit(std::size_t wanted) const {
  // What collect() may hold beyond the limit: the piece that crosses it.
  const std::size_t share = budget_.AddressShare();
  return std::min(wanted, share > 2 * kReadPiece ? share - 2 * kReadPiece : 0);
}

boost::asio::awaitable<std::optional<Collected>>
Handlers::fetchPicture(Responder& r, const std::string& wire, std::optional<PictureReply>& reply,
                       std::string& bytes, BudgetHold& hold, std::size_t limit, bool streamable,
                       std::string* ownFailure) {
  const std::string line = "PIC " + wire;
  Collected collected = Collected::Whole;
  std::optional<ProtocolError> failure;
  try {
    reply = co_await source_.Ask(line);
    // What can be streamed begins its answer within the budget's wait; a thumbnail's source
    // waits its turn, as it cannot be made from part of the picture.
    collected = co_await collect(*reply, bytes, hold, limit,
                                 streamable ? Patience::Deadline : Patience::Turn);
  } catch (const ProtocolError& e) {
    failure = e;
  }
  if (failure) {
    // A failure of this picture alone, not of the server: said in its image, where there is one.
    if (ownFailure != nullptr && source_.Failing(line)) {
      *ownFailure =
          failure->kind() == ProtocolError::Kind::NoAnswer  ? "no answer from the picture server"
          : failure->kind() == ProtocolError::Kind::Stalled ? "the server stopped sending it"
                                                            : "longer than any picture";
      co_return Collected::Failing;
    }
    co_await serverFailure(r, *failure);
    co_return std::nullopt;
  }
  // A picture being streamed needs only a piece of the budget at a time, once it is known to be
  // a picture (longer than a text reply).
  if (collected == Collected::NoMemory && (!streamable || bytes.size() <= kLongestTextReply)) {
    r.head().set(bhttp::field::retry_after, "5");
    co_await Error(r, 503, "The gallery holds as many pictures as it may. Try again shortly.");
    co_return std::nullopt;
  }
  if (collected == Collected::Whole) {
    switch (picserver::client::Classify(bytes)) {
    case ReplyKind::PictureMissing:
      co_return Collected::Missing;
    case ReplyKind::UnknownCommand:
      co_await Error(r, 502,
                     "The picture server at " + source_.Name() + " did not take the request.");
      co_return std::nullopt;
    case ReplyKind::Data:
      break;
    }
  }
  co_return collected;
}

boost::asio::awaitable<std::optional<Collected>>
Handlers::fetchNamed(Responder& r, const std::string& wire, std::optional<PictureReply>& reply,
                     std::string& bytes, BudgetHold& hold, std::size_t wanted) {
  if (!picserver::client::CanBeAsked(wire)) {
    co_await Error(r, 404, "The picture server cannot be asked for a picture of that name.");
    co_return std::nullopt;
  }
  const auto fetched = co_await fetchPicture(r, wire, reply, bytes, hold, wholeLimit(wanted), true);
  if (fetched == Collected::Missing) {
    co_await Error(r, 404,
                   "The picture server has no picture \"" + picserver::client::LocalName(wire) +
                       "\".");
    co_return std::nullopt;
  }
  co_return fetched;
}

Handlers::Task Handlers::Picture(const Request& req, Responder& r, std::string wire) {
  std::optional<PictureReply> reply;
  BudgetHold hold(budget_, r.remoteAddress());
  std::string bytes;
  const auto fetched = co_await fetchNamed(r, wire, reply, bytes, hold, kWholePicture);
  if (!fetched) {
    co_return;
  }
  const Collected collected = *fetched;
  r.head().set(bhttp::field::cache_control, kPictureCaching);
  r.head().set(bhttp::field::content_disposition, disposition(wire));
  r.head().set(bhttp::field::content_type, PictureContentType(bytes));
  noDocumentPolicy(r);

  if (collected != Collected::Whole) {
    // Sent as it arrives, one piece of the budget at a time.  A transfer that fails midway ends
    // the response without its end, so the browser sees it incomplete, never as a shorter picture.
    const bool begun = co_await r.BeginStream();
    if (!begun || r.headOnly()) {
      co_return;
    }
    // What the browser does not take at once waits on disk; the piece's memory goes back.
    const auto drop = [&bytes, &hold] {
      letGo(bytes);
      hold.Release();
    };
    const bool relayed =
        co_await relay(r, *reply, bytes, hold,
                       [&r, &drop](std::string_view piece) { return r.WriteSpooled(piece, drop); });
    if (relayed) {
      co_await r.EndStream();
    }
    co_return;
  }

  const std::string tag = entityTag('p', bytes);
  r.head().set(bhttp::field::etag, tag);
  if (matchesTag(req, tag)) {
    r.head().result(bhttp::status::not_modified);
    r.head().erase(bhttp::field::content_type);
    r.head().erase(bhttp::field::content_disposition);
    co_await r.SendHeadOnly();
    co_return;
  }
  r.head().set(bhttp::field::accept_ranges, "bytes");
  const Range range = requestedRange(req, tag, bytes.size());
  // What the browser does not take at once waits on disk; the picture's memory goes back.
  const auto drop = [&bytes, &hold] {
    letGo(bytes);
    hold.Release();
  };
  switch (range.kind) {
  case Range::Whole:
    co_await r.SendSpooled(bytes, drop);
    co_return;
  case Range::Part:
    r.head().result(bhttp::status::partial_content);
    r.head().set(bhttp::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                  std::to_string(range.last) + "/" +
                                                  std::to_string(bytes.size()));
    co_await r.SendSpooled(
        std::string_view(bytes).substr(range.first, range.last - range.first + 1), drop);
    co_return;
  case Range::Unsatisfiable:
    r.head().erase(bhttp::field::content_disposition);
    r.head().set(bhttp::field::content_range, "bytes */" + std::to_string(bytes.size()));
    co_await Error(r, 416, "The picture has no such range of bytes.");
    co_return;
  }
}

Handlers::Task Handlers::Scaled(const Request& req, Responder& r, std::string wire,
                                const Scale& scale) {
  const auto unavailable = [&]() -> Task {
    // What cannot be fetched is shown as the image that says so: the grid and the viewer show
    // it, and the browser counts no failed load.
    r.head().set(bhttp::field::content_type, "image/svg+xml");
    r.head().set(bhttp::field::cache_control, "no-cache");
    co_await r.Send(assets::kUnavailable);
  };
  if (!picserver::client::CanBeAsked(wire)) {
    co_await unavailable();
    co_return;
  }
  ThumbnailCache& cache = scale.preview ? previewCache_ : cache_;
  // The previews belong to the address that asked for them last (the grid's thumbnails, small,
  // to all): one visitor going through many pushes out its own first.
  const std::string owner = scale.preview ? r.remoteAddress() : std::string();
  // The scale's key of a picture content's key: its kind letter in place of the content's.
  const auto keyOf = [&scale](std::string key) {
    key[1] = scale.kind;
    return key;
  };
  // A picture checked a moment ago is shown without asking again.
  if (const std::optional<Checked> recent = recentCheck(wire)) {
    const std::string key = keyOf(recent->key);
    if (const ThumbnailCache::Entry cached = cache.Find(key, owner)) {
      co_await sendScaled(req, r, *recent, key, cached);
      co_return;
    }
  }
  std::optional<PictureReply> reply;
  BudgetHold hold(budget_, r.remoteAddress());
  auto bytes = std::make_shared<std::string>();
  std::string failing;
  const auto collected = co_await fetchPicture(r, wire, reply, *bytes, hold,
                                               wholeLimit(kMaxThumbnailSource), false, &failing);
  if (!collected) {
    co_return;
  }
  if (*collected == Collected::Missing) {
    co_await unavailable();
    co_return;
  }
  if (*collected == Collected::Failing) {
    // Not kept: the picture source remembers the failure for as long as it stands.
    r.head().set(bhttp::field::content_type, "image/svg+xml");
    r.head().set(bhttp::field::cache_control, "no-cache");
    co_await r.Send(RefusedImage(failing).str());
    co_return;
  }
  const bool whole = *collected == Collected::Whole;
  Checked check{whole ? entityTag('t', *bytes) : "\"t-large\"", Clock::now(), {}};
  const std::string key = keyOf(check.key);
  // One image per picture content and scale, whatever the picture's name.
  ThumbnailCache::Entry image = cache.Find(key, owner);
  if (!image) {
    std::optional<Thumbnail> made;
    if (whole) {
      std::optional<Made> outcome = co_await makeScaled(r, bytes, scale);
      if (!outcome) {
        co_return;
      }
      made = std::move(outcome->image);
      check.refused = std::move(outcome->refused);
    } else {
      check.refused = "larger than " + mebibytes(wholeLimit(kMaxThumbnailSource));
    }
    if (made) {
      image = std::make_shared<const std::string>(std::move(made->jpeg));
      cache.Insert(key, image, owner);
    } else {
      // A picture that failed shows why; that is kept no longer than the check is trusted, so
      // the picture is tried again with it.
      image = std::make_shared<const std::string>(RefusedImage(check.refused).str());
      if (options_.thumbnailTrust > Clock::duration::zero()) {
        cache.Insert(key, image, owner, check.at + options_.thumbnailTrust);
      }
    }
  }
  bytes.reset();
  hold.Release();
  rememberCheck(wire, check);
  co_await sendScaled(req, r, check, key, image);
}

boost::asio::awaitable<std::optional<Handlers::Made>>
Handlers::makeScaled(Responder& r, std::shared_ptr<const std::string> jpeg, const Scale& scale) {
  const std::optional<DecodeQueue::Turn> turn =
      co_await decoding_.Enter(r.remoteAddress(), Clock::now() + kDecodeWait);
  if (!turn) {
    co_await decodersBusy(r);
    co_return std::nullopt;
  }
  // A job with the picture it reads.
  struct Making {
    Making(std::shared_ptr<const std::string> jpeg, const Scale& scale, std::size_t memory)
        : picture(std::move(jpeg)), job(*picture, scale.side, scale.quality, memory) {}
    std::shared_ptr<const std::string> picture;
    ThumbnailJob job;
  };
  // Reading the header and planning take CPU time too: away from the event loops, like the decode.
  std::shared_ptr<Making> making = co_await boost::asio::co_spawn(
      cpu_,
      [](std::shared_ptr<const std::string> bytes, Scale to,
         std::size_t memory) -> boost::asio::awaitable<std::shared_ptr<Making>> {
        co_return std::make_shared<Making>(std::move(bytes), to, memory);
      }(std::move(jpeg), scale, budget_.DecodingShare()),
      boost::asio::use_awaitable);
  if (!making->job.Refused().empty()) {
    co_return Made{std::nullopt, making->job.Refused()};
  }
  DecodingHold memory(budget_);
  const bool taken = co_await memory.Take(making->job.Memory(), Clock::now() + kBudgetWait);
  if (!taken) {
    r.head().set(bhttp::field::retry_after, "5");
    co_await Error(r, 503, "The gallery holds as many pictures as it may. Try again shortly.");
    co_return std::nullopt;
  }
  std::optional<Thumbnail> made = co_await boost::asio::co_spawn(
      cpu_,
      [](std::shared_ptr<Making> run) -> boost::asio::awaitable<std::optional<Thumbnail>> {
        co_return run->job.Run();
      }(making),
      boost::asio::use_awaitable);
  co_return Made{std::move(made), making->job.Refused()};
}

Handlers::Task Handlers::sendScaled(const Request& req, Responder& r, const Checked& check,
                                    const std::string& key, const ThumbnailCache::Entry& image) {
  // The browser may keep it for what is left of the time the gallery trusts it.
  const auto left =
      std::chrono::ceil<std::chrono::seconds>(options_.thumbnailTrust - (Clock::now() - check.at));
  r.head().set(bhttp::field::etag, key);
  r.head().set(bhttp::field::cache_control,
               "max-age=" + std::to_string(std::max<long long>(0, left.count())));
  if (matchesTag(req, key)) {
    r.head().result(bhttp::status::not_modified);
    co_await r.SendHeadOnly();
    co_return;
  }
  const bool jpeg = PictureContentType(*image) == "image/jpeg";
  r.head().set(bhttp::field::content_type, jpeg ? "image/jpeg" : "image/svg+xml");
  if (jpeg) {
    noDocumentPolicy(r);
  }
  co_await r.Send(*image);
}

Handlers::Task Handlers::Details(Responder& r, std::string wire) {
  std::optional<PictureReply> reply;
  BudgetHold hold(budget_, r.remoteAddress());
  auto first = std::make_shared<std::string>();
  const auto fetched = co_await fetchNamed(r, wire, reply, *first, hold, kDetailsPrefix);
  if (!fetched) {
    co_return;
  }
  PictureDetails details;
  {
    // Its EXIF is read on the thread pool in the address's turn, as a picture is decoded.
    const std::optional<DecodeQueue::Turn> turn =
        co_await decoding_.Enter(r.remoteAddress(), Clock::now() + kDecodeWait);
    if (!turn) {
      co_await decodersBusy(r);
      co_return;
    }
    details = co_await boost::asio::co_spawn(
        cpu_,
        [](std::shared_ptr<const std::string> bytes) -> boost::asio::awaitable<PictureDetails> {
          co_return ReadPictureDetails(std::string_view(*bytes).substr(0, kDetailsPrefix));
        }(first),
        boost::asio::use_awaitable);
  }
  // Why the gallery did not make its image, when its header does not say so already.
  if (details.problem.empty()) {
    if (const std::optional<Checked> recent = recentCheck(wire)) {
      details.problem = recent->refused;
    }
  }
  // The rest of a larger picture is only counted, a piece at a time in the place of the first.
  std::uint64_t size = first->size();
  std::string& bytes = *first;
  if (*fetched != Collected::Whole) {
    letGo(bytes);
    hold.Release();
    const bool taken = co_await hold.Take(kReadPiece, Clock::now() + kBudgetWait);
    if (!taken) {
      r.head().set(bhttp::field::retry_after, "5");
      co_await Error(r, 503, "The gallery holds as many pictures as it may. Try again shortly.");
      co_return;
    }
    std::optional<ProtocolError> failure;
    try {
      for (;;) {
        bytes.clear();
        const bool more = co_await reply->ReadSome(bytes, kReadPiece);
        size += bytes.size();
        if (!more) {
          break;
        }
      }
    } catch (const ProtocolError& e) {
      failure = e;
    }
    if (failure) {
      co_await serverFailure(r, *failure);
      co_return;
    }
  }
  r.head().set(bhttp::field::content_type, "application/json");
  r.head().set(bhttp::field::cache_control, kPictureCaching);
  co_await r.Send(PictureDetailsJson(picserver::client::LocalName(wire), size, details));
}

Handlers::Task Handlers::Archive(Responder& r, std::string filter) {
  // One download of an address at a time, a bounded number waiting, a few written at once.
  const std::string& address = r.remoteAddress();
  if (!archives_.Take(address, 1)) {
    r.head().set(bhttp::field::retry_after, "30");
    co_await Error(r, 503,
                   "The gallery writes one download at a time for each visitor, and as many as "
                   "it may now. Try again shortly.");
    co_return;
  }
  struct Counted {
    http::KeyedBound<std::string>& archives;
    const std::string& address;
    ~Counted() { archives.Give(address, 1); }
  } counted{archives_, address};
  const auto list = co_await listing(r);
  if (!list) {
    co_return;
  }
  const bool turn = co_await archiveTurns_.Take(kArchiveWait);
  if (!turn) {
    r.head().set(bhttp::field::retry_after, "30");
    co_await Error(r, 503, "The gallery writes as many downloads as it may. Try again shortly.");
    co_return;
  }
  struct Turn {
    SlotGate& turns;
    ~Turn() { turns.Give(); }
  } ourTurn{archiveTurns_};
  r.head().set(bhttp::field::content_type, "application/zip");
  r.head().set(bhttp::field::content_disposition, "attachment; filename=\"pictures.zip\"");
  r.head().set(bhttp::field::cache_control, "no-store");
  const bool begun = co_await r.BeginStream();
  if (!begun || r.headOnly()) {
    co_return;
  }
  ZipStream zip;
  const std::time_t now = std::time(nullptr);
  // Adds bytes to the entry begun and sends them on a piece at a time, so that no more than a
  // piece is ever held outside the budget (which holds `bytes` until they are sent); false when
  // the browser is gone.
  const auto add = [&](std::string_view bytes) -> boost::asio::awaitable<bool> {
    for (std::size_t at = 0; at == 0 || at < bytes.size(); at += kReadPiece) {
      zip.Write(bytes.substr(std::min(at, bytes.size()), kReadPiece));
      const std::string written = zip.Take();
      if (!written.empty()) {
        const bool sent = co_await r.Write(written);
        if (!sent) {
          co_return false;
        }
      }
    }
    co_return true;
  };
  std::string missing; // names left out, one to a line, with the reason
  std::vector<std::string> names;
  for (const ListedName& name : list->names) {
    if (!MatchesFilter(name.shown, filter)) {
      continue;
    }
    names.push_back(name.shown);
    if (!picserver::client::CanBeAsked(name.wire)) {
      missing += name.shown + ": the picture protocol cannot carry this name\r\n";
      continue;
    }
    std::optional<PictureReply> reply;
    // The downloads' share of the budget, not the address's: viewing pictures keeps its memory.
    BudgetHold hold(budget_, MemoryBudget::kArchives);
    std::string bytes;
    Collected collected = Collected::Whole;
    std::optional<ProtocolError> failure;
    try {
      reply = co_await source_.Ask("PIC " + name.wire);
      collected = co_await collect(*reply, bytes, hold, kArchiveWholePicture, Patience::Deadline);
    } catch (const ProtocolError& e) {
      failure = e;
    }
    if (failure) {
      missing += name.shown + ": " + failure->what() + "\r\n";
      continue;
    }
    if (collected == Collected::Whole) {
      const ReplyKind kind = picserver::client::Classify(bytes);
      if (kind != ReplyKind::Data) {
        missing += name.shown + (kind == ReplyKind::PictureMissing
                                     ? ": the picture server has no such picture\r\n"
                                     : ": the picture server did not take the request\r\n");
        continue;
      }
      if (!beginEntry(zip, name.shown, bytes.size(), now)) {
        missing += name.shown + ": the name cannot be written in a ZIP\r\n";
        continue;
      }
      const bool sent = co_await add(bytes);
      if (!sent) {
        co_return;
      }
      continue;
    }
    // A larger picture goes into the archive as it arrives, a piece of the budget at a time; one
    // that fails midway cannot be taken back out, so the whole download ends unfinished.
    if (!beginEntry(zip, name.shown, std::nullopt, now)) {
      missing += name.shown + ": the name cannot be written in a ZIP\r\n";
      continue;
    }
    const bool relayed = co_await relay(r, *reply, bytes, hold, add);
    if (!relayed) {
      co_return;
    }
  }
  if (!missing.empty()) {
    std::string listName = "MISSING.txt";
    for (int n = 2; std::find(names.begin(), names.end(), listName) != names.end(); ++n) {
      listName = "MISSING-" + std::to_string(n) + ".txt";
    }
    const std::string text = "These pictures are not in this archive:\r\n\r\n" + missing;
    zip.Begin(listName, text.size(), now);
    const bool sent = co_await add(text);
    if (!sent) {
      co_return;
    }
  }
  zip.Finish();
  const std::string end = zip.Take();
  const bool sent = co_await r.Write(end);
  if (sent) {
    co_await r.EndStream();
  }
}

Handlers::Task Handlers::Asset(const Request& req, Responder& r, std::string_view bytes,
                               std::string_view type) {
  const std::string tag = entityTag('s', bytes);
  r.head().set(bhttp::field::etag, tag);
  r.head().set(bhttp::field::cache_control, "no-cache");
  if (matchesTag(req, tag)) {
    r.head().result(bhttp::status::not_modified);
    co_await r.SendHeadOnly();
    co_return;
  }
  r.head().set(bhttp::field::content_type, type);
  co_await r.Send(bytes);
}

std::optional<Handlers::Checked> Handlers::recentCheck(const std::string& wire) {
  picserver::MutexLock lock(checkedMutex_);
  const auto found = checked_.find(wire);
  if (found == checked_.end() || Clock::now() - found->second.at >= options_.thumbnailTrust) {
    return std::nullopt;
  }
  return found->second;
}

void Handlers::rememberCheck(const std::string& wire, Checked check) {
  if (options_.thumbnailTrust <= Clock::duration::zero()) {
    return;
  }
  picserver::MutexLock lock(checkedMutex_);
  if (checked_.size() >= kMaxChecked) {
    const auto now = Clock::now();
    std::erase_if(checked_, [&](const auto& entry) {
      return now - entry.second.at >= options_.thumbnailTrust;
    });
    if (checked_.size() >= kMaxChecked) {
      checked_.clear();
    }
  }
  checked_[wire] = std::move(check);
}

} // namespace picgallery
