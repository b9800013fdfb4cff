// Thumbnails made so far, by the content of their picture, within a bound on their bytes; the
// least recently used go first.
#pragma once

#include "service/mutex.h"

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace picgallery {

class ThumbnailCache {
public:
  using Entry = std::shared_ptr<const std::string>;

  explicit ThumbnailCache(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  // The thumbnail stored under key, now the most recently used; null when there is none.
  Entry Find(const std::string& key);
  // Stores a thumbnail under key (replacing one there), then drops the least recently used
  // until the bytes fit the bound.  A thumbnail larger than the bound is not kept.
  void Insert(const std::string& key, Entry thumbnail);
  // Bytes of the thumbnails held (their sizes plus their keys).
  std::size_t Bytes() const;
  std::size_t Count() const;

private:
  struct Item {
    std::string key;
    Entry thumbnail;
  };
  static std::size_t cost(const Item& item) { return item.key.size() + item.thumbnail->size(); }

  const std::size_t maxBytes_;
  mutable picserver::Mutex mutex_;           // guards order_, index_ and bytes_
  std::list<Item> order_ GUARDED_BY(mutex_); // most recently used first
  std::unordered_map<std::string, std::list<Item>::iterator> index_ GUARDED_BY(mutex_);
  std::size_t bytes_ GUARDED_BY(mutex_) = 0;
};

} // namespace picgallery
