/*
 * Finds the gallery's state folder, reads the key kept there or writes a new one, and compares a
 * key given with it. LoadOrMakeKey leads the work: it makes, opens and checks the folder, takes
 * the lock, and only then reads or writes, so that all it decides about the key file is decided
 * under the lock. Reading, writing and renaming go through the one folder descriptor it opened;
 * paths serve for messages and the result. Anything wrong with the folder or file ends in a
 * KeyFileError, never in a silent new key.
 */
#include "app/gallery/key_file.h"

#include "base/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace picgallery {
namespace {

namespace fs = std::filesystem;
using picserver::UniqueFd;

// A character's position is the 6-bit value it stands for, so the order matters to base64url;
// isKey uses the same text only as the set of characters allowed.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Where a new key is written before it is renamed over the key file.
constexpr const char* kNewKeyName = "key.new";

std::string systemText(int error) {
  return std::system_category().message(error);
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
// 0100644 gives "0644".
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Bits gather at the low end of `bits` and leave six at a time from the top of those held; older
// ones shifted out of the 32 bits were already written. Fewer than six are held between bytes. The
// 32 bytes of a key are 256 bits: 42 whole characters, and 4 bits over for a 43rd.
std::string base64url(const unsigned char* bytes, std::size_t size) {
  std::string text;
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | bytes[i];
    held += 8;
    while (held >= 6) {
      held -= 6;
      text.push_back(kAlphabet[(bits >> held) & 0x3Fu]);
    }
  }
  if (held > 0) {
    // The bits left over are filled up with zeros on the right: the single byte 0xFF gives 63 and
    // then 3 << 4 = 48, "_w".
    text.push_back(kAlphabet[(bits << (6 - held)) & 0x3Fu]);
  }
  return text;
}

bool isKey(std::string_view text) {
  return text.size() >= kShortestKey && text.size() <= kLongestKey &&
         text.find_first_not_of(kAlphabet) == std::string_view::npos;
}

// The folder and its missing parents, each made with mode 0700.
void makeFolders(const fs::path& folder) {
  // Grows one part at a time: /a/b tries "/", "/a" and "/a/b". Folders already there keep their
  // mode.
  fs::path at;
  for (const fs::path& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) {
      continue;
    }
    // Kept before stat can overwrite errno.
    const int error = errno;
    struct stat st {};
    // mkdir may fail for another reason than EEXIST on a folder that exists, as on a read-only
    // file system, so stat decides then. A plain file also gives EEXIST and passes here; the
    // O_DIRECTORY open in LoadOrMakeKey refuses it.
    if (error != EEXIST && !(::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      throw KeyFileError("cannot make the folder " + at.string() +
                         " for the key: " + systemText(error));
    }
  }
}

// The file or folder belongs to the gallery's user, and nobody else may do what `forbidden`
// names; else the problem.
void checkOwnAlone(const struct stat& st, mode_t forbidden, const std::string& what,
                   const std::string& others, const std::string& remedy) {
  // An owner can change the mode at any time, so the mode bits say nothing until the owner is
  // known to be the effective user.
  if (st.st_uid != ::geteuid()) {
    throw KeyFileError(what + " belongs to another user (uid " + std::to_string(st.st_uid) +
                       "), not to the gallery's (uid " + std::to_string(::geteuid()) + "); " +
                       remedy);
  }
  if ((st.st_mode & forbidden) != 0) {
    throw KeyFileError(what + " " + others + " (mode " + modeText(st.st_mode) + "); " + remedy);
  }
}

// Empty means only that there is no file; an empty file fails isKey and throws, so the caller
// can't take it for an absent one.
std::string readKey(int dir, const fs::path& path) {
  // Not through a symbolic link, and not blocking on a FIFO put in the file's place.
  const UniqueFd file(::openat(dir, std::string(kKeyFileName).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) {
      return {};
    }
    if (errno == ELOOP) {
      throw KeyFileError("the key file " + path.string() +
                         " is a symbolic link; the gallery reads its key from a file of its "
                         "own: remove the link for a new key");
    }
    throw KeyFileError("cannot open the key file " + path.string() + ": " + systemText(errno));
  }
  // Asks the open descriptor, not the path, so that what is checked is the very file read below.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    throw KeyFileError("cannot read the key file " + path.string() + ": " + systemText(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    throw KeyFileError("the key file " + path.string() +
                       " is no regular file: remove it for a new key");
  }
  checkOwnAlone(st, S_IRWXG | S_IRWXO, "the key file " + path.string(),
                "can be read or written by others",
                "a key others may read is no secret: if it has not been read, make the file "
                "its owner's alone (chmod 600 " +
                    path.string() + "); else start once with --new-key for a new key");
  // Room for the longest key, a CR LF and one byte more: a line of 257 characters or more still
  // shows as too long, without reading the whole file.
  char bytes[kLongestKey + 3];
  std::size_t size = 0;
  while (size < sizeof bytes) {
    const ssize_t n = ::read(file.get(), bytes + size, sizeof bytes - size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw KeyFileError("cannot read the key file " + path.string() + ": " + systemText(errno));
    }
    if (n == 0) {
      break;
    }
    size += static_cast<std::size_t>(n);
  }
  std::string_view text(bytes, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  // A line break inside the text is outside the alphabet, so a second line is refused too.
  if (!isKey(text)) {
    throw KeyFileError("the key file " + path.string() + " holds no key (" +
                       std::to_string(kShortestKey) + " to " + std::to_string(kLongestKey) +
                       " of the characters A-Z a-z 0-9 - _ on one line): remove it, or start "
                       "with --new-key, for a new key");
  }
  std::string key(text);
  ::explicit_bzero(bytes, sizeof bytes);
  return key;
}

void writeKey(int dir, const fs::path& path, const std::string& key) {
  // Takes errno when called, so it must come straight after the call that failed.
  const auto failed = [&path](const std::string& step) {
    return KeyFileError("cannot write the key file " + path.string() + " (" + step +
                        "): " + systemText(errno));
  };
  ::unlinkat(dir, kNewKeyName, 0); // what a write cut short left
  UniqueFd out(
      ::openat(dir, kNewKeyName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) {
    throw failed("open");
  }
  // The umask may have taken bits from the mode given to openat; this sets exactly 0600.
  if (::fchmod(out.get(), 0600) != 0) {
    throw failed("chmod");
  }
  const std::string line = key + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(out.get(), line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw failed("write");
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must be on the disk before the rename, or a crash could leave the key file's name on
  // an empty or partial file.
  if (::fsync(out.get()) != 0) {
    throw failed("fsync");
  }
  if (out.close() != 0) {
    throw failed("close");
  }
  if (::renameat(dir, kNewKeyName, dir, std::string(kKeyFileName).c_str()) != 0) {
    throw failed("rename");
  }
  ::fsync(dir); // the rename is on the disk before the key is handed out
}

} // namespace

fs::path KeyFolder(const std::function<std::string(const char* name)>& variable) {
  if (const std::string state = variable("STATE_DIRECTORY"); !state.empty()) {
    // Without a colon, find gives npos and substr the whole value.
    return state.substr(0, state.find(':')); // the first of several
  }
  // A relative XDG_STATE_HOME is ignored, as the XDG base directories are meant to be.
  if (const std::string xdg = variable("XDG_STATE_HOME"); !xdg.empty() && xdg.front() == '/') {
    return fs::path(xdg) / "picgallery";
  }
  if (const std::string home = variable("HOME"); !home.empty()) {
    return fs::path(home) / ".local" / "state" / "picgallery";
  }
  throw KeyFileError("no folder for the key: neither STATE_DIRECTORY, XDG_STATE_HOME nor HOME is "
                     "set");
}

std::string NewKey() {
  unsigned char bytes[kKeyBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw std::system_error(errno, std::system_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  std::string key = base64url(bytes, sizeof bytes);
  ::explicit_bzero(bytes, sizeof bytes);
  return key;
}

LoadedKey LoadOrMakeKey(const fs::path& folder, bool renew) {
  makeFolders(folder);
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    throw KeyFileError("cannot open the folder " + folder.string() +
                       " for the key: " + systemText(errno));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) {
    throw KeyFileError("cannot read the folder " + folder.string() + ": " + systemText(errno));
  }
  // Whoever may write the folder may put a key of theirs in the file's place.
  checkOwnAlone(st, S_IWGRP | S_IWOTH, "the key file's folder " + folder.string(),
                "can be written by others",
                "whoever may write it may put a key of their own in it: make it its owner's "
                "alone (chmod 700 " +
                    folder.string() + ")");
  // Released with the descriptor.
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      throw KeyFileError("cannot lock the folder " + folder.string() + ": " + systemText(errno));
    }
  }
  const fs::path path = folder / kKeyFileName;
  // With renew the old file is not even opened, so one that readKey would refuse can still be
  // replaced.
  if (!renew) {
    if (std::string key = readKey(dir.get(), path); !key.empty()) {
      return {std::move(key), path, false};
    }
  }
  std::string key = NewKey();
  writeKey(dir.get(), path, key);
  return {std::move(key), path, true};
}

bool SameKey(std::string_view given, std::string_view key) noexcept {
  // Every byte of the key is read, and the differences gathered without a branch on them; the
  // volatile keeps the compiler from ending the loop at the first.
  volatile unsigned char differ = given.size() == key.size() ? 0 : 1;
  // A shorter text is compared as if filled up with zeros; of a longer one the rest is not read,
  // as `differ` already started at 1.
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto mine = static_cast<unsigned char>(key[i]);
    const auto theirs = static_cast<unsigned char>(i < given.size() ? given[i] : '\0');
    differ = static_cast<unsigned char>(differ | (mine ^ theirs));
  }
  // An empty key matches nothing, not even an empty text, for which the loop finds no difference.
  return differ == 0 && !key.empty();
}

} // namespace picgallery
