// The budget of picture bytes: bounds in all and for each address, holds that give their bytes
// back, and the bounded wait for room.
#include "service/picture_budget.h"

#include "process_probe.h"
#include "service/errors.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace picserver {
namespace {

using namespace std::chrono_literals;
using ::testing::ThrowsMessage;
using Clock = TPictureBudget::Clock;

constexpr TPictureBudget::Address kA = 0x7F000001; // 127.0.0.1
constexpr TPictureBudget::Address kB = 0x7F000002;

// A deadline no test reaches: a call given it that returns did not wait for it.
Clock::time_point never() {
  return Clock::now() + 24h;
}

TEST(PictureBudget, HoldsWithinTheBoundsAndGivesTheBytesBack) {
  TPictureBudget budget(400);
  EXPECT_EQ(budget.Share(), 100u);
  struct Case {
    const char* what;
    TPictureBudget::Address address;
    std::size_t share, total;
    bool fits; // beside what the cases before it hold
  } cases[] = {
      {"an address's whole share", kA, 100, 100, true},
      {"a byte more for the same address", kA, 1, 1, false},
      {"bytes of the budget alone, for no address's share", kA, 0, 200, true},
      {"another address's share", kB, 60, 60, true},
      {"more than is left in all", kB, 40, 41, false},
      {"what is left in all", kB, 40, 40, true},
  };
  std::vector<TPictureBudget::Hold> holds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPictureBudget::Hold hold = budget.TryTake(c.address, c.share, c.total);
    EXPECT_EQ(!hold.empty(), c.fits);
    holds.push_back(std::move(hold));
  }
  EXPECT_EQ(budget.Held(), 400u);
  EXPECT_EQ(budget.HeldBy(kA), 100u);
  EXPECT_EQ(budget.HeldBy(kB), 100u);
  holds.clear();
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(budget.HeldBy(kA), 0u);
  EXPECT_EQ(budget.HeldBy(kB), 0u);
}

// The share of a hold can live longer than the rest of it (a picture that several addresses hold:
// each its share, the bytes once in all).
TEST(PictureBudget, TheShareOfAHoldGoesBackOnItsOwn) {
  TPictureBudget budget(400);
  TPictureBudget::Hold whole = budget.Take(kA, 80, 80, never());
  TPictureBudget::Hold share = whole.TakeShare();
  whole.Release();
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(budget.HeldBy(kA), 80u);
  share.Release();
  EXPECT_EQ(budget.HeldBy(kA), 0u);
}

TEST(PictureBudget, ATakeWaitsForRoomUntilItsDeadlineThenFails) {
  TPictureBudget budget(400);
  TPictureBudget::Hold first = budget.Take(kA, 100, 100, never());
  // Never room for it: fails at once, not at the deadline.
  EXPECT_THAT([&] { budget.Take(kA, 101, 101, never()); },
              ThrowsMessage<EStreamError>("Out of memory while expanding memory stream"));
  EXPECT_THAT([&] { budget.Take(kB, 0, 401, never()); },
              ThrowsMessage<EStreamError>("Out of memory while expanding memory stream"));
  // No room for the address before the deadline: fails.
  EXPECT_THAT([&] { budget.Take(kA, 1, 1, Clock::now() + 50ms); },
              ThrowsMessage<EStreamError>("Out of memory while expanding memory stream"));
  // Room comes while it waits: it gets the bytes.
  const pid_t waiter = test::threadId();
  std::thread releaser([&] {
    test::eventually([&] { return test::asleep(waiter); }); // waiting in Take
    first.Release();
  });
  const TPictureBudget::Hold second = budget.Take(kA, 100, 100, never());
  releaser.join();
  EXPECT_FALSE(second.empty());
  EXPECT_EQ(budget.HeldBy(kA), 100u);
}

TEST(PictureBudget, ANewLimitHoldsForWhatIsTakenFromThenOn) {
  TPictureBudget budget(400);
  const TPictureBudget::Hold held = budget.Take(kA, 100, 100, never());
  budget.Limit(200);
  EXPECT_EQ(budget.Share(), 50u);
  EXPECT_FALSE(budget.TryTake(kB, 10, 10).empty());
  EXPECT_TRUE(budget.TryTake(kA, 1, 1).empty()); // the address holds more than its new share
  EXPECT_TRUE(budget.TryTake(kB, 0, 101).empty());
}

} // namespace
} // namespace picserver
