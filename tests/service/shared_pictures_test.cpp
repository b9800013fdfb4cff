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
#include <optional>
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

// With a budget, a picture's memory is taken once in all while it is held, and once from the share
// of every address whose requests hold it, however many requests of that address hold it.
TEST(SharedPictures, TheBudgetCountsAPictureOnceAndEachAddressOnce) {
  TPictureBudget budget(400);
  TSharedPictures pictures(TSharedPictures::kTrustedAge, &budget);
  CountingReader r;
  constexpr TPictureBudget::Address kA = 1, kB = 2;
  const auto get = [&](TPictureBudget::Address address) {
    return pictures.Get(oldFile(), r.reader(), address, 60, TPictureBudget::Clock::now() + 1h);
  };
  auto a1 = get(kA);
  auto a2 = get(kA);
  EXPECT_EQ(budget.Held(), 60u);
  EXPECT_EQ(budget.HeldBy(kA), 60u);
  auto b1 = get(kB);
  EXPECT_EQ(r.reads, 1);
  EXPECT_EQ(budget.Held(), 60u);
  EXPECT_EQ(budget.HeldBy(kB), 60u);
  a1.reset();
  a2.reset();
  EXPECT_EQ(budget.HeldBy(kA), 0u); // the address holds it no more
  EXPECT_EQ(budget.Held(), 60u);    // the other one still does
  b1.reset();
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(budget.HeldBy(kB), 0u);
  EXPECT_EQ(pictures.Count(), 0u);
}

// A picture too large to read whole for every request is shared only while another request sends
// it, only when the budget has room at once, and never from a file changed too recently.
TEST(SharedPictures, ABigPictureIsSharedWhileAnotherRequestSendsIt) {
  constexpr TPictureBudget::Address kA = 1;
  const TFileIdentity recent{1, 42, 3, secondsAgo(60), secondsAgo(0)};
  struct Case {
    const char* what;
    bool sending;            // another request sends it piece by piece
    std::size_t budgetBytes; // the address's share is a quarter
    TFileIdentity file;
    bool shared;
  } cases[] = {
      {"sent by another request", true, 400, oldFile(), true},
      {"sent by no other request", false, 400, oldFile(), false},
      {"no room in the address's share", true, 200, oldFile(), false},
      {"changed too recently", true, 400, recent, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPictureBudget budget(c.budgetBytes);
    TSharedPictures pictures(TSharedPictures::kTrustedAge, &budget);
    CountingReader r;
    std::optional<TSharedPictures::Sending> sending;
    if (c.sending) {
      sending.emplace(pictures.MarkSending(c.file));
    }
    const auto first = pictures.GetIfSent(c.file, r.reader(), kA, 60);
    const auto second = pictures.GetIfSent(c.file, r.reader(), kA, 60);
    EXPECT_EQ(first.has_value(), c.shared);
    EXPECT_EQ(second.has_value(), c.shared);
    EXPECT_EQ(r.reads, c.shared ? 1 : 0);
    if (c.shared) {
      EXPECT_EQ(first->get(), second->get());
      EXPECT_EQ(text(*first), "v1");
      sending.reset();
      // Held while anyone sends it, even once the request sending it piece by piece is done.
      EXPECT_TRUE(pictures.GetIfSent(c.file, r.reader(), kA, 60).has_value());
    }
  }
}

} // namespace
} // namespace picserver
