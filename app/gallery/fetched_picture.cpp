#include "app/gallery/fetched_picture.h"

#include <algorithm>

namespace picgallery {
namespace {

using Clock = std::chrono::steady_clock;

// Reads a reply into `picture.bytes` while it stays within `limit`, holding budget for it, waited
// for as `patience` says.  Throws ProtocolError.
boost::asio::awaitable<Collected> collect(FetchedPicture& picture, std::size_t limit,
                                          Patience patience) {
  BudgetHold& hold = picture.hold;
  std::string& bytes = picture.bytes;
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
        co_await picture.reply->ReadSome(bytes, std::min(kReadPiece, hold.held() - bytes.size()));
    if (!more) {
      co_return Collected::Whole;
    }
  }
}

} // namespace

boost::asio::awaitable<FetchedPicture>
FetchedPicture::Fetch(PictureSource& source, MemoryBudget& budget, const std::string& owner,
                      const std::string& wire, std::size_t limit, Patience patience) {
  FetchedPicture picture(budget, owner);
  const std::string line = "PIC " + wire;
  picture.reply.emplace(co_await source.Ask(line, picserver::client::ReplyForm::Picture));
  picture.outcome = co_await collect(picture, limit, patience);
  co_return picture;
}

boost::asio::awaitable<bool>
FetchedPicture::Relay(http::Responder& r,
                      const std::function<boost::asio::awaitable<bool>(std::string_view)>& pass) {
  for (;;) {
    const bool passed = co_await pass(bytes);
    if (!passed) {
      co_return false;
    }
    // (A picture's first bytes may have been many pieces: their room goes with their budget.)
    if (bytes.capacity() > kReadPiece) {
      LetGo(bytes);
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
      more = co_await reply->ReadSome(bytes, kReadPiece);
    } catch (const ProtocolError&) {
      r.Abort();
      co_return false;
    }
    if (!more) {
      co_return true;
    }
  }
}

boost::asio::awaitable<std::uint64_t>
FetchedPicture::CountRest(const std::function<void(std::string_view)>& seen) {
  std::uint64_t size = 0;
  for (;;) {
    bytes.clear();
    const bool more = co_await reply->ReadSome(bytes, kReadPiece);
    size += bytes.size();
    if (seen) {
      seen(bytes);
    }
    if (!more) {
      co_return size;
    }
  }
}

} // namespace picgallery
