// Sharing the bytes of pictures being sent: one read while anyone sends them, never stale bytes.
#include "process_probe.h"
#include "service/errors.h"
#include "service/shared_pictures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace picserver {
namespace {

using namespace std::chrono_literals;

timespec secondsAgo(int seconds) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec -= seconds;
  return now;
}

// A file last changed in 2023: old enough to be shared.
TFileIdentity oldFile() {
  return TFileIdentity{1, 42, 3, timespec{1700000000, 5}, timespec{1700000100, 7}};
}

TCollectionBuffer bytesOf(const std::string& text) {
  TCollectionBuffer buffer = TBufferPool::AcquireUnpooled(text.size());
  buffer.append(text.data(), text.size());
  return buffer;
}

std::string text(const TSharedPictures::Bytes& bytes) {
  return std::string(bytes->data(), bytes->size());
}

// Counts the reads; each read gives "v" and the read's number.
struct CountingReader {
  std::atomic<int> reads{0};
  TSharedPictures::Reader reader() {
    return [this] { return bytesOf("v" + std::to_string(++reads)); };
  }
};

TEST(SharedPictures, OneReadWhileHeldNoneKeptAfterTheLastHolder) {
  TSharedPictures pictures;
  CountingReader r;
  auto first = pictures.Get(oldFile(), r.reader());
  auto second = pictures.Get(oldFile(), r.reader());
  EXPECT_EQ(r.reads, 1);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(text(second), "v1");
  EXPECT_EQ(pictures.Count(), 1u);
  first.reset();
  EXPECT_EQ(pictures.Count(), 1u); // still sent by the second
  second.reset();
  EXPECT_EQ(pictures.Count(), 0u); // nothing kept once nobody sends it
  EXPECT_EQ(text(pictures.Get(oldFile(), r.reader())), "v2");
}

TEST(SharedPictures, AnyDifferenceInTheFilesIdentityReadsAnew) {
  const struct Case {
    const char* what;
    void (*change)(TFileIdentity&);
  } cases[] = {
      {"device", [](TFileIdentity& f) { f.device += 1; }},
      {"inode (replaced by a rename)", [](TFileIdentity& f) { f.inode += 1; }},
      {"size", [](TFileIdentity& f) { f.size += 1; }},
      {"modification time, by a nanosecond", [](TFileIdentity& f) { f.modified.tv_nsec ^= 1; }},
      {"change time, by a nanosecond", [](TFileIdentity& f) { f.changed.tv_nsec ^= 1; }},
      {"change time, by a second", [](TFileIdentity& f) { f.changed.tv_sec -= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TSharedPictures pictures;
    CountingReader r;
    TFileIdentity other = oldFile();
    c.change(other);
    const auto held = pictures.Get(oldFile(), r.reader());
    EXPECT_EQ(text(pictures.Get(other, r.reader())), "v2");
    EXPECT_EQ(text(pictures.Get(oldFile(), r.reader())), "v1");
  }
}

// A write within the time stamps' tick leaves them as they were: a file changed that recently is
// never shared, nor is one stamped in the future (the clock was put back).
TEST(SharedPictures, FilesChangedTooRecentlyAreReadForEachRequest) {
  const struct Case {
    const char* what;
    timespec modified;
    timespec changed;
  } cases[] = {
      {"changed just now", secondsAgo(60), secondsAgo(0)},
      {"changed a second ago", secondsAgo(60), secondsAgo(1)},
      {"modified in the future", secondsAgo(-30), secondsAgo(60)},
      {"changed in the future", secondsAgo(60), secondsAgo(-30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TSharedPictures pictures;
    CountingReader r;
    const TFileIdentity recent{1, 42, 3, c.modified, c.changed};
    const auto first = pictures.Get(recent, r.reader());
    const auto second = pictures.Get(recent, r.reader());
    EXPECT_EQ(text(first), "v1");
    EXPECT_EQ(text(second), "v2");
    EXPECT_EQ(pictures.Count(), 0u);
  }
}

// Requests that come while the first one still reads wait for its bytes instead of reading their
// own copies.
TEST(SharedPictures, RequestsDuringTheReadWaitForItsBytes) {
  TSharedPictures pictures;
  std::atomic<int> reads{0};
  std::atomic<bool> release{false};
  const TSharedPictures::Reader slowRead = [&] {
    ++reads;
    while (!release) {
      std::this_thread::sleep_for(1ms);
    }
    return bytesOf("picture");
  };
  constexpr int kRequests = 8;
  std::vector<TSharedPictures::Bytes> got(kRequests);
  std::vector<std::atomic<pid_t>> requesters(kRequests); // 0 until the thread runs
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      requesters[static_cast<std::size_t>(i)] = test::threadId();
      got[static_cast<std::size_t>(i)] = pictures.Get(oldFile(), slowRead);
    });
  }
  // Every request is in: one reads, the others wait for its bytes.
  test::eventually([&] {
    return std::all_of(requesters.begin(), requesters.end(),
                       [](const std::atomic<pid_t>& t) { return t != 0 && test::asleep(t); });
  });
  release = true;
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(reads, 1);
  for (const auto& bytes : got) {
    EXPECT_EQ(bytes.get(), got[0].get());
  }
  EXPECT_EQ(text(got[0]), "picture");
}

// The request that reads for everyone fails (its client went): the failure is its own, and the
// ones that waited read the picture anew.
TEST(SharedPictures, AFailedReadFailsOnlyItsOwnRequest) {
  TSharedPictures pictures;
  std::atomic<int> reads{0};
  std::atomic<bool> waiterIn{false};
  const pid_t waiter = test::threadId();
  const TSharedPictures::Reader failingRead = [&]() -> TCollectionBuffer {
    ++reads;
    while (!waiterIn) {
      std::this_thread::sleep_for(1ms);
    }
    test::eventually([&] { return test::asleep(waiter); }); // waits for the bytes
    throw EIdNoDataToRead();
  };
  std::thread first([&] { EXPECT_THROW(pictures.Get(oldFile(), failingRead), EIdNoDataToRead); });
  while (reads == 0) {
    std::this_thread::sleep_for(1ms);
  }
  CountingReader r;
  waiterIn = true;
  const auto bytes = pictures.Get(oldFile(), r.reader());
  first.join();
  EXPECT_EQ(text(bytes), "v1");
  EXPECT_EQ(reads, 1);
}

} // namespace
} // namespace picserver
