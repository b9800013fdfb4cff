// A picture file's stream tells whether the file is still the version that was opened.
#include "service/stream.h"

#include "base/unique_fd.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace picserver {
namespace {

// Each case gets a fresh file, opens a stream on it, applies one change through the path rather
// than the stream, and compares what Unchanged() answers before and after.
TEST(FileStream, IsUnchangedUntilTheFileIsChanged) {
  using Change = std::function<void(const std::filesystem::path&)>;
  const struct Case {
    const char* what;
    Change change;
    bool unchanged;
  } cases[] = {
      {"read", [](const std::filesystem::path&) {}, true},
      {"written in place, its size and times kept",
       [](const std::filesystem::path& p) {
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         UniqueFd file(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
         // Overwrites the third of the seven bytes, so the size stays 7.
         ASSERT_EQ(::pwrite(file.get(), "X", 1, 2), 1);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         // Puts back the access and modification times; setting them still moves the change time,
         // which user code cannot set back.
         ASSERT_EQ(::futimens(file.get(), times), 0);
       },
       false},
      {"truncated", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 2); },
       false},
      {"grown", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 9); }, false},
      {"replaced by a rename",
       [](const std::filesystem::path& p) {
         const auto other = p.parent_path() / "other";
         std::filesystem::copy_file(p, other);
         // The path now names another inode with the same bytes and size.
         std::filesystem::rename(other, p);
       },
       false},
      {"deleted", [](const std::filesystem::path& p) { std::filesystem::remove(p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto path = dir.write("a.jpg", "picture");
    // Otherwise the change could fall within the same time stamp tick as the write above and leave
    // the stamps equal.
    ASSERT_TRUE(test::waitPastLastChange(path));
    TFileStream stream(AT_FDCWD, path.string(), path.string());
    char buf[16];
    EXPECT_EQ(stream.Read(buf, sizeof buf), 7u);
    // Reading alone must not count as a change.
    EXPECT_TRUE(stream.Unchanged());
    c.change(path);
    EXPECT_EQ(stream.Unchanged(), c.unchanged);
  }
}

} // namespace
} // namespace picserver
