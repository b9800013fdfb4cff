#include "service/shared_pictures.h"

#include <functional>
#include <utility>

namespace picserver {

// One picture: read once by the request that made the entry, then read-only.
struct TSharedPictures::Entry {
  enum class State { Reading, Ready, Failed };

  explicit Entry(const TFileIdentity& id) : identity(id) {}

  // Waits until the reading request is done; true when the bytes are there.
  bool await() {
    MutexLock lock(mutex);
    while (state == State::Reading) {
      lock.Wait(done);
    }
    return state == State::Ready;
  }
  void finish(State reached) {
    MutexLock lock(mutex);
    state = reached;
    done.notify_all();
  }

  const TFileIdentity identity;
  // Written by the reading request before it finishes, only read afterwards: the state's lock
  // orders the two.
  TCollectionBuffer bytes;
  Mutex mutex; // guards state
  std::condition_variable done;
  State state GUARDED_BY(mutex) = State::Reading;
};

std::size_t TSharedPictures::IdentityHash::operator()(const TFileIdentity& id) const noexcept {
  std::size_t h = std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.inode));
  const auto mix = [&h](std::uint64_t v) {
    h ^= std::hash<std::uint64_t>()(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  };
  mix(static_cast<std::uint64_t>(id.device));
  mix(static_cast<std::uint64_t>(id.size));
  mix(static_cast<std::uint64_t>(id.modified.tv_nsec));
  mix(static_cast<std::uint64_t>(id.changed.tv_nsec));
  return h;
}

TSharedPictures::TSharedPictures(std::chrono::nanoseconds trustedAge) : trustedAge_(trustedAge) {}

TSharedPictures::~TSharedPictures() = default;

bool TSharedPictures::trusted(const TFileIdentity& identity) const noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
    return false;
  }
  const auto nanos = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  // Both times: the modification time can be set by hand, the change time cannot; a time in the
  // future (the clock was put back) is not trusted either.
  const auto newest = std::max(nanos(identity.modified), nanos(identity.changed));
  return nanos(now) - newest >= trustedAge_;
}

TSharedPictures::Bytes TSharedPictures::Get(const TFileIdentity& identity, const Reader& read) {
  if (!trusted(identity)) {
    return std::make_shared<const TCollectionBuffer>(read());
  }
  for (;;) {
    std::shared_ptr<Entry> entry;
    bool reader = false;
    {
      MutexLock lock(mutex_);
      std::weak_ptr<Entry>& slot = entries_[identity];
      entry = slot.lock();
      if (!entry) {
        entry = std::shared_ptr<Entry>(new Entry(identity), [this](Entry* e) { release(e); });
        slot = entry;
        reader = true;
      }
    }
    if (reader) {
      try {
        entry->bytes = read();
      } catch (...) {
        forget(*entry);
        entry->finish(Entry::State::Failed);
        throw;
      }
      entry->finish(Entry::State::Ready);
      return Bytes(entry, &entry->bytes);
    }
    if (entry->await()) {
      return Bytes(entry, &entry->bytes);
    }
    // The request that read for everyone failed (its client went, say): read anew.
  }
}

void TSharedPictures::forget(const Entry& entry) noexcept {
  MutexLock lock(mutex_);
  const auto it = entries_.find(entry.identity);
  if (it != entries_.end() && it->second.lock().get() == &entry) {
    entries_.erase(it);
  }
}

void TSharedPictures::release(Entry* entry) noexcept {
  {
    MutexLock lock(mutex_);
    // The slot may hold a newer entry for the same file by now: only an expired one goes.
    const auto it = entries_.find(entry->identity);
    if (it != entries_.end() && it->second.expired()) {
      entries_.erase(it);
    }
  }
  delete entry; // its bytes go back to their pool
}

std::size_t TSharedPictures::Count() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

} // namespace picserver
