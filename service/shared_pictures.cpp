#include "service/shared_pictures.h"

#include <functional>
#include <unordered_map>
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
  // The bytes' part of the budget in all; set before the read, kept while the entry lives.
  TPictureBudget::Hold memory;
  Mutex mutex; // guards state
  std::condition_variable done;
  State state GUARDED_BY(mutex) = State::Reading;
  Mutex holdersMutex; // guards holders
  // One for each client address whose connections hold the picture.
  std::unordered_map<TPictureBudget::Address, std::weak_ptr<Holder>>
      holders GUARDED_BY(holdersMutex);
};

// What the connections of one client address hold of a picture: the picture, and the address's
// share of the budget for it.  Goes with the last of those connections.
struct TSharedPictures::Holder {
  std::shared_ptr<Entry> entry;
  TPictureBudget::Address address;
  TPictureBudget::Hold share;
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

TSharedPictures::TSharedPictures(std::chrono::nanoseconds trustedAge, TPictureBudget* budget)
    : trustedAge_(trustedAge), budget_(budget) {}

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

TSharedPictures::Bytes TSharedPictures::Get(const TFileIdentity& identity, const Reader& read,
                                            TPictureBudget::Address address, std::size_t memory,
                                            TPictureBudget::Clock::time_point deadline) {
  const Take take = [&](std::size_t share, std::size_t total) {
    return budget_ != nullptr ? budget_->Take(address, share, total, deadline)
                              : TPictureBudget::Hold();
  };
  if (!trusted(identity)) {
    // Read for this request alone: its memory is the address's and the budget's until it goes.
    struct Single {
      TPictureBudget::Hold memory;
      TCollectionBuffer bytes;
    };
    TPictureBudget::Hold room = take(memory, memory);
    auto single = std::make_shared<Single>(Single{std::move(room), read()});
    return Bytes(single, &single->bytes);
  }
  return *acquire(identity, read, address, memory, take, false);
}

std::optional<TSharedPictures::Bytes> TSharedPictures::GetIfSent(const TFileIdentity& identity,
                                                                 const Reader& read,
                                                                 TPictureBudget::Address address,
                                                                 std::size_t memory) {
  if (!trusted(identity)) {
    return std::nullopt;
  }
  const Take take = [&](std::size_t share, std::size_t total) {
    return budget_ != nullptr ? budget_->TryTake(address, share, total) : TPictureBudget::Hold();
  };
  return acquire(identity, read, address, memory, take, true);
}

std::optional<TSharedPictures::Bytes> TSharedPictures::acquire(const TFileIdentity& identity,
                                                               const Reader& read,
                                                               TPictureBudget::Address address,
                                                               std::size_t memory, const Take& take,
                                                               bool onlyIfSent) {
  const auto roomless = [&](const TPictureBudget::Hold& hold) {
    return budget_ != nullptr && hold.empty() && memory > 0;
  };
  for (;;) {
    std::shared_ptr<Entry> entry;
    {
      MutexLock lock(mutex_);
      const auto it = entries_.find(identity);
      if (it != entries_.end()) {
        entry = it->second.lock();
      }
      if (!entry && onlyIfSent && sending_.find(identity) == sending_.end()) {
        return std::nullopt;
      }
    }
    if (!entry) {
      // Room for a picture not held yet is taken before the picture is listed, so that a request
      // waiting for room holds up no other request of the same picture.
      TPictureBudget::Hold room = take(memory, memory);
      if (roomless(room)) {
        return std::nullopt;
      }
      TPictureBudget::Hold share;
      bool reader = false;
      {
        MutexLock lock(mutex_);
        std::weak_ptr<Entry>& slot = entries_[identity];
        entry = slot.lock();
        if (!entry) {
          entry = std::shared_ptr<Entry>(new Entry(identity), [this](Entry* e) { release(e); });
          share = room.TakeShare();
          entry->memory = std::move(room);
          slot = entry;
          reader = true;
        }
      }
      if (reader) {
        const std::shared_ptr<Holder> holder =
            holderFor(entry, address, std::move(share), memory, take);
        try {
          entry->bytes = read();
        } catch (...) {
          forget(*entry);
          entry->finish(Entry::State::Failed);
          throw;
        }
        entry->finish(Entry::State::Ready);
        return Bytes(holder, &entry->bytes);
      }
      // Another request listed the picture meanwhile: the room taken goes back.
    }
    const std::shared_ptr<Holder> holder =
        holderFor(entry, address, TPictureBudget::Hold(), memory, take);
    if (holder == nullptr) {
      return std::nullopt;
    }
    if (entry->await()) {
      return Bytes(holder, &entry->bytes);
    }
    // The request that read for everyone failed (its client went, say): read anew.
  }
}

std::shared_ptr<TSharedPictures::Holder>
TSharedPictures::holderFor(const std::shared_ptr<Entry>& entry, TPictureBudget::Address address,
                           TPictureBudget::Hold share, std::size_t memory, const Take& take) {
  {
    MutexLock lock(entry->holdersMutex);
    const auto it = entry->holders.find(address);
    if (it != entry->holders.end()) {
      if (std::shared_ptr<Holder> holder = it->second.lock()) {
        return holder;
      }
    }
  }
  if (share.empty() && budget_ != nullptr && memory > 0) {
    share = take(memory, 0);
    if (share.empty()) {
      return nullptr;
    }
  }
  MutexLock lock(entry->holdersMutex);
  std::weak_ptr<Holder>& slot = entry->holders[address];
  if (std::shared_ptr<Holder> holder = slot.lock()) {
    return holder; // another connection of the address came first: this share goes back
  }
  auto holder =
      std::shared_ptr<Holder>(new Holder{entry, address, std::move(share)}, [](Holder* h) {
        {
          MutexLock holdersLock(h->entry->holdersMutex);
          const auto it = h->entry->holders.find(h->address);
          if (it != h->entry->holders.end() && it->second.expired()) {
            h->entry->holders.erase(it);
          }
        }
        delete h; // the share goes back, and the picture with its last holder
      });
  slot = holder;
  return holder;
}

TSharedPictures::Sending::Sending(Sending&& other) noexcept
    : pictures_(std::exchange(other.pictures_, nullptr)), identity_(other.identity_) {}

TSharedPictures::Sending& TSharedPictures::Sending::operator=(Sending&& other) noexcept {
  if (this != &other) {
    if (pictures_ != nullptr) {
      pictures_->doneSending(identity_);
    }
    pictures_ = std::exchange(other.pictures_, nullptr);
    identity_ = other.identity_;
  }
  return *this;
}

TSharedPictures::Sending::~Sending() {
  if (pictures_ != nullptr) {
    pictures_->doneSending(identity_);
  }
}

TSharedPictures::Sending TSharedPictures::MarkSending(const TFileIdentity& identity) {
  MutexLock lock(mutex_);
  ++sending_[identity];
  return Sending(this, identity);
}

void TSharedPictures::doneSending(const TFileIdentity& identity) noexcept {
  MutexLock lock(mutex_);
  const auto it = sending_.find(identity);
  if (it != sending_.end() && --it->second == 0) {
    sending_.erase(it);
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
