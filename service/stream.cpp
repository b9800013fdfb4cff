#include "service/stream.h"

#include "service/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace picserver {

void TMemoryStream::SetPosition(std::int64_t position) {
  position_ = static_cast<std::size_t>(std::clamp<std::int64_t>(position, 0, Size()));
}

std::size_t TMemoryStream::Read(void* buf, std::size_t len) {
  std::size_t n = std::min(len, bytes_.size() - position_);
  std::memcpy(buf, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

namespace {

// The files that TFileStreams of this process hold open, by device and inode.
class OpenFiles {
public:
  bool tryAdd(dev_t dev, ino_t ino) {
    std::lock_guard lock(mutex_);
    return files_.emplace(dev, ino).second;
  }
  void remove(dev_t dev, ino_t ino) {
    std::lock_guard lock(mutex_);
    files_.erase({dev, ino});
  }

private:
  std::mutex mutex_; // guards files_
  std::set<std::pair<dev_t, ino_t>> files_;
};

OpenFiles& openFiles() {
  static OpenFiles files;
  return files;
}

} // namespace

TFileStream::TFileStream(int dirFd, const std::string& name, const std::string& shownPath) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
  fd_ = ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) {
    throw EFOpenError(shownPath, errno);
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd_, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else if (!openFiles().tryAdd(st.st_dev, st.st_ino)) {
    err = EBUSY;
  }
  if (err != 0) {
    ::close(fd_);
    throw EFOpenError(shownPath, err);
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = S_ISREG(st.st_mode) ? st.st_size : 0;
}

TFileStream::~TFileStream() {
  openFiles().remove(dev_, ino_);
  ::close(fd_);
}

std::size_t TFileStream::Read(void* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::pread(fd_, buf, len, position_);
    if (n >= 0) {
      position_ += n;
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return 0; // a file that cannot be read yields no bytes: the reader reports the shortfall
    }
  }
}

} // namespace picserver
