// Readable streams that the connection sends from: a picture file, or bytes in memory.
#pragma once

#include "base/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>

namespace picserver {

// What tells the bytes of a regular file apart: when any of it differs, so may the bytes.
struct TFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  friend bool operator==(const TFileIdentity& a, const TFileIdentity& b) noexcept {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

// A readable sequence of bytes with a position and a size.
class TStream {
public:
  virtual ~TStream() = default;
  // The file whose bytes the stream reads, when it reads a regular file.
  virtual const TFileIdentity* Identity() const noexcept { return nullptr; }
  virtual std::int64_t Size() const = 0;
  virtual std::int64_t Position() const = 0;
  virtual void SetPosition(std::int64_t position) = 0;
  // Reads up to len bytes at the position and moves it on; returns how many were read (0 at the
  // end, or when the stream cannot be read further).
  virtual std::size_t Read(void* buf, std::size_t len) = 0;
  // False when what the stream reads has changed since it was made, so that bytes read from it
  // may be those of another version (a file written meanwhile).
  virtual bool Unchanged() const { return true; }
};

// Bytes held in memory.
class TMemoryStream final : public TStream {
public:
  explicit TMemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
  std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }
  std::int64_t Position() const override { return static_cast<std::int64_t>(position_); }
  void SetPosition(std::int64_t position) override;
  std::size_t Read(void* buf, std::size_t len) override;

private:
  std::string bytes_;
  std::size_t position_ = 0;
};

// A file opened for reading only, shared with every other reading of it: any number of streams
// may have the same file open at once.  Opening never blocks.  Size() is what a regular file held
// when it was opened; anything else (FIFO, device) has the size 0, so nothing past that is ever
// read.  Unchanged() tells whether the bytes read so far are surely those of the version that was
// opened: false once a regular file has been changed (written, truncated, replaced or deleted, as
// its identity tells).
class TFileStream final : public TStream {
public:
  // Opens name relative to the folder descriptor dirFd.  On failure throws EFOpenError quoting
  // shownPath; the descriptor it may have opened is closed by then.
  TFileStream(int dirFd, const std::string& name, const std::string& shownPath);

  const TFileIdentity* Identity() const noexcept override {
    return regular_ ? &identity_ : nullptr;
  }
  std::int64_t Size() const override { return size_; }
  std::int64_t Position() const override { return position_; }
  void SetPosition(std::int64_t position) override { position_ = position; }
  std::size_t Read(void* buf, std::size_t len) override;
  // Asks the file system (fstat).  A write changes the file's times before its bytes, so bytes
  // read before a call that finds the times as they were are those of the opening.
  bool Unchanged() const override;

private:
  UniqueFd fd_;
  bool regular_ = false;
  TFileIdentity identity_; // as fstat gave it right after the open
  std::int64_t size_ = 0;
  std::int64_t position_ = 0;
};

} // namespace picserver
