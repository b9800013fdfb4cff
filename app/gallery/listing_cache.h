// The picture server's listing as the gallery shows it, asked for at most once a second: the
// last whole listing stands for the folder for kListingTrust, and while one request asks anew the
// others are answered from it.  Only a whole listing gets here: a listing cut short is a failure
// of its request (the protocol client's rules), never a shorter gallery, and the listing held
// stays.
#pragma once

#include "app/gallery/pages.h"
#include "base/mutex.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace picgallery {

// The longest listing the gallery reads (10 000 names of 100 bytes are 1 MB).
inline constexpr std::size_t kMaxListingBytes = 16 * 1024 * 1024;
// How long a listing stands for the picture server's folder: page requests within it are answered
// from the same listing, rendered once.
inline constexpr auto kListingTrust = std::chrono::seconds(1);
// While one request asks for a new listing, the others are answered from the old one, if it is
// no older than this (else they ask as well).
inline constexpr auto kStaleListing = std::chrono::seconds(5);

// One listing of the picture server: its names in the order shown, and when it was asked.
struct Listing {
  std::vector<ListedName> names;
  std::chrono::steady_clock::time_point at;

  // The listing of a whole LST reply (its bytes, CR LF included).
  static std::shared_ptr<const Listing> Of(std::string_view reply);
};

class ListingCache {
public:
  // Asks the picture server for a listing: the new whole one, or nothing when it failed (its
  // answer then given already).
  using Ask = std::function<boost::asio::awaitable<std::shared_ptr<const Listing>>()>;

  // The recent listing, or a new one that `ask` gets (which is kept from then on); nothing when
  // `ask` failed.  One request at a time asks; the others take the listing held meanwhile.
  boost::asio::awaitable<std::shared_ptr<const Listing>> Get(const Ask& ask);

private:
  picserver::Mutex mutex_; // guards listing_ and refreshing_
  std::shared_ptr<const Listing> listing_ GUARDED_BY(mutex_);
  bool refreshing_ GUARDED_BY(mutex_) = false;
};

} // namespace picgallery
