// The server's list as picclient reads it.  How a reply becomes names is the protocol library's
// (picserver::client::ReadListing, client/names.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace picclient {

// The wire names of an LST reply.  An end of the list that is no picture's name (it does not end
// in ".jpg") is left out, and a warning on standard error says so; the exit code stays as the
// rest of the command makes it.
std::vector<std::string> ListedNames(std::string_view reply);

} // namespace picclient
