// The count of connections refused by their address, and when it is reported: at the first one,
// then at most once per interval, and the rest at the end; with a clock the test moves.
#include "service/refused_connections.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <thread>
#include <vector>

namespace picserver {

void PrintTo(const TRefusedConnections::Summary& s, std::ostream* out) {
  *out << "{" << s.count << " refused, the last from " << std::hex << s.lastPeer << std::dec << "}";
}

namespace {

using namespace std::chrono_literals;
using Clock = TRefusedConnections::Clock;
using Summary = TRefusedConnections::Summary;

constexpr std::uint32_t kA = 0x0A000009; // 10.0.0.9
constexpr std::uint32_t kB = 0x7F000002; // 127.0.0.2
constexpr std::uint32_t kC = 0xC0000207; // 192.0.2.7

TEST(RefusedConnections, ReportsTheFirstAtOnceThenAtMostOnceAMinuteAndTheRestAtTheEnd) {
  static_assert(TRefusedConnections::kReportInterval == 60s);
  enum Step { Count, Due, Rest };
  const struct {
    Clock::duration at; // since the start
    Step step;
    std::uint32_t peer = 0;             // Count's
    std::optional<Summary> report = {}; // Due's and Rest's
    const char* what = "";
  } steps[] = {
      {0s, Due, 0, std::nullopt, "nothing refused: nothing to report"},
      {1s, Count, kA},
      {1s, Due, 0, Summary{1, kA}, "the first refused connection is reported at once"},
      {1s, Due, 0, std::nullopt, "what was reported is not reported again"},
      {2s, Count, kB},
      {3s, Count, kC},
      {30s, Count, kB},
      {30s, Due, 0, std::nullopt, "within the minute: counted, not reported"},
      {60s, Due, 0, std::nullopt, "59 s after the last report"},
      {61s, Due, 0, Summary{3, kB}, "a minute after it: the count since, and the latest address"},
      {62s, Due, 0, std::nullopt, "none since"},
      {500s, Count, kC},
      {500s, Due, 0, Summary{1, kC}, "long after the last report: at once again"},
      {510s, Count, kA},
      {511s, Count, kA},
      {520s, Rest, 0, Summary{2, kA}, "the end reports the rest at once"},
      {520s, Rest, 0, std::nullopt, "the end with nothing left"},
      {525s, Count, kB},
      {525s, Due, 0, std::nullopt, "the rest at the end did not move the last report's time"},
      {560s, Due, 0, Summary{1, kB}, "a minute after the last report due by the clock"},
  };
  TRefusedConnections refused;
  const Clock::time_point start = Clock::now();
  bool pending = false; // counted and not reported yet
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.what) + " at " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.at).count()) +
                 " s");
    switch (s.step) {
    case Count:
      refused.Count(s.peer);
      pending = true;
      break;
    case Due:
      EXPECT_EQ(refused.Due(start + s.at), s.report);
      break;
    case Rest:
      EXPECT_EQ(refused.Rest(), s.report);
      break;
    }
    if (s.report) {
      pending = false; // a report takes all that was counted
    }
    EXPECT_EQ(refused.Pending(), pending);
  }
}

// Threads that count while others take what is due lose no connection and count none twice.
TEST(RefusedConnections, ManyThreadsCountingLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  TRefusedConnections refused;
  std::atomic<bool> counting{true};
  std::size_t reported = 0;
  // Every Due call finds the last report a minute old: whatever is counted is taken at once.
  Clock::time_point now = Clock::now();
  std::thread reporter([&] {
    while (counting.load()) {
      now += TRefusedConnections::kReportInterval;
      if (const auto due = refused.Due(now)) {
        reported += due->count;
      }
    }
  });
  std::vector<std::thread> counters;
  for (int t = 0; t < kThreads; ++t) {
    counters.emplace_back([&refused, t] {
      for (int i = 0; i < kEach; ++i) {
        refused.Count(static_cast<std::uint32_t>(t));
      }
    });
  }
  for (auto& c : counters) {
    c.join();
  }
  counting = false;
  reporter.join();
  if (const auto rest = refused.Rest()) {
    reported += rest->count;
  }
  EXPECT_EQ(reported, std::size_t{kThreads} * kEach);
}

} // namespace
} // namespace picserver
