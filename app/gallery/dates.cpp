#include "app/gallery/dates.h"

#include "app/gallery/jpeg_segments.h"
#include "app/gallery/picture_details.h"
#include "client/names.h"
#include "client/reply.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace picgallery {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Names a worker looks through for the next to read before it lets its event loop do other work.
constexpr std::size_t kLookedAtOnce = 2000;
// How long a read waits for its turn at the decoding threads, and for its bytes of the budget.
constexpr auto kDateWait = std::chrono::seconds(30);
// After a failure, a worker waits this long before its next reading: a server that is gone is
// not asked for every name at once.
constexpr auto kAfterFailure = std::chrono::seconds(2);

} // namespace

DateReader::DateReader(PictureSource& source, MemoryBudget& budget, DecodeQueue& decoding,
                       asio::thread_pool& cpu)
    : source_(source), budget_(budget), decoding_(decoding), cpu_(cpu) {}

asio::awaitable<void> DateReader::Want(std::shared_ptr<const Listing> listing,
                                       asio::any_io_executor executor) {
  bool forget = false;
  std::size_t start = 0;
  {
    picserver::MutexLock lock(mutex_);
    const auto now = Clock::now();
    if (!listing_ || listing_->id != listing->id) {
      listing_ = listing;
      next_ = 0;
      lookedAgain_ = now;
      // Names no longer listed are forgotten once they are as many again as the listed ones.
      forget = known_.size() + failed_.size() > 2 * listing->names.size() + 1000;
    } else if (next_ >= listing_->names.size() && !failed_.empty() &&
               now - lookedAgain_ >= kDateRetry) {
      next_ = 0; // the names that failed, once more
      lookedAgain_ = now;
    }
    start = std::min(kDatesAtOnce - workers_, kDatesAtOnce);
    workers_ += start;
  }
  for (std::size_t i = 0; i < start; ++i) {
    asio::co_spawn(executor, work(), asio::detached);
  }
  if (forget) {
    co_await asio::co_spawn(
        cpu_,
        [](DateReader& self, std::shared_ptr<const Listing> kept) -> asio::awaitable<void> {
          std::unordered_map<std::string, Known> known;
          std::unordered_map<std::string, Clock::time_point> failed;
          picserver::MutexLock lock(self.mutex_);
          for (const ListedName& name : kept->names) {
            if (const auto found = self.known_.find(name.wire); found != self.known_.end()) {
              known.insert(self.known_.extract(found));
            }
            if (const auto found = self.failed_.find(name.wire); found != self.failed_.end()) {
              failed.insert(self.failed_.extract(found));
            }
          }
          self.known_.swap(known);
          self.failed_.swap(failed);
          co_return;
        }(*this, std::move(listing)),
        asio::use_awaitable);
  }
}

asio::awaitable<void> DateReader::work() {
  struct Leaving {
    DateReader& reader;
    ~Leaving() {
      picserver::MutexLock lock(reader.mutex_);
      --reader.workers_;
    }
  } leaving{*this};
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<ListedName> next;
    bool more = false;
    {
      picserver::MutexLock lock(mutex_);
      const auto now = Clock::now();
      for (std::size_t looked = 0; listing_ && next_ < listing_->names.size(); ++looked) {
        if (looked == kLookedAtOnce) {
          more = true;
          break;
        }
        const ListedName& name = listing_->names[next_++];
        const auto failed = failed_.find(name.wire);
        if (known_.contains(name.wire) || reading_.contains(name.wire) ||
            (failed != failed_.end() && now - failed->second < kDateRetry)) {
          continue;
        }
        next = name;
        reading_.insert(name.wire);
        break;
      }
    }
    if (!next) {
      if (!more) {
        co_return;
      }
      // Other work of the event loop first, then the next names.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    const std::optional<std::string> taken = co_await read(next->wire, next->shown);
    {
      picserver::MutexLock lock(mutex_);
      reading_.erase(next->wire);
      if (taken) {
        known_[next->wire] = Known{*taken, ++version_};
        failed_.erase(next->wire);
      } else {
        failed_[next->wire] = Clock::now();
      }
    }
    if (!taken) {
      pause.expires_after(kAfterFailure);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
}

asio::awaitable<std::optional<std::string>> DateReader::read(std::string wire, std::string shown) {
  std::string taken;
  if (picserver::client::CanBeAsked(wire)) {
    BudgetHold hold(budget_, kDatesOwner);
    const bool held = co_await hold.Take(kDateBytes, Clock::now() + kDateWait);
    if (!held) {
      co_return std::nullopt;
    }
    auto bytes = std::make_shared<std::string>();
    bool failed = false;
    try {
      // Up to the EXIF block, and not a byte more than needed for it: the reply is dropped, and
      // its connection closed, once it is in.
      PictureReply reply =
          co_await source_.AskInBackground("PIC " + wire, picserver::client::ReplyForm::Picture);
      for (;;) {
        const bool more = co_await reply.ReadSome(
            *bytes, std::min(kDatePiece, kDateBytes - std::min(kDateBytes, bytes->size())));
        const JpegSegments segments = ReadJpegSegments(*bytes);
        if (!more || !segments.exif.empty() || segments.end != JpegSegmentsEnd::kCut ||
            bytes->size() >= kDateBytes) {
          break;
        }
      }
    } catch (const ProtocolError&) {
      failed = true;
    }
    if (failed) {
      co_return std::nullopt;
    }
    if (!bytes->empty() &&
        picserver::client::Classify(*bytes) == picserver::client::ReplyKind::Data) {
      // The EXIF is read on the decoding threads, in a turn of the reading's own.
      const std::optional<DecodeQueue::Turn> turn =
          co_await decoding_.Enter(kDatesOwner, Clock::now() + kDateWait);
      if (!turn) {
        co_return std::nullopt;
      }
      taken = co_await asio::co_spawn(
          cpu_,
          [](std::shared_ptr<const std::string> first) -> asio::awaitable<std::string> {
            co_return TakenOf(*first);
          }(std::move(bytes)),
          asio::use_awaitable);
    }
  }
  if (taken.empty()) {
    taken = DateFromName(shown);
  }
  co_return taken;
}

std::optional<std::string> DateReader::Taken(const std::string& wire) const {
  picserver::MutexLock lock(mutex_);
  const auto found = known_.find(wire);
  if (found == known_.end()) {
    return std::nullopt;
  }
  return found->second.taken;
}

DateReader::Since DateReader::DatedSince(const Listing& listing, std::size_t from,
                                         std::size_t count, std::uint64_t since) const {
  Since result;
  picserver::MutexLock lock(mutex_);
  result.version = version_;
  result.complete =
      listing_ && listing_->id == listing.id && next_ >= listing_->names.size() && reading_.empty();
  const std::size_t end =
      std::min(listing.names.size(), from + std::min(count, listing.names.size()));
  for (std::size_t i = std::min(from, end); i < end; ++i) {
    const auto found = known_.find(listing.names[i].wire);
    if (found != known_.end() && found->second.version > since) {
      result.dated.push_back({i, found->second.taken});
    }
  }
  return result;
}

std::size_t DateReader::Reading() const {
  picserver::MutexLock lock(mutex_);
  return reading_.size();
}

} // namespace picgallery
