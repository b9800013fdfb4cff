/*
 * Keeps one recency list per owner and an index from key to list node, so lookup, move and removal
 * search no list. A hit moves its node to the front of the asking owner's list; an insertion adds
 * one there, then evicts. Both remove through erase, which keeps index, owner bytes and total in
 * step under the mutex.
 */
#include "app/gallery/thumbnail_cache.h"

#include <utility>

namespace picgallery {

ThumbnailCache::Entry ThumbnailCache::Find(const std::string& key, const std::string& owner) {
  picserver::MutexLock lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) {
    return nullptr;
  }
  const Items::iterator item = found->second;
  // An expired item stays counted until it is looked up, replaced or evicted.
  if (Clock::now() >= item->expires) {
    erase(key);
    return nullptr;
  }
  Owner& from = owners_[item->owner];
  Owner& to = owners_[owner];
  const std::size_t bytes = cost(*item);
  // Splicing relinks the node, so the iterator in index_ stays valid.
  to.items.splice(to.items.begin(), from.items, item);
  if (&from != &to) {
    from.bytes -= bytes;
    to.bytes += bytes;
    const std::string previous = std::exchange(item->owner, owner);
    if (from.items.empty()) {
      owners_.erase(previous);
    }
  }
  return item->thumbnail;
}

void ThumbnailCache::Insert(const std::string& key, Entry thumbnail, const std::string& owner,
                            Clock::time_point expires) {
  // cost() dereferences the thumbnail; a null one leaves the stored entry alone.
  if (!thumbnail) {
    return;
  }
  picserver::MutexLock lock(mutex_);
  // Comes before the size check, so an oversized replacement still removes the old thumbnail.
  erase(key);
  Item item{key, std::move(thumbnail), owner, expires};
  const std::size_t bytes = cost(item);
  if (bytes > maxBytes_) {
    return;
  }
  Owner& to = owners_[owner];
  to.items.push_front(std::move(item));
  to.bytes += bytes;
  bytes_ += bytes;
  index_.emplace(key, to.items.begin());
  // With a bound of 100, A at 60 and B at 50, A's last item goes. Emptied owners are erased, so
  // back() has an item.
  while (bytes_ > maxBytes_) {
    auto most = owners_.begin();
    for (auto it = owners_.begin(); it != owners_.end(); ++it) {
      if (it->second.bytes > most->second.bytes) {
        most = it;
      }
    }
    erase(most->second.items.back().key);
  }
}

void ThumbnailCache::erase(const std::string& key) {
  const auto found = index_.find(key);
  if (found == index_.end()) {
    return;
  }
  const Items::iterator item = found->second;
  const auto owner = owners_.find(item->owner);
  const std::size_t bytes = cost(*item);
  owner->second.bytes -= bytes;
  bytes_ -= bytes;
  index_.erase(found); // before the item goes: `key` may be the item's own
  owner->second.items.erase(item);
  if (owner->second.items.empty()) {
    owners_.erase(owner);
  }
}

std::size_t ThumbnailCache::Bytes() const {
  picserver::MutexLock lock(mutex_);
  return bytes_;
}

std::size_t ThumbnailCache::Count() const {
  picserver::MutexLock lock(mutex_);
  return index_.size();
}

} // namespace picgallery
