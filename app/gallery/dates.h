// When each picture was taken, for the grid's order by day and the ZIP's entries: read in the
// background from the beginning of each picture (up to its EXIF block, never the rest), its
// EXIF's DateTimeOriginal, else the date its name holds (DateFromName).  Kept per name for the
// gallery's life, for the names of the listing last asked for; a new listing has its new names
// read and the names it no longer holds forgotten.
//
// What the reading may take: kDatesAtOnce requests to the picture server at once, each only
// through a slot no visitor's request needs (PictureSource::AskInBackground), each reading at
// most kDateBytes of its picture within the memory budget (under kDatesOwner, a share of its
// own), within the source's deadlines; the EXIF is read on the decoding threads in a turn of its
// own (DecodeQueue, under kDatesOwner).  A picture that fails is read again after kDateRetry.
#pragma once

#include "app/gallery/decode_queue.h"
#include "app/gallery/listing_cache.h"
#include "app/gallery/memory_budget.h"
#include "app/gallery/picture_source.h"
#include "base/mutex.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace picgallery {

// Pictures whose dates are read at once.
inline constexpr std::size_t kDatesAtOnce = 2;
// The most of a picture read for its date: its EXIF block is at most 64 KiB and comes first,
// after a JFIF segment at most.
inline constexpr std::size_t kDateBytes = 128 * 1024;
// Read a piece at a time, until the EXIF block is in.
inline constexpr std::size_t kDatePiece = 32 * 1024;
// A picture whose reading failed (the server busy or gone) is read again after this long.
inline constexpr auto kDateRetry = std::chrono::seconds(60);
// Whose share of the memory budget and of the decoding threads the reading takes.
inline constexpr const char* kDatesOwner = "dates";

class DateReader {
public:
  DateReader(PictureSource& source, MemoryBudget& budget, DecodeQueue& decoding,
             boost::asio::thread_pool& cpu);
  DateReader(const DateReader&) = delete;
  DateReader& operator=(const DateReader&) = delete;

  // Has the dates of the listing's names read that are not known yet, in the background on
  // `executor` (an event loop), and forgets the names it does not hold.  The names are looked
  // through on the thread pool.
  boost::asio::awaitable<void> Want(std::shared_ptr<const Listing> listing,
                                    boost::asio::any_io_executor executor);

  // A name's date: "YYYY-MM-DD HH:MM:SS" (or "YYYY-MM-DD" from a name without a time), empty
  // when the picture has none; nothing while it is not read.
  std::optional<std::string> Taken(const std::string& wire) const;

  struct Dated {
    std::size_t index; // in the listing
    std::string taken; // empty: none
  };
  // The names of the listing whose dates came after version `since` (all known: 0), in the
  // listing's order, of names[from, from + count); the version now; whether no name of the
  // listing waits to be read.
  struct Since {
    std::vector<Dated> dated;
    std::uint64_t version = 0;
    bool complete = false;
  };
  Since DatedSince(const Listing& listing, std::size_t from, std::size_t count,
                   std::uint64_t since) const;

  // Pictures being read now (for tests).
  std::size_t Reading() const;

private:
  struct Known {
    std::string taken;
    std::uint64_t version = 0; // when it came
  };
  boost::asio::awaitable<void> work();
  // A picture's date; nothing when it could not be read.
  boost::asio::awaitable<std::optional<std::string>> read(std::string wire, std::string shown);

  PictureSource& source_;
  MemoryBudget& budget_;
  DecodeQueue& decoding_;
  boost::asio::thread_pool& cpu_;
  mutable picserver::Mutex mutex_; // guards everything below
  std::unordered_map<std::string, Known> known_ GUARDED_BY(mutex_);
  // Names whose reading failed, and when.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> failed_ GUARDED_BY(mutex_);
  std::unordered_set<std::string> reading_ GUARDED_BY(mutex_);
  std::uint64_t version_ GUARDED_BY(mutex_) = 0;
  // The listing whose names are read, the next of them looked at by the workers at `next_`.
  std::shared_ptr<const Listing> listing_ GUARDED_BY(mutex_);
  std::size_t next_ GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point lookedAgain_ GUARDED_BY(mutex_); // for the failed
  std::size_t workers_ GUARDED_BY(mutex_) = 0;
};

} // namespace picgallery
