// The key of a private gallery (--private): random, made once, kept in a file that only the
// gallery's user can read, and compared in constant time.
//
// The key is 32 bytes from the system's random source (getrandom), written as 43 characters of
// base64url (A-Z a-z 0-9 - _), which a link carries as they are.  It is kept in KEY_FILE_NAME in
// the gallery's state folder (KeyFolder), a file of mode 0600 in a folder made with mode 0700; a
// file that others can read or write, or a folder that others can write, is refused, as are a
// symbolic link in the file's place and a file that holds no key.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace picgallery {

inline constexpr std::string_view kKeyFileName = "key";
// The random bytes of a key the gallery makes: 256 bits.
inline constexpr std::size_t kKeyBytes = 32;
// A key read from its file has at least as many characters as 128 bits take in base64url (an
// owner may put a key of their own there, as the same key for several hosts), at most 256.
inline constexpr std::size_t kShortestKey = 22;
inline constexpr std::size_t kLongestKey = 256;

// The key file cannot be used: what is wrong, with its path and what to do.
class KeyFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The gallery's state folder: the first of $STATE_DIRECTORY (systemd's StateDirectory=), else
// $XDG_STATE_HOME/picgallery, else $HOME/.local/state/picgallery (HOME, or the user's home
// folder from the password database).  `variable` gives an environment variable's value, empty
// when it is not set.  Throws KeyFileError when none of them names a folder.
std::filesystem::path KeyFolder(const std::function<std::string(const char* name)>& variable);

// A new key: kKeyBytes from getrandom as base64url without padding.  Throws std::system_error
// when the system gives no random bytes.
std::string NewKey();

struct LoadedKey {
  std::string key;
  std::filesystem::path path; // the key file
  bool made = false;          // made now: no earlier key was there, or renew asked for a new one
};

// The key kept in `folder` (made with its missing parents, mode 0700, when it is not there), or a
// new one when there is none or `renew` asks for one; a new key replaces the file at once, whole
// (written beside it, then renamed over it).  Two galleries that start at once take turns (a lock
// on the folder) and find the same key.  Throws KeyFileError.
LoadedKey LoadOrMakeKey(const std::filesystem::path& folder, bool renew);

// Whether `given` is `key`, in a time that depends on key's length alone: every byte of the key
// is compared whatever the first difference, and a given text of another length differs.
bool SameKey(std::string_view given, std::string_view key) noexcept;

} // namespace picgallery
