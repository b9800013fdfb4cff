// Thumbnails made so far, by the content of their picture, within a bound on their bytes.
//
// Each thumbnail belongs to the client address that made or last asked for it (all to one when
// the cache is not told addresses).  When the bytes pass the bound, the least recently used
// thumbnail of the address that holds the most goes first: a visitor who goes through many
// pictures pushes out its own older ones before anybody else's recent ones.  A thumbnail stored
// with an expiry (the placeholder of a picture that failed) is not found after it.
#pragma once

#include "base/mutex.h"

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace picgallery {

class ThumbnailCache {
public:
  using Entry = std::shared_ptr<const std::string>;
  using Clock = std::chrono::steady_clock;

  explicit ThumbnailCache(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  // The thumbnail stored under key, now the most recently used, and `owner`'s; null when there is
  // none or it has expired.
  Entry Find(const std::string& key, const std::string& owner = {});
  // Stores a thumbnail under key for `owner` (replacing one there), until `expires`; then drops
  // thumbnails as the class says until the bytes fit the bound.  A thumbnail larger than the bound
  // is not kept.
  void Insert(const std::string& key, Entry thumbnail, const std::string& owner = {},
              Clock::time_point expires = Clock::time_point::max());
  // Bytes of the thumbnails held (their sizes plus their keys).
  std::size_t Bytes() const;
  std::size_t Count() const;

private:
  struct Item {
    std::string key;
    Entry thumbnail;
    std::string owner;
    Clock::time_point expires;
  };
  using Items = std::list<Item>; // one owner's, most recently used first
  struct Owner {
    Items items;
    std::size_t bytes = 0;
  };
  static std::size_t cost(const Item& item) { return item.key.size() + item.thumbnail->size(); }
  void erase(const std::string& key) REQUIRES(mutex_);

  const std::size_t maxBytes_;
  mutable picserver::Mutex mutex_; // guards owners_, index_ and bytes_
  std::unordered_map<std::string, Owner> owners_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, Items::iterator> index_ GUARDED_BY(mutex_);
  std::size_t bytes_ GUARDED_BY(mutex_) = 0;
};

} // namespace picgallery
