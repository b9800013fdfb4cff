/*
 * Counts a response's bytes against the bound first, then copies them to a nameless file. The File
 * object owns both the reservation and the descriptor, so dropping it gives up both. It points
 * back to its Spool, which must outlive it.
 */
#include "app/gallery/http/spool.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace picgallery::http {

Spool::Spool(std::filesystem::path folder, std::size_t bytes)
    : folder_(std::move(folder)), held_(bytes, bytes / kAddressShareDivisor) {}

Spool::File::File(File&& other) noexcept
    : spool_(other.spool_), address_(std::move(other.address_)), fd_(std::move(other.fd_)),
      size_(other.size_) {
  // Keeps the moved-from object from giving the same room back twice.
  other.spool_ = nullptr;
}

Spool::File::~File() {
  if (spool_ != nullptr) {
    spool_->held_.Give(address_, size_);
  }
}

picserver::UniqueFd Spool::makeFile() const {
  // Without a name from the start; where the file system cannot, a name unlinked at once.
  picserver::UniqueFd fd(::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  // Only errors that can mean O_TMPFILE is unsupported go on to the named file.
  if (fd.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
    return fd;
  }
  std::string name = (folder_ / "spool-XXXXXX").string();
  fd.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.valid()) {
    ::unlink(name.c_str());
  }
  return fd;
}

std::optional<Spool::File> Spool::Write(const std::string& address,
                                        const std::vector<boost::asio::const_buffer>& parts) {
  std::size_t size = 0;
  for (const auto& part : parts) {
    size += part.size();
  }
  if (size == 0 || !held_.Take(address, size)) {
    return std::nullopt;
  }
  // Built before the descriptor is checked, so each failure below gives the room back through
  // ~File.
  File file(*this, address, makeFile(), size);
  if (!file.fd_.valid()) {
    return std::nullopt;
  }
  for (const auto& part : parts) {
    const char* at = static_cast<const char*>(part.data());
    std::size_t left = part.size();
    while (left > 0) {
      const ssize_t n = ::write(file.fd(), at, left);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return std::nullopt; // the disk is full, or failed
      }
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // The file offset is now at the end; reading needs an explicit offset or a seek.
  return file;
}

} // namespace picgallery::http
