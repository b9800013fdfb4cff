#include "app/gallery/listing_cache.h"

#include "app/gallery/web_text.h"
#include "client/names.h"

#include <algorithm>

namespace picgallery {

using Clock = std::chrono::steady_clock;

std::shared_ptr<const Listing> Listing::Of(std::string_view reply) {
  auto made = std::make_shared<Listing>();
  for (auto& wire : picserver::client::SplitListing(reply)) {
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
  made->at = Clock::now();
  return made;
}

boost::asio::awaitable<std::shared_ptr<const Listing>> ListingCache::Get(const Ask& ask) {
  {
    picserver::MutexLock lock(mutex_);
    const auto age = listing_ ? Clock::now() - listing_->at : Clock::duration::max();
    // While one request asks anew, the others take the listing it replaces.
    if (age < kListingTrust || (refreshing_ && age < kStaleListing)) {
      co_return listing_;
    }
    refreshing_ = true;
  }
  // Whatever way this ends, the next request may ask anew.
  struct Refreshed {
    ListingCache& cache;
    ~Refreshed() {
      picserver::MutexLock lock(cache.mutex_);
      cache.refreshing_ = false;
    }
  } refreshed{*this};
  std::shared_ptr<const Listing> asked = co_await ask();
  if (asked) {
    picserver::MutexLock lock(mutex_);
    listing_ = asked;
  }
  co_return asked;
}

} // namespace picgallery
