// Picture names as a picture server lists and expects them (the wire form), and their UTF-8 form
// (the local form), as shown to a user and as a file system spells them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace picserver::client {

// The local UTF-8 form of a name as it came from the server.  The server sends a name in
// Windows-1250 when every character of it has a Windows-1250 byte and as its raw (UTF-8) bytes
// otherwise; so bytes that are valid UTF-8 and name a character Windows-1250 lacks are taken as
// the raw form, and anything else is decoded from Windows-1250 (where every byte has a character).
std::string LocalName(std::string_view wire);

// The wire form of a name given in UTF-8 (Windows-1250 where possible, else unchanged).
std::string WireFromLocal(std::string_view local);

// Whether a picture server can be asked for the picture of a wire name at all.  The request line
// carries at most kMaxNameLength bytes of name and ends at CR or LF, and the server finds no
// picture for an empty name, "." or "..", nor for one holding NUL, ":", "\\" or "/"
// (TImageFolder::Find); asking for such a name would be cut short or name another picture.
bool CanBeAsked(std::string_view wire);

// The wire names of an LST reply: the line without its CR LF, cut at every ",".  An empty line
// lists nothing.  A name that holds "," itself cannot be told apart from two names.
std::vector<std::string> SplitListing(std::string_view reply);

} // namespace picserver::client
