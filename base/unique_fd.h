// Owners of descriptors: one file descriptor, or one directory stream.  Each is move-only and
// closes what it holds exactly once, in its destructor; release() hands it over.
#pragma once

#include <dirent.h>

namespace picserver {

// RAII owner of one file descriptor of any kind (socket, file, folder, pipe).
class UniqueFd {
public:
  UniqueFd() = default;
  // Takes ownership of fd; a negative fd is no descriptor.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  bool valid() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }
  // Gives the descriptor up without closing it.
  int release() noexcept;
  // Closes what it holds, if anything, and takes fd.
  void reset(int fd = -1) noexcept;
  // Closes what it holds and reports how that went: 0, or -1 with errno (a write that the file
  // system could not complete may show only here).  Holds nothing afterwards, even on failure.
  int close() noexcept;

private:
  int fd_ = -1;
};

// RAII owner of a directory stream; the stream owns its descriptor and closes it with itself.
class UniqueDir {
public:
  UniqueDir() = default;
  explicit UniqueDir(DIR* dir) noexcept : dir_(dir) {}
  UniqueDir(UniqueDir&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  UniqueDir& operator=(UniqueDir&& other) noexcept;
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;
  ~UniqueDir() { reset(); }

  explicit operator bool() const noexcept { return dir_ != nullptr; }
  DIR* get() const noexcept { return dir_; }
  void reset(DIR* dir = nullptr) noexcept;

private:
  DIR* dir_ = nullptr;
};

} // namespace picserver
