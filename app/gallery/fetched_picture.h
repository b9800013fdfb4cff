// A picture asked of the picture server and read as far as it goes within a limit: the reply (the
// rest of it, for a picture not read whole), the bytes read, the memory budget they hold and how
// far the reading got.  One value that the handlers pass on, instead of its parts.
#pragma once

#include "app/gallery/http/server.h"
#include "app/gallery/memory_budget.h"
#include "app/gallery/picture_source.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace picgallery {

// The picture server's reading is done, and its bytes held, in pieces of this size.
inline constexpr std::size_t kReadPiece = 256 * 1024;
// A request waits at most this long for bytes of the budget, then gets 503 (or its picture,
// being streamed, is cut).
inline constexpr auto kBudgetWait = std::chrono::seconds(5);

// How much of a picture's reply was read: all of it, or the first part of one over the limit or
// beyond the memory budget; or the server said it has no such picture; or the picture failed on
// its own (the server did not answer it, or answered more than any picture).
enum class Collected { Whole, TooLarge, NoMemory, Missing, Failing };

// Lets go of a string's memory.  (Assigning an empty string would not: libstdc++ copies a short
// string into the buffer the target has, and keeps that buffer.)
inline void LetGo(std::string& bytes) {
  std::string().swap(bytes);
}

struct FetchedPicture {
  // Nothing read yet, holding nothing of `budget` for `owner` (a client address, or
  // MemoryBudget::kArchives).
  FetchedPicture(MemoryBudget& budget, std::string owner) : hold(budget, std::move(owner)) {}

  // Asks `source` for the picture of `wire` and reads its reply into `bytes` while it stays
  // within `limit`, holding budget for it, waited for as `patience` says: Whole, or TooLarge /
  // NoMemory with the reply's first bytes read (the rest to come from `reply`).  Throws
  // ProtocolError.
  static boost::asio::awaitable<FetchedPicture> Fetch(PictureSource& source, MemoryBudget& budget,
                                                      const std::string& owner,
                                                      const std::string& wire, std::size_t limit,
                                                      Patience patience);

  // Passes a picture being streamed on: the bytes read so far, then the rest of its reply, a
  // piece of the budget at a time.  False when `pass` did (the browser is gone), or when the
  // budget stayed taken or the picture server failed midway (the response is cut, so the browser
  // sees it incomplete, never as a shorter picture).
  boost::asio::awaitable<bool>
  Relay(http::Responder& r,
        const std::function<boost::asio::awaitable<bool>(std::string_view)>& pass);
  // Reads the rest of the reply a piece at a time in the place of `bytes` (which needs a piece
  // of the budget held), counting it, each piece shown to `seen` when it is given: the bytes
  // that came.  Throws ProtocolError.
  boost::asio::awaitable<std::uint64_t>
  CountRest(const std::function<void(std::string_view)>& seen = {});
  // Lets go of the bytes and of the budget they held.
  void Drop() {
    LetGo(bytes);
    hold.Release();
  }

  std::optional<PictureReply> reply; // the reply, with what has not been read of it
  std::string bytes;                 // what was read
  BudgetHold hold;                   // the budget held for the bytes
  Collected outcome = Collected::Whole;
  std::string failing; // for Collected::Failing: why, in a few words
};

} // namespace picgallery
