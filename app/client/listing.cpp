#include "app/client/listing.h"

#include "app/options/messages.h"
#include "base/windows1250.h"
#include "client/names.h"

#include <cstdio>

namespace picclient {
namespace {

// The most characters of a dropped end that its warning shows: a hostile list's end may be as
// long as the list.
constexpr std::size_t kShownCharacters = 60;

// The dropped end (wire form) as a warning shows it: quoted, in UTF-8, control characters as "?",
// at most kShownCharacters of it, then "…" and its size in bytes when there is more.
std::string shownEnd(std::string_view wire) {
  const std::string local = picserver::client::LocalName(wire);
  std::string shown = "\"";
  std::size_t characters = 0;
  std::size_t i = 0;
  while (i < local.size() && characters < kShownCharacters) {
    const auto byte = static_cast<unsigned char>(local[i]);
    char32_t cp = byte;
    const std::size_t length = byte < 0x80 ? 1 : picserver::utf8::DecodeAt(local, i, cp);
    if (length == 0) { // LocalName makes valid UTF-8; this only keeps the loop going
      shown += '?';
      ++i;
      ++characters;
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      shown += '?';
    } else {
      shown.append(local, i, length);
    }
    i += length;
    ++characters;
  }
  if (i < local.size()) {
    return shown + "\xE2\x80\xA6\" (" + std::to_string(wire.size()) + " bytes)";
  }
  return shown + '"';
}

} // namespace

std::vector<std::string> ListedNames(std::string_view reply) {
  auto listed = picserver::client::ReadListing(reply);
  if (listed.dropped) {
    // TRANSLATORS: %s is the end of the list as received, in quotes; ".jpg" stays as it is.
    std::fprintf(stderr, "%s\n",
                 picserver::options::Format(_("picclient: the list ends in %s, which is no "
                                              "picture's name (a listed name ends in .jpg); left "
                                              "out"),
                                            shownEnd(*listed.dropped).c_str())
                     .c_str());
  }
  return std::move(listed.names);
}

} // namespace picclient
