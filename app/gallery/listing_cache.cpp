#include "app/gallery/listing_cache.h"

#include "app/gallery/web_text.h"
#include "client/names.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace picgallery {

std::shared_ptr<const Listing> Listing::Of(std::string_view reply) {
  if (static_cast<std::size_t>(std::count(reply.begin(), reply.end(), ',')) >= kMaxListingNames) {
    return nullptr;
  }
  auto made = std::make_shared<Listing>();
  for (auto& wire : picserver::client::SplitListing(reply)) {
    if (!wire.empty()) {
      std::string shown = picserver::client::LocalName(wire);
      made->names.push_back({std::move(wire), std::move(shown)});
    }
  }
  made->names.shrink_to_fit();
  std::sort(made->names.begin(), made->names.end(), [](const ListedName& a, const ListedName& b) {
    if (NaturalLess(a.shown, b.shown)) {
      return true;
    }
    return !NaturalLess(b.shown, a.shown) && a.wire < b.wire;
  });
  made->replyHash = std::hash<std::string_view>{}(reply);
  made->replySize = reply.size();
  char id[24];
  std::snprintf(id, sizeof id, "%zx", made->replyHash);
  made->id = id;
  return made;
}

bool Listing::MadeOf(std::string_view reply) const {
  return reply.size() == replySize && std::hash<std::string_view>{}(reply) == replyHash;
}

boost::asio::awaitable<std::shared_ptr<const Listing>> ListingCache::Get(const Ask& ask) {
  std::shared_ptr<const Listing> held;
  {
    picserver::MutexLock lock(mutex_);
    const auto age = listing_ ? Clock::now() - at_ : Clock::duration::max();
    // While one request asks anew, the others take the listing it replaces.
    if (age < kListingTrust || (refreshing_ && age < kStaleListing)) {
      co_return listing_;
    }
    refreshing_ = true;
    held = listing_;
  }
  // Whatever way this ends, the next request may ask anew.
  struct Refreshed {
    ListingCache& cache;
    ~Refreshed() {
      picserver::MutexLock lock(cache.mutex_);
      cache.refreshing_ = false;
    }
  } refreshed{*this};
  std::shared_ptr<const Listing> asked = co_await ask(std::move(held));
  if (asked) {
    picserver::MutexLock lock(mutex_);
    listing_ = asked;
    at_ = Clock::now();
  }
  co_return asked;
}

} // namespace picgallery
