#include "service/stream.h"

#include "service/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picserver {

namespace {

TFileIdentity identityOf(const struct stat& st) {
  return TFileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

} // namespace

void TMemoryStream::SetPosition(std::int64_t position) {
  position_ = static_cast<std::size_t>(std::clamp<std::int64_t>(position, 0, Size()));
}

std::size_t TMemoryStream::Read(void* buf, std::size_t len) {
  std::size_t n = std::min(len, bytes_.size() - position_);
  std::memcpy(buf, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

TFileStream::TFileStream(int dirFd, const std::string& name, const std::string& shownPath)
    // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
    : fd_(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) {
  if (!fd_.valid()) {
    throw EFOpenError(shownPath, errno);
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    throw EFOpenError(shownPath, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    throw EFOpenError(shownPath, EISDIR);
  }
  regular_ = S_ISREG(st.st_mode);
  size_ = regular_ ? st.st_size : 0;
  identity_ = identityOf(st);
}

std::size_t TFileStream::Read(void* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::pread(fd_.get(), buf, len, position_);
    if (n >= 0) {
      position_ += n;
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return 0; // a file that cannot be read yields no bytes: the reader reports the shortfall
    }
  }
}

bool TFileStream::Unchanged() const {
  if (!regular_) {
    return true;
  }
  // Deleting or replacing the file changes its change time too (its count of links drops).
  struct stat st {};
  return ::fstat(fd_.get(), &st) == 0 && identityOf(st) == identity_;
}

} // namespace picserver
