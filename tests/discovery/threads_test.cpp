// The announcer and a lookup on two threads of one process at the same moment, as picgallery
// runs them (its announcement, and the look for its picture server's announced name).  Both make
// their first D-Bus connection then; under ThreadSanitizer a race inside the D-Bus library's
// setup shows as a failure.  Each case runs in a process of its own (one ctest test each), so
// that no earlier connection has set the library up already.
#include "app/discovery/discovery.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace picserver::discovery {
namespace {

using namespace std::chrono_literals;

TEST(DiscoveryThreads, AnAnnouncerAndABrowseStartTogether) {
  // No system D-Bus: both fail at once, the way a machine without one makes them.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/picserver-tests", 1);
  std::barrier start(2);
  std::optional<Announcer> announcer;
  std::thread announcing([&] {
    start.arrive_and_wait();
    announcer.emplace(Announcement{kWebServiceType, 8080, "Threads test", {"path=/"}},
                      [](const std::string&) {});
  });
  start.arrive_and_wait();
  bool failed = false;
  try {
    static_cast<void>(Browse(kPictureServiceType, 200ms));
  } catch (const DiscoveryError&) {
    failed = true;
  }
  announcing.join();
  EXPECT_TRUE(announcer.has_value());
  EXPECT_TRUE(failed) << "a browse without a system D-Bus found something";
}

} // namespace
} // namespace picserver::discovery
