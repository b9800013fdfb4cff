#include "app/gallery/handlers.h"

#include "app/gallery/assets.h"
#include "app/gallery/catalogue.h"
#include "app/gallery/jpeg_segments.h"
#include "app/gallery/picture_details.h"
#include "app/gallery/thumbnail.h"
#include "app/gallery/web_text.h"
#include "base/protocol.h"
#include "client/names.h"
#include "client/reply.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>

namespace picgallery {
namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using picserver::client::ReplyKind;

// How long a browser may use a picture without asking again.
constexpr const char* kPictureCaching = "max-age=60";
// The longer of the picture server's two text replies: a reply longer than this is a picture.
const std::size_t kLongestTextReply =
    std::max(picserver::kPictureMissing.size(), picserver::kUnknownCommand.size()) + 2;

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
  return ContentDisposition("inline", picserver::client::LocalName(wire));
}

} // namespace

Handlers::Handlers(const Options& options, boost::asio::thread_pool& cpu, std::size_t cpuThreads)
    : options_(options), cpu_(cpu), source_(PictureSource::For(options, cpu.get_executor())),
      cache_(options.cacheBytes), previewCache_(options.memoryBytes / 2),
      budget_(options.memoryBytes, kReadPiece), decoding_(cpuThreads),
      checks_(options.thumbnailTrust), naming_(options), dates_(source_, budget_, decoding_, cpu) {}

Handlers::Task Handlers::decodersBusy(Responder& r) {
  r.head().set(bhttp::field::retry_after, "5");
  const std::string text = texts(r).Text("error_decoders_busy");
  co_await Error(r, 503, text);
}

Handlers::Task Handlers::budgetFull(Responder& r) {
  r.head().set(bhttp::field::retry_after, "5");
  const std::string text = texts(r).Text("error_budget_full");
  co_await Error(r, 503, text);
}

Language Handlers::LanguageOf(const Request& req) {
  std::vector<std::string_view> cookies;
  for (auto [field, end] = req.equal_range(bhttp::field::cookie); field != end; ++field) {
    cookies.push_back(field->value());
  }
  return ChooseLanguage(cookies, req[bhttp::field::accept_language]);
}

const Catalogue& Handlers::texts(Responder& r) {
  r.head().set(bhttp::field::vary, kVaryLanguage);
  return Catalogue::Of(LanguageOf(r.request()));
}

Handlers::Task Handlers::Error(Responder& r, unsigned status, std::string_view text) {
  r.head().result(status);
  r.head().set(bhttp::field::content_type, "text/html; charset=utf-8");
  r.head().set(bhttp::field::cache_control, "no-store");
  const Catalogue& catalogue = texts(r);
  const Html page = ErrorPage(static_cast<int>(status),
                              naming_.Shown(r.remoteAddress(), std::string(text)), catalogue);
  co_await r.Send(page.str());
}

Handlers::Task Handlers::serverFailure(Responder& r, const ProtocolError& failure) {
  // The server could not be reached, refused or broke the protocol's rules (502), or did not
  // answer in time (504).
  const bool timedOut = failure.kind() == ProtocolError::Kind::NoAnswer ||
                        failure.kind() == ProtocolError::Kind::Stalled;
  const std::string text = texts(r).Text("error_server_failure",
                                         {{"server", serverText(r)}, {"failure", failure.what()}});
  co_await Error(r, timedOut ? 504 : 502, text);
}

template <class T>
boost::asio::awaitable<std::optional<T>> Handlers::orServerFailure(Responder& r,
                                                                   boost::asio::awaitable<T> step) {
  Asked<T> asked = co_await Catch(std::move(step));
  if (asked.failure) {
    co_await serverFailure(r, *asked.failure);
  }
  co_return std::move(asked.value);
}

boost::asio::awaitable<std::shared_ptr<const Listing>> Handlers::listing(Responder& r) {
  const ListingCache::Ask ask = [this, &r](std::shared_ptr<const Listing> held) {
    return askListing(r, std::move(held));
  };
  co_return co_await listings_.Get(ask);
}

boost::asio::awaitable<std::string> Handlers::readListing() {
  PictureReply reply = co_await source_.Ask("LST", picserver::client::ReplyForm::Listing);
  std::string bytes;
  for (;;) {
    const bool more = co_await reply.ReadSome(bytes, 64 * 1024);
    if (!more || bytes.size() > kMaxListingBytes) {
      co_return bytes;
    }
  }
}

boost::asio::awaitable<std::shared_ptr<const Listing>>
Handlers::askListing(Responder& r, std::shared_ptr<const Listing> held) {
  std::optional<std::string> bytes = co_await orServerFailure(r, readListing());
  if (!bytes) {
    co_return nullptr;
  }
  const auto tooMany = [&]() -> Task {
    const std::string most = std::to_string(kMaxListingNames / 1000) + " 000";
    const std::string text =
        texts(r).Text("error_listing_too_long", {{"server", serverText(r)}, {"most", most}});
    co_await Error(r, 502, text);
  };
  if (bytes->size() > kMaxListingBytes) {
    co_await tooMany();
    co_return nullptr;
  }
  if (const ReplyKind kind = picserver::client::Classify(*bytes); kind != ReplyKind::Data) {
    const std::string text =
        texts(r).Text(kind == ReplyKind::UnknownCommand ? "error_listing_unknown_request"
                                                        : "error_listing_no_picture",
                      {{"server", serverText(r)}});
    co_await Error(r, 502, text);
    co_return nullptr;
  }
  // Its names split, read and put in order on the thread pool: some hundreds of milliseconds for
  // a large folder, which no event loop waits for.  The same bytes as before, the same listing.
  auto reply = std::make_shared<const std::string>(std::move(*bytes));
  std::shared_ptr<const Listing> made = co_await boost::asio::co_spawn(
      cpu_,
      [](std::shared_ptr<const std::string> listed, std::shared_ptr<const Listing> before)
          -> boost::asio::awaitable<std::shared_ptr<const Listing>> {
        if (before && before->MadeOf(*listed)) {
          co_return before;
        }
        co_return Listing::Of(*listed);
      }(reply, std::move(held)),
      boost::asio::use_awaitable);
  if (!made) {
    co_await tooMany();
  }
  co_return made;
}

std::string Handlers::serverText(const Responder& r) const {
  return naming_.For(r.remoteAddress()).text;
}

Handlers::Task Handlers::Page(Responder& r, std::size_t from) {
  const auto list = co_await listing(r);
  if (!list) {
    co_return;
  }
  r.head().set(bhttp::field::content_type, "text/html; charset=utf-8");
  r.head().set(bhttp::field::cache_control, "no-cache");
  const Catalogue& catalogue = texts(r);
  const Language language = catalogue.language();
  co_await r.Send(GalleryPage(naming_.For(r.remoteAddress()), list->InOrder(language),
                              share_[static_cast<std::size_t>(language)], from, list->id, catalogue)
                      .str());
}

Handlers::Task Handlers::PictureList(Responder& r, std::optional<std::size_t> from,
                                     std::optional<std::size_t> count, Language order) {
  const auto list = co_await listing(r);
  if (!list) {
    co_return;
  }
  r.head().set(bhttp::field::content_type, "application/json");
  r.head().set(bhttp::field::cache_control, "no-cache");
  const OrderedNames names = list->InOrder(order);
  std::optional<ListPage> page;
  std::size_t first = 0;
  std::size_t end = names.size();
  if (from || count) {
    first = std::min(from.value_or(0), names.size());
    end = first + std::min(count.value_or(kListPageNames), names.size() - first);
    page = ListPage{names.size(), list->id, first};
  }
  // A part of the document at a time, a few hundred pictures each, each written before the next
  // is made: the whole list of a large folder is never held, nor made in one go.
  const bool begun = co_await r.BeginStream();
  if (!begun || r.headOnly()) {
    co_return;
  }
  bool sent = co_await r.Write(PictureListBegin(serverText(r), page));
  for (std::size_t at = first; sent && at < end; at += kListChunkNames) {
    sent = co_await r.Write(
        PictureListEntries(names, at, std::min(kListChunkNames, end - at), at == first));
  }
  if (sent) {
    sent = co_await r.Write(PictureListEnd());
  }
  if (sent) {
    co_await r.EndStream();
  }
}

std::size_t Handlers::wholeLimit(std::size_t wanted) const {
  // What collect() may hold beyond the limit: the piece that crosses it.
  const std::size_t share = budget_.AddressShare();
  return std::min(wanted, share > 2 * kReadPiece ? share - 2 * kReadPiece : 0);
}

boost::asio::awaitable<std::optional<FetchedPicture>>
Handlers::fetchPicture(Responder& r, AddressedName& name, std::size_t limit, bool streamable,
                       bool ownFailures) {
  {
    std::optional<FetchedPicture> fetched =
        co_await fetchOne(r, name.wire, limit, streamable, ownFailures);
    if (!fetched || fetched->outcome != Collected::Missing || !name.other) {
      co_return fetched;
    }
  }
  // The address's other reading, as addresses were before they held UTF-8.
  name.wire = std::move(*name.other);
  name.other.reset();
  co_return co_await fetchOne(r, name.wire, limit, streamable, ownFailures);
}

boost::asio::awaitable<std::optional<FetchedPicture>>
Handlers::fetchOne(Responder& r, const std::string& wire, std::size_t limit, bool streamable,
                   bool ownFailures) {
  // What can be streamed begins its answer within the budget's wait; a thumbnail's source waits
  // its turn, as it cannot be made from part of the picture.
  Asked<FetchedPicture> asked =
      co_await Catch(FetchedPicture::Fetch(source_, budget_, r.remoteAddress(), wire, limit,
                                           streamable ? Patience::Deadline : Patience::Turn));
  if (asked.failure) {
    // A failure of this picture alone, not of the server: said in its image, where there is one.
    if (ownFailures && source_.Failing("PIC " + wire)) {
      FetchedPicture failing(budget_, r.remoteAddress());
      failing.outcome = Collected::Failing;
      const ProtocolError::Kind kind = asked.failure->kind();
      failing.failing = kind == ProtocolError::Kind::NoAnswer  ? "no answer from the picture server"
                        : kind == ProtocolError::Kind::Stalled ? "the server stopped sending it"
                                                               : "longer than any picture";
      co_return failing;
    }
    co_await serverFailure(r, *asked.failure);
    co_return std::nullopt;
  }
  FetchedPicture& picture = *asked.value;
  // A picture being streamed needs only a piece of the budget at a time, once it is known to be
  // a picture (longer than a text reply).
  if (picture.outcome == Collected::NoMemory &&
      (!streamable || picture.bytes.size() <= kLongestTextReply)) {
    co_await budgetFull(r);
    co_return std::nullopt;
  }
  if (picture.outcome == Collected::Whole) {
    switch (picserver::client::Classify(picture.bytes)) {
    case ReplyKind::PictureMissing:
      picture.outcome = Collected::Missing;
      break;
    case ReplyKind::UnknownCommand: {
      const std::string text =
          texts(r).Text("error_request_not_taken", {{"server", serverText(r)}});
      co_await Error(r, 502, text);
    }
      co_return std::nullopt;
    case ReplyKind::Data:
      break;
    }
  }
  co_return std::move(asked.value);
}

boost::asio::awaitable<std::optional<FetchedPicture>>
Handlers::fetchNamed(Responder& r, AddressedName& name, std::size_t wanted) {
  if (!picserver::client::CanBeAsked(name.wire)) {
    const std::string text = texts(r).Text("error_cannot_ask");
    co_await Error(r, 404, text);
    co_return std::nullopt;
  }
  std::optional<FetchedPicture> fetched = co_await fetchPicture(r, name, wholeLimit(wanted), true);
  if (fetched && fetched->outcome == Collected::Missing) {
    const std::string shown = picserver::client::LocalName(name.wire);
    const std::string text = texts(r).Text("error_no_picture", {{"name", shown}});
    co_await Error(r, 404, text);
    co_return std::nullopt;
  }
  co_return fetched;
}

Handlers::Task Handlers::Picture(const Request& req, Responder& r, AddressedName name) {
  std::optional<FetchedPicture> fetched = co_await fetchNamed(r, name, kWholePicture);
  if (!fetched) {
    co_return;
  }
  FetchedPicture& picture = *fetched;
  const std::string& bytes = picture.bytes;
  r.head().set(bhttp::field::cache_control, kPictureCaching);
  r.head().set(bhttp::field::content_disposition, disposition(name.wire));
  r.head().set(bhttp::field::content_type, PictureContentType(bytes));
  noDocumentPolicy(r);
  // What the browser does not take at once waits on disk; the bytes' memory goes back.
  const auto drop = [&picture] { picture.Drop(); };

  if (picture.outcome != Collected::Whole) {
    // Sent as it arrives, one piece of the budget at a time.  A transfer that fails midway ends
    // the response without its end, so the browser sees it incomplete, never as a shorter picture.
    const bool begun = co_await r.BeginStream();
    if (!begun || r.headOnly()) {
      co_return;
    }
    const std::function<boost::asio::awaitable<bool>(std::string_view)> pass =
        [&r, &drop](std::string_view piece) { return r.WriteSpooled(piece, drop); };
    const bool relayed = co_await picture.Relay(r, pass);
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
    const std::string text = texts(r).Text("error_range");
    co_await Error(r, 416, text);
    co_return;
  }
}

Handlers::Task Handlers::Scaled(const Request& req, Responder& r, AddressedName name,
                                const Scale& scale) {
  const std::string& wire = name.wire; // the one the picture server gave, once fetched
  const auto unavailable = [&]() -> Task {
    // What cannot be fetched is shown as the image that says so: the grid and the viewer show
    // it, and the browser counts no failed load.
    r.head().set(bhttp::field::content_type, "image/svg+xml");
    r.head().set(bhttp::field::cache_control, "no-cache");
    co_await r.Send(UnavailableImage(texts(r)).str());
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
  if (const std::optional<Checked> recent = checks_.Recent(wire)) {
    const std::string key = keyOf(recent->key);
    if (const ThumbnailCache::Entry cached = cache.Find(key, owner)) {
      co_await sendScaled(req, r, *recent, key, cached);
      co_return;
    }
  }
  std::optional<FetchedPicture> fetched =
      co_await fetchPicture(r, name, wholeLimit(kMaxThumbnailSource), false, true);
  if (!fetched) {
    co_return;
  }
  if (fetched->outcome == Collected::Missing) {
    co_await unavailable();
    co_return;
  }
  if (fetched->outcome == Collected::Failing) {
    // Not kept: the picture source remembers the failure for as long as it stands.
    r.head().set(bhttp::field::content_type, "image/svg+xml");
    r.head().set(bhttp::field::cache_control, "no-cache");
    co_await r.Send(RefusedImage(fetched->failing, texts(r)).str());
    co_return;
  }
  // The picture's bytes, shared with the decoding thread.
  auto bytes = std::make_shared<std::string>(std::move(fetched->bytes));
  const bool whole = fetched->outcome == Collected::Whole;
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
  fetched->hold.Release();
  checks_.Remember(wire, check);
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
    co_await budgetFull(r);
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
  const bool jpeg = PictureContentType(*image) == "image/jpeg";
  // The image of a refused picture says why in the visitor's language: a tag of each language.
  std::string tag = key;
  ThumbnailCache::Entry body = image;
  if (!jpeg && !check.refused.empty()) {
    const Catalogue& catalogue = texts(r);
    tag.insert(tag.size() - 1, "-" + std::string(LanguageTag(catalogue.language())));
    body = std::make_shared<const std::string>(RefusedImage(check.refused, catalogue).str());
  }
  r.head().set(bhttp::field::etag, tag);
  r.head().set(bhttp::field::cache_control,
               "max-age=" + std::to_string(std::max<long long>(0, left.count())));
  if (matchesTag(req, tag)) {
    r.head().result(bhttp::status::not_modified);
    co_await r.SendHeadOnly();
    co_return;
  }
  r.head().set(bhttp::field::content_type, jpeg ? "image/jpeg" : "image/svg+xml");
  if (jpeg) {
    noDocumentPolicy(r);
  }
  co_await r.Send(*body);
}

Handlers::Task Handlers::Details(Responder& r, AddressedName name) {
  std::optional<FetchedPicture> fetched = co_await fetchNamed(r, name, kDetailsPrefix);
  const std::string& wire = name.wire;
  if (!fetched) {
    co_return;
  }
  // The picture's first bytes, shared with the thread that reads them.
  auto first = std::make_shared<const std::string>(std::move(fetched->bytes));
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
  // Whether the picture's bytes are whole, read as they come: its first bytes here, the rest as
  // they are counted.
  JpegStructure structure;
  structure.Feed(*first);
  // The rest of a larger picture is only counted, a piece at a time in the place of the first.
  std::uint64_t size = first->size();
  if (fetched->outcome != Collected::Whole) {
    first.reset();
    fetched->Drop();
    const bool taken = co_await fetched->hold.Take(kReadPiece, Clock::now() + kBudgetWait);
    if (!taken) {
      co_await budgetFull(r);
      co_return;
    }
    const std::function<void(std::string_view)> seen = [&structure](std::string_view piece) {
      structure.Feed(piece);
    };
    const std::optional<std::uint64_t> rest = co_await orServerFailure(r, fetched->CountRest(seen));
    if (!rest) {
      co_return;
    }
    size += *rest;
  }
  // Why the gallery does not show the picture, when its header does not say so already: what
  // its decode found, when it was decoded a moment ago, else what its bytes show.
  if (details.problem.empty()) {
    if (const std::optional<Checked> recent = checks_.Recent(wire)) {
      details.problem = recent->refused;
    } else {
      details.problem = JpegStructure::Reason(structure.End());
    }
  }
  r.head().set(bhttp::field::content_type, "application/json");
  r.head().set(bhttp::field::cache_control, kPictureCaching);
  co_await r.Send(PictureDetailsJson(picserver::client::LocalName(wire), size, details));
}

Handlers::Task Handlers::Dates(Responder& r, std::uint64_t since) {
  const auto list = co_await listing(r);
  if (!list) {
    co_return;
  }
  co_await dates_.Want(list, co_await boost::asio::this_coro::executor);
  r.head().set(bhttp::field::content_type, "application/json");
  r.head().set(bhttp::field::cache_control, "no-store");
  const bool begun = co_await r.BeginStream();
  if (!begun || r.headOnly()) {
    co_return;
  }
  // The names looked through a few thousand at a time, each part written before the next.
  const std::vector<ListedName>& names = list->names;
  const DateReader::Since first = dates_.DatedSince(*list, 0, 0, since);
  bool sent = co_await r.Write(
      "{\"listing\":\"" + list->id + "\",\"version\":" + std::to_string(first.version) +
      ",\"complete\":" + (first.complete ? "true" : "false") + ",\"dates\":{");
  bool any = false;
  for (std::size_t at = 0; sent && at < names.size(); at += kListPageNames) {
    const DateReader::Since part = dates_.DatedSince(*list, at, kListPageNames, since);
    std::string json;
    for (const DateReader::Dated& dated : part.dated) {
      // An address holds only unreserved characters and "%": no escape needed.
      json += (any ? ",\"" : "\"") + NameInAddress(names[dated.index].wire) +
              "\":" + (dated.taken.empty() ? std::string("null") : "\"" + dated.taken + "\"");
      any = true;
    }
    if (!json.empty()) {
      sent = co_await r.Write(json);
    }
  }
  if (sent) {
    sent = co_await r.Write("}}\n");
  }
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

} // namespace picgallery
