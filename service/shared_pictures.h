// Pictures being sent, shared by all their senders.  The first request for a picture reads it
// whole; every request for the same bytes that comes while anyone still sends them sends from the
// same memory, and the memory goes when the last of them is done.  Nothing is kept beyond that:
// memory for pictures grows with the distinct pictures being sent, not with the clients.  With a
// budget, a picture's memory is taken from it once while the picture is held, and from the share
// of every client address once while any connection of that address holds it.
//
// Bytes are shared only when they are surely the same: same file (device and inode), same size,
// same modification and change times, and a change time old enough that a later write cannot
// have left the time stamps as they were (a file system stamps times in ticks, up to two seconds
// long; a write within the tick of the last one would not show).
#pragma once

#include "base/mutex.h"
#include "service/buffer_pool.h"
#include "service/picture_budget.h"
#include "service/stream.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

namespace picserver {

// Thread safe.
class TSharedPictures {
public:
  // The bytes of one picture; immutable, shared by its senders.
  using Bytes = std::shared_ptr<const TCollectionBuffer>;
  // Reads the whole picture; may throw, which fails that request (and lets the others that wait
  // for the same picture read it themselves).
  using Reader = std::function<TCollectionBuffer()>;

  // How old a file's last change must be for its bytes to be shared.
  static constexpr std::chrono::seconds kTrustedAge{2};

  // budget: where the memory of the pictures held is taken from; none: no bound.
  explicit TSharedPictures(std::chrono::nanoseconds trustedAge = kTrustedAge,
                           TPictureBudget* budget = nullptr);
  ~TSharedPictures();
  TSharedPictures(const TSharedPictures&) = delete;
  TSharedPictures& operator=(const TSharedPictures&) = delete;

  // The bytes of the file that `identity` names: the ones being sent already, or read by `read`.
  // A file changed too recently is read for this request alone.  While another request reads the
  // same picture, this one waits for its bytes.  With a budget, `memory` bytes (what the read
  // takes) are taken from it for a picture not held yet, and from `address`'s share unless a
  // connection of that address holds the picture already; the request waits for room until the
  // deadline.  Throws what `read` throws, and the budget's failure when there is no room.
  Bytes Get(const TFileIdentity& identity, const Reader& read, TPictureBudget::Address address = 0,
            std::size_t memory = 0, TPictureBudget::Clock::time_point deadline = {});

  // Marks a picture as being sent piece by piece, from its file, while it lives.
  class Sending {
  public:
    Sending() = default;
    Sending(Sending&& other) noexcept;
    Sending& operator=(Sending&& other) noexcept;
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;
    ~Sending();

  private:
    friend class TSharedPictures;
    Sending(TSharedPictures* pictures, const TFileIdentity& identity)
        : pictures_(pictures), identity_(identity) {}
    TSharedPictures* pictures_ = nullptr;
    TFileIdentity identity_;
  };
  // For a picture too large to be read whole for every request: while another request sends it,
  // its bytes held whole, read by `read` unless they are held already, so that the requests of a
  // picture in demand share one read.  Nothing, and nothing is read, when no other request sends
  // it, when its file changed too recently to share, or when the budget (as for Get) has no room
  // for it at once: the request then sends it piece by piece, marked with Sending.  Throws what
  // `read` throws.
  std::optional<Bytes> GetIfSent(const TFileIdentity& identity, const Reader& read,
                                 TPictureBudget::Address address, std::size_t memory);
  Sending MarkSending(const TFileIdentity& identity);

  // Pictures held now.
  std::size_t Count() const;

private:
  struct Entry;
  struct Holder;
  struct IdentityHash {
    std::size_t operator()(const TFileIdentity& id) const noexcept;
  };

  // How a request finds room in the budget: waiting until a deadline, or at once or not at all
  // (an empty hold: Get and GetIfSent tell the two apart by budget_).
  using Take = std::function<TPictureBudget::Hold(std::size_t share, std::size_t total)>;
  // Get and GetIfSent: nothing only when `onlyIfSent` and the picture is neither held nor sent,
  // or `take` finds no room.
  std::optional<Bytes> acquire(const TFileIdentity& identity, const Reader& read,
                               TPictureBudget::Address address, std::size_t memory,
                               const Take& take, bool onlyIfSent);
  bool trusted(const TFileIdentity& identity) const noexcept;
  // Takes a failed entry off the map, so that the next request reads anew.
  void forget(const Entry& entry) noexcept;
  // Called when the last holder lets go of an entry.
  void release(Entry* entry) noexcept;
  // What the connections of `address` hold of the entry: made, with its share of the budget
  // (`share`, or taken with `take`), unless one of them holds it already.  Null when `take`
  // finds no room.
  std::shared_ptr<Holder> holderFor(const std::shared_ptr<Entry>& entry,
                                    TPictureBudget::Address address, TPictureBudget::Hold share,
                                    std::size_t memory, const Take& take);
  void doneSending(const TFileIdentity& identity) noexcept;

  const std::chrono::nanoseconds trustedAge_;
  TPictureBudget* const budget_;
  mutable Mutex mutex_; // guards the pictures being sent: entries_ and sending_
  std::unordered_map<TFileIdentity, std::weak_ptr<Entry>, IdentityHash> entries_ GUARDED_BY(mutex_);
  // Requests sending each picture piece by piece.
  std::unordered_map<TFileIdentity, int, IdentityHash> sending_ GUARDED_BY(mutex_);
};

} // namespace picserver
