#include "app/gallery/thumbnail_cache.h"

namespace picgallery {

ThumbnailCache::Entry ThumbnailCache::Find(const std::string& key) {
  picserver::MutexLock lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) {
    return nullptr;
  }
  order_.splice(order_.begin(), order_, found->second);
  return found->second->thumbnail;
}

void ThumbnailCache::Insert(const std::string& key, Entry thumbnail) {
  if (!thumbnail) {
    return;
  }
  picserver::MutexLock lock(mutex_);
  if (const auto found = index_.find(key); found != index_.end()) {
    bytes_ -= cost(*found->second);
    order_.erase(found->second);
    index_.erase(found);
  }
  Item item{key, std::move(thumbnail)};
  if (cost(item) > maxBytes_) {
    return;
  }
  bytes_ += cost(item);
  order_.push_front(std::move(item));
  index_.emplace(key, order_.begin());
  while (bytes_ > maxBytes_) {
    const Item& last = order_.back();
    bytes_ -= cost(last);
    index_.erase(last.key);
    order_.pop_back();
  }
}

std::size_t ThumbnailCache::Bytes() const {
  picserver::MutexLock lock(mutex_);
  return bytes_;
}

std::size_t ThumbnailCache::Count() const {
  picserver::MutexLock lock(mutex_);
  return order_.size();
}

} // namespace picgallery
