#include "client/names.h"

#include "base/protocol.h"
#include "base/windows1250.h"

namespace picserver::client {

std::string LocalName(std::string_view wire) {
  return windows1250::NameToUtf8(wire);
}

std::string WireFromLocal(std::string_view local) {
  return windows1250::NameToWire(local);
}

bool CanBeAsked(std::string_view wire) {
  return !wire.empty() && wire != "." && wire != ".." && wire.size() <= kMaxNameLength &&
         wire.find_first_of(std::string_view("\r\n\0:\\/", 6)) == std::string_view::npos;
}

std::vector<std::string> SplitListing(std::string_view reply) {
  if (reply.ends_with("\r\n")) {
    reply.remove_suffix(2);
  } else if (reply.ends_with('\n')) {
    reply.remove_suffix(1);
  }
  std::vector<std::string> names;
  if (reply.empty()) {
    return names;
  }
  for (;;) {
    const std::size_t comma = reply.find(',');
    names.emplace_back(reply.substr(0, comma));
    if (comma == std::string_view::npos) {
      return names;
    }
    reply.remove_prefix(comma + 1);
  }
}

} // namespace picserver::client
