#include "client/names.h"

#include "base/protocol.h"
#include "base/windows1250.h"

namespace picserver::client {
namespace {

// Whether a listed piece ends as every name the server lists does: in ".jpg", any letter case.
bool endsWithJpg(std::string_view piece) {
  constexpr std::string_view kJpg = ".jpg";
  if (piece.size() < kJpg.size()) {
    return false;
  }
  piece.remove_prefix(piece.size() - kJpg.size());
  for (std::size_t i = 0; i < kJpg.size(); ++i) {
    const char c = piece[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kJpg[i]) {
      return false;
    }
  }
  return true;
}

} // namespace

std::string LocalName(std::string_view wire) {
  return windows1250::NameToUtf8(wire);
}

std::string WireFromLocal(std::string_view local) {
  return windows1250::NameToWire(local);
}

bool CanBeAsked(std::string_view wire) {
  // The explicit length 6 keeps the NUL and what follows it in the set.
  return !wire.empty() && wire != "." && wire != ".." && wire.size() <= kMaxNameLength &&
         wire.find_first_of(std::string_view("\r\n\0:\\/", 6)) == std::string_view::npos;
}

ListedNames ReadListing(std::string_view reply) {
  if (reply.ends_with("\r\n")) {
    reply.remove_suffix(2);
  } else if (reply.ends_with('\n')) {
    reply.remove_suffix(1);
  }
  ListedNames listed;
  if (reply.empty()) {
    return listed;
  }
  // Every comma is looked at once, and only the four bytes before it: a reply of any number of
  // commas takes time in proportion to its size.
  std::size_t start = 0; // where the name being read begins
  for (std::size_t comma = reply.find(','); comma != std::string_view::npos;
       comma = reply.find(',', comma + 1)) {
    const std::string_view piece = reply.substr(start, comma - start);
    if (endsWithJpg(piece)) {
      listed.names.emplace_back(piece);
      start = comma + 1;
    }
  }
  const std::string_view last = reply.substr(start);
  if (endsWithJpg(last)) {
    listed.names.emplace_back(last);
  } else {
    listed.dropped.emplace(last);
  }
  return listed;
}

std::vector<std::string> SplitListing(std::string_view reply) {
  return ReadListing(reply).names;
}

} // namespace picserver::client
