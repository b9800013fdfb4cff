// Response bytes that wait for a slow reader, kept on disk rather than in memory: what a client
// does not take at once is written to a file of its own in the spool folder, unlinked from the
// start (O_TMPFILE), and sent from there.  The files together hold at most a bound of bytes, one
// client address at most a quarter of it; beyond, nothing is spooled and the bytes stay where
// they are.  A file goes with its last holder, so no spool file outlives its response.
#pragma once

#include "app/gallery/http/keyed_bound.h"
#include "base/unique_fd.h"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace picgallery::http {

class Spool {
public:
  // The share of the bound one client address may hold.
  static constexpr std::size_t kAddressShareDivisor = 4;

  // Files in `folder` (which exists), at most `bytes` of them in all; 0 bytes: nothing is spooled.
  Spool(std::filesystem::path folder, std::size_t bytes);

  // Bytes spooled for one response: an unlinked file and its place in the bound, given back with
  // the object.
  class File {
  public:
    File(File&& other) noexcept;
    File& operator=(File&&) = delete;
    ~File();
    int fd() const noexcept { return fd_.get(); }
    std::size_t size() const noexcept { return size_; }

  private:
    friend class Spool;
    File(Spool& spool, std::string address, picserver::UniqueFd fd, std::size_t size)
        : spool_(&spool), address_(std::move(address)), fd_(std::move(fd)), size_(size) {}
    Spool* spool_;
    std::string address_;
    picserver::UniqueFd fd_;
    std::size_t size_;
  };

  // A file that holds the bytes of `parts`, one after the other, for a client at `address`;
  // nothing when the bound leaves no room for them, or the file cannot be made or written.
  std::optional<File> Write(const std::string& address,
                            const std::vector<boost::asio::const_buffer>& parts);

private:
  // An unlinked file in the folder, or an invalid descriptor.
  picserver::UniqueFd makeFile() const;

  const std::filesystem::path folder_;
  KeyedBound<std::string> held_;
};

} // namespace picgallery::http
