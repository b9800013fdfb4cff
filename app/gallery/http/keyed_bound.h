// An amount held within a bound in all and within a smaller bound for each key (a client's
// address): connections, bytes of memory.  Thread safe.
#pragma once

#include "base/mutex.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>

namespace picgallery::http {

template <class Key> class KeyedBound {
public:
  KeyedBound(std::size_t total, std::size_t perKey) : total_(total), perKey_(perKey) {}

  // Takes `amount` for `key`; false, taking nothing, when either bound would be passed.
  bool Take(const Key& key, std::size_t amount) { return Take(key, amount, perKey_); }
  // The same with a bound of its own for this key.
  bool Take(const Key& key, std::size_t amount, std::size_t keyBound) {
    picserver::MutexLock lock(mutex_);
    std::size_t& mine = byKey_[key];
    if (amount > total_ - held_ || amount > keyBound - std::min(mine, keyBound)) {
      if (mine == 0) {
        byKey_.erase(key);
      }
      return false;
    }
    held_ += amount;
    mine += amount;
    return true;
  }
  void Give(const Key& key, std::size_t amount) {
    picserver::MutexLock lock(mutex_);
    held_ -= amount;
    const auto found = byKey_.find(key);
    if (found != byKey_.end() && (found->second -= amount) == 0) {
      byKey_.erase(found);
    }
  }
  // Moves `amount` held for `from` to `to`, within the bound for each key (the total does not
  // change); false, moving nothing, when `to` has no room for it.
  bool Move(const Key& from, const Key& to, std::size_t amount) {
    picserver::MutexLock lock(mutex_);
    std::size_t& theirs = byKey_[to];
    if (amount > perKey_ - std::min(theirs, perKey_)) {
      if (theirs == 0) {
        byKey_.erase(to);
      }
      return false;
    }
    theirs += amount;
    const auto found = byKey_.find(from);
    if (found != byKey_.end() && (found->second -= amount) == 0) {
      byKey_.erase(found);
    }
    return true;
  }
  std::size_t PerKey() const noexcept { return perKey_; }
  std::size_t Total() const noexcept { return total_; }
  // What is held now, in all.
  std::size_t Held() const {
    picserver::MutexLock lock(mutex_);
    return held_;
  }

private:
  const std::size_t total_;
  const std::size_t perKey_;
  mutable picserver::Mutex mutex_; // guards held_ and byKey_
  std::size_t held_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<Key, std::size_t> byKey_ GUARDED_BY(mutex_);
};

} // namespace picgallery::http
