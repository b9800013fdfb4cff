// Picture names as a picture server lists and expects them (the wire form), and their UTF-8 form
// (the local form), as shown to a user and as a file system spells them.
#pragma once

#include <optional>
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

// What an LST reply lists.
struct ListedNames {
  // The wire names, in the listing's order.
  std::vector<std::string> names;
  // The end of the listing after its last name when that end does not end in ".jpg" (any letter
  // case), with its commas: no picture's name, so left out of `names`.  "" when the listing ends
  // in a comma.  Nothing when the listing ends in a name, or lists nothing.
  std::optional<std::string> dropped;
};

// The names of an LST reply: the line without its CR LF (or LF), cut at every "," that follows
// ".jpg" (any letter case).  The server lists only names that end in ".jpg", so a comma anywhere
// else belongs to a name: "Brno, Spilberk.jpg,a.jpg" lists "Brno, Spilberk.jpg" and "a.jpg".
// An empty line lists nothing.  A name in which ".jpg," occurs cannot be told apart from two
// names: "a.jpg,b.jpg" as one name is read as "a.jpg" and "b.jpg".  Linear in the reply's size.
ListedNames ReadListing(std::string_view reply);

// ReadListing's names alone, for a caller that has no use for a dropped end.
std::vector<std::string> SplitListing(std::string_view reply);

} // namespace picserver::client
