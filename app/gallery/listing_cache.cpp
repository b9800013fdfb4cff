/*
 * Turns a listing reply into an immutable, sorted Listing and shares the latest one between
 * requests. Of() splits the reply, sorts the names and records the reply's hash and size, which
 * MadeOf() later compares. Get() decides under the mutex whether to return the held listing or
 * await `ask`, then stores what came back.
 */
#include "app/gallery/listing_cache.h"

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
      // Made before `wire` is moved from in the next statement.
      std::string shown = picserver::client::LocalName(wire);
      made->names.push_back({std::move(wire), std::move(shown)});
    }
  }
  made->names.shrink_to_fit();
  // Each name's key made once (a comparison of two keys is one of bytes); the English order is
  // that of `names` itself, the Czech one a permutation of it.
  const auto order = [&made](Language language) {
    std::vector<std::string> keys;
    keys.reserve(made->names.size());
    for (const ListedName& name : made->names) {
      keys.push_back(CollationKey(language, name.shown));
    }
    std::vector<std::uint32_t> positions(made->names.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
      positions[i] = static_cast<std::uint32_t>(i);
    }
    std::sort(positions.begin(), positions.end(), [&](std::uint32_t a, std::uint32_t b) {
      // std::sort is not stable, so equal keys need the wire bytes for a repeatable order.
      return keys[a] != keys[b] ? keys[a] < keys[b] : made->names[a].wire < made->names[b].wire;
    });
    return positions;
  };
  {
    const std::vector<std::uint32_t> english = order(Language::English);
    std::vector<ListedName> sorted;
    sorted.reserve(made->names.size());
    for (const std::uint32_t i : english) {
      sorted.push_back(std::move(made->names[i]));
    }
    made->names = std::move(sorted);
  }
  // Must follow the reordering of `names`, since these positions index its final order.
  made->czech = order(Language::Czech);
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
    // With no listing the age is the maximum, so both tests fail and the request asks. At 3 s old,
    // the first request asks and others get the old listing; at 6 s all ask.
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
    // Released at the end of this block, before `refreshed` locks the same mutex.
    picserver::MutexLock lock(mutex_);
    listing_ = asked;
    // Renewed even if `ask` returned the held listing; a failure leaves the old time.
    at_ = Clock::now();
  }
  co_return asked;
}

} // namespace picgallery
