// The owners of descriptors, and the types that hold theirs through them: nothing is closed twice,
// and no path through the file stream or the picture folder, failing or not, leaves a descriptor
// open.
#include "base/unique_fd.h"
#include "service/errors.h"
#include "service/image_folder.h"
#include "service/stream.h"

#include "process_probe.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picserver {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int openNull() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesWhatItHoldsExactlyOnce) {
  int fd = -1;
  {
    UniqueFd owner(openNull());
    fd = owner.get();
    ASSERT_TRUE(owner.valid());
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner.valid()); // NOLINT(bugprone-use-after-move): the moved-from state is defined
    EXPECT_EQ(moved.get(), fd);
    EXPECT_TRUE(isOpen(fd));
  }
  EXPECT_FALSE(isOpen(fd));

  UniqueFd target(openNull());
  const int old = target.get();
  UniqueFd source(openNull());
  const int taken = source.get();
  target = std::move(source); // the old descriptor goes, the new one stays
  EXPECT_FALSE(isOpen(old));
  EXPECT_EQ(target.get(), taken);
  EXPECT_TRUE(isOpen(taken));
  target.reset();
  EXPECT_FALSE(isOpen(taken));
  EXPECT_FALSE(target.valid());
}

TEST(UniqueFd, ReleaseHandsOverAndCloseReports) {
  UniqueFd owner(openNull());
  const int fd = owner.release();
  EXPECT_FALSE(owner.valid());
  EXPECT_TRUE(isOpen(fd)); // released, not closed
  owner.reset(fd);
  EXPECT_EQ(owner.close(), 0);
  EXPECT_FALSE(owner.valid());
  EXPECT_FALSE(isOpen(fd));
  EXPECT_EQ(owner.close(), 0); // nothing held: nothing to report
}

TEST(UniqueDir, ClosesTheStreamAndItsDescriptor) {
  int fd = -1;
  {
    UniqueDir dir(::opendir("/"));
    ASSERT_TRUE(dir);
    fd = ::dirfd(dir.get());
    EXPECT_TRUE(isOpen(fd));
    UniqueDir moved(std::move(dir));
    EXPECT_FALSE(dir); // NOLINT(bugprone-use-after-move)
  }
  EXPECT_FALSE(isOpen(fd));
}

// Every way a picture can fail to open throws the open failure quoting the shown path, and
// leaves as many descriptors open as there were before.
TEST(TFileStream, FailedOpensLeaveNoDescriptorOpen) {
  test::TempDir dir;
  dir.write("a.jpg", "bytes");
  std::filesystem::create_directory(dir.path() / "folder.jpg");
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  struct Case {
    const char* what;
    int dirFd;
    const char* name;
    int err;
  } cases[] = {
      {"a folder: opens, then refused", folder.get(), "folder.jpg", EISDIR},
      {"no such entry", folder.get(), "missing.jpg", ENOENT},
      {"no folder", -1, "a.jpg", EBADF},
  };
  const std::size_t before = test::openDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = EFOpenError("shown/path", c.err).what();
    for (int i = 0; i < 100; ++i) {
      EXPECT_THAT([&] { TFileStream(c.dirFd, c.name, "shown/path"); },
                  ::testing::ThrowsMessage<EFOpenError>(text));
    }
    EXPECT_EQ(test::openDescriptors(), before);
  }
  {
    TFileStream stream(folder.get(), "a.jpg", "shown/path");
    EXPECT_EQ(stream.Size(), 5);
    EXPECT_EQ(test::openDescriptors(), before + 1);
  }
  EXPECT_EQ(test::openDescriptors(), before);
}

// The folder's descriptor passes from its own owner to the directory stream on the first read of
// the entries: whichever holds it at the end closes it.
TEST(TImageFolder, ClosesItsFolderWhetherItsEntriesWereReadOrNot) {
  test::TempDir dir;
  dir.write("a.jpg", "bytes");
  const std::size_t before = test::openDescriptors();
  {
    TImageFolder folder(dir.path().string());
    EXPECT_GE(folder.Fd(), 0);
    EXPECT_EQ(folder.Find("A.JPG"), "a.jpg"); // found without reading the entries
  }
  EXPECT_EQ(test::openDescriptors(), before);
  {
    TImageFolder folder(dir.path().string());
    const int fd = folder.Fd();
    EXPECT_EQ(folder.Listing(), "a.jpg");
    EXPECT_EQ(folder.Listing(), "a.jpg"); // read again from the start
    EXPECT_EQ(folder.Fd(), fd);           // the same descriptor, now the stream's
    EXPECT_EQ(test::openDescriptors(), before + 1);
  }
  EXPECT_EQ(test::openDescriptors(), before);
  {
    TImageFolder missing((dir.path() / "none").string());
    EXPECT_EQ(missing.Fd(), -1);
    EXPECT_EQ(missing.Listing(), "");
    EXPECT_EQ(missing.Find("A.JPG"), std::nullopt);
  }
  EXPECT_EQ(test::openDescriptors(), before);
}

} // namespace
} // namespace picserver
