/*
 * Moves, replaces and closes held descriptors and directory streams so that each has one owner at
 * a time.
 */
#include "base/unique_fd.h"

#include <unistd.h>

namespace picserver {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

int UniqueFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) noexcept {
  // Resetting to the descriptor already held must not close it.
  if (fd_ >= 0 && fd_ != fd) {
    // The descriptor is gone after close() even when it reports EINTR: never retry.
    ::close(fd_);
  }
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) {
    return 0;
  }
  // release() empties the owner before the close, so a failed close is not repeated by the
  // destructor.
  return ::close(release());
}

UniqueDir& UniqueDir::operator=(UniqueDir&& other) noexcept {
  if (this != &other) {
    reset(other.dir_);
    other.dir_ = nullptr;
  }
  return *this;
}

void UniqueDir::reset(DIR* dir) noexcept {
  if (dir_ != nullptr && dir_ != dir) {
    ::closedir(dir_);
  }
  dir_ = dir;
}

} // namespace picserver
