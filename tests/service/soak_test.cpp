// Many clients send mixed requests while the service is switched off and on again and again.
// Runs 15 seconds; PICSERVER_SOAK_SECONDS asks for a longer run.
#include "process_probe.h"
#include "service/errors.h"
#include "service/request_handler.h"
#include "service/server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace picserver {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::eventually;

std::chrono::seconds soakDuration() {
  const char* text = std::getenv("PICSERVER_SOAK_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 15);
}

struct Tally {
  std::atomic<long> served{0};  // a whole, valid reply
  std::atomic<long> cut{0};     // nothing or a picture's head: the switch-off cut it
  std::atomic<long> refused{0}; // the service was off
  std::atomic<long> invalid{0}; // a reply that the service never gives
  std::atomic<long> hung{0};    // no end of the reply within the wait
};

TEST(Soak, MixedRequestsWhileTheServiceIsSwitchedOffAndOn) {
  test::TempDir images;
  const std::string a = test::patternBytes(10 * 1024, 1);
  const std::string b = test::patternBytes(300 * 1024, 2);
  images.write("a.jpg", a);
  images.write("B.JPG", b);
  images.write("notes.txt", "not listed");

  const std::string missing = std::string(kPictureMissing) + "\r\n";
  const std::string unknown = std::string(kUnknownCommand) + "\r\n";
  std::string listing;
  { // Warm up what the process makes once (allocator arenas, the code page table).
    test::ServedFolder served(images.path());
    listing = served.request("LST\n");
    served.request("PIC a.jpg\n");
  }
  const std::size_t fdsBefore = test::openDescriptors();
  const std::size_t threadsBefore = test::threadCount();
  const std::int64_t rssBefore = test::residentBytes();

  struct Request {
    std::string bytes;
    const std::string* reply; // nullptr: the client gives up before the reply
  };
  const std::vector<Request> requests = {
      {"LST\n", &listing},
      {"PIC a.jpg\n", &a},
      {"pic b.jpg\r\n", &b},
      {"PIC none.jpg\n", &missing},
      {"GET / HTTP/1.0\n", &unknown},
      {"PIC ../a.jpg\n", &missing},
      {"PIC", nullptr},
      {"", nullptr},
  };
  const auto isHeadOf = [](const std::string& got, const std::string& whole) {
    return got.size() < whole.size() && whole.compare(0, got.size(), got) == 0;
  };

  const auto duration = soakDuration();
  Tally tally;
  {
    test::ServedFolder served(images.path());
    const std::uint16_t port = served.port();
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (unsigned t = 0; t < 8; ++t) {
      clients.emplace_back([&, t] {
        for (std::size_t i = t; !stop; ++i) {
          const Request& r = requests[i % requests.size()];
          std::optional<Client> c;
          try {
            c.emplace(port);
          } catch (const std::exception&) {
            ++tally.refused;
            std::this_thread::sleep_for(5ms);
            continue;
          }
          try {
            c->send(r.bytes);
          } catch (const std::exception&) {
            ++tally.cut; // cut before the request was out
            continue;
          }
          if (r.reply == nullptr) {
            if (i % 2 == 0) {
              c->reset();
            }
            continue; // the orderly close happens with c
          }
          // One request per connection: the end of the stream lets a failed request end too.
          c->shutdownSending();
          const auto got = c->readAll(10s);
          if (!got) {
            ++tally.hung;
          } else if (*got == *r.reply) {
            ++tally.served;
          } else if (got->empty() || isHeadOf(*got, a) || isHeadOf(*got, b)) {
            ++tally.cut;
          } else {
            ++tally.invalid;
          }
        }
      });
    }
    const auto end = std::chrono::steady_clock::now() + duration;
    int switches = 0;
    int timeouts = 0;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(300ms);
      try {
        served.server.Active(false);
      } catch (const EIdTerminateThreadTimeout&) {
        ++timeouts;
      }
      std::this_thread::sleep_for(20ms);
      served.server.Active(true);
      ++switches;
    }
    stop = true;
    for (auto& c : clients) {
      c.join();
    }
    EXPECT_EQ(timeouts, 0);
    std::cout << switches << " switches; replies: " << tally.served << " whole, " << tally.cut
              << " cut, " << tally.refused << " refused\n";
  }
  EXPECT_EQ(tally.invalid, 0);
  EXPECT_EQ(tally.hung, 0);
  EXPECT_GT(tally.served, 100);

  // Detached workers end a moment after they have left the worker list.  At most as many as
  // before: a thread of the warm-up's server may still have been ending when they were counted.
  EXPECT_TRUE(eventually([&] { return test::threadCount() <= threadsBefore; }))
      << test::threadCount() << " threads, " << threadsBefore << " before";
  EXPECT_TRUE(eventually([&] { return test::openDescriptors() == fdsBefore; }))
      << test::openDescriptors() << " descriptors, " << fdsBefore << " before";
  // The allocator keeps some freed memory, and AddressSanitizer quarantines freed blocks.
  const std::int64_t bound = (test::kUnderSanitizer ? 512 : 64) << 20;
  const std::int64_t grown = test::residentBytes() - rssBefore;
  std::cout << "resident memory grew by " << (grown >> 10) << " KiB\n";
  EXPECT_LT(grown, bound);
}

} // namespace
} // namespace picserver
