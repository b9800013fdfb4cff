// The picture server's listing as the gallery shows it, asked for at most once a second: the
// last whole listing stands for the folder for kListingTrust, and while one request asks anew the
// others are answered from it.  Only a whole listing gets here: a listing cut short is a failure
// of its request (the protocol client's rules), never a shorter gallery, and the listing held
// stays.  A listing is made (its names split, read and put in order) away from the event loops,
// and a reply with the same bytes as the last one keeps the listing made of it.
#pragma once

#include "app/gallery/collation.h"
#include "app/gallery/pages.h"
#include "base/mutex.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace picgallery {

// The largest listing the gallery takes: 16 MiB of reply and 200 000 names.  Held, a listing
// takes some 100 bytes per name besides its two forms (wire and UTF-8): about 18 MB for 100 000
// names of 40 characters, 80 MB at most (200 000 names of 100 bytes).  A picture server that
// lists more gets a 502 that says so on every page that shows the list; a picture's own address
// still works.
inline constexpr std::size_t kMaxListingBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxListingNames = 200'000;
// How long a listing stands for the picture server's folder: page requests within it are answered
// from the same listing.
inline constexpr auto kListingTrust = std::chrono::seconds(1);
// While one request asks for a new listing, the others are answered from the old one, if it is
// no older than this (else they ask as well).
inline constexpr auto kStaleListing = std::chrono::seconds(5);

// One listing of the picture server: its names in the order of each language (collation.h).
struct Listing {
  // In the English order, names of the same key (CollationKey) by their wire bytes.
  std::vector<ListedName> names;
  // The positions in `names` of the names in the Czech order.
  std::vector<std::uint32_t> czech;
  // The names in the order of `language`.
  OrderedNames InOrder(Language language) const {
    return language == Language::Czech ? OrderedNames(names, czech) : OrderedNames(names);
  }
  // What tells this listing's names from another's, for pages of it fetched one after the
  // other: a hash of the reply, in hex.
  std::string id;
  std::size_t replyHash = 0;
  std::size_t replySize = 0;

  // The listing of a whole LST reply (its bytes, CR LF included); nothing when it lists more
  // than kMaxListingNames names.  Takes a few hundred milliseconds for 100 000 names: call it
  // away from the event loops.
  static std::shared_ptr<const Listing> Of(std::string_view reply);
  // Whether a reply's bytes are those this listing was made of.
  bool MadeOf(std::string_view reply) const;
};

class ListingCache {
public:
  // Asks the picture server for a listing: the new whole one (the one held when its reply is
  // the same), or nothing when it failed (its answer then given already).
  using Ask = std::function<boost::asio::awaitable<std::shared_ptr<const Listing>>(
      std::shared_ptr<const Listing> held)>;

  // The recent listing, or a new one that `ask` gets (which is kept from then on); nothing when
  // `ask` failed.  One request at a time asks; the others take the listing held meanwhile.
  boost::asio::awaitable<std::shared_ptr<const Listing>> Get(const Ask& ask);

private:
  using Clock = std::chrono::steady_clock;
  picserver::Mutex mutex_; // guards listing_, at_ and refreshing_
  std::shared_ptr<const Listing> listing_ GUARDED_BY(mutex_);
  Clock::time_point at_ GUARDED_BY(mutex_); // when listing_ was asked
  bool refreshing_ GUARDED_BY(mutex_) = false;
};

} // namespace picgallery
