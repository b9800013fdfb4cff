// The discovery library as a command, for the tests that run it inside network namespaces:
//   discovery_probe announce TYPE NAME PORT [TXT…]  announces until SIGTERM or SIGINT, printing
//                                                  each report on a line of its own
//   discovery_probe browse TYPE SECONDS              one line per instance found
//   discovery_probe resolve NAME TYPE SECONDS        one line for the instance
//   discovery_probe default-name PREFIX              DefaultName(PREFIX)
// An instance's line is NAME, HOST, ADDRESS, PORT and the TXT records, separated by tabs.  A
// failed lookup prints "error KIND: TEXT" on standard error and exits with 1 (NotFound),
// 2 (NoDaemon) or 3 (anything else).
#include "app/discovery/discovery.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

// ThreadSanitizer reads this at start (a build without it never calls it).  libdbus, under
// libavahi-client, takes a global lock of its own and a connection's lock in one order when
// avahi_client_new connects and in the other when avahi_client_free closes the connection; the
// report names only libdbus's locks, and no two threads ever share a connection here (an
// Announcer's is made and freed by its own thread or after it ended, a lookup's by its caller).
// Lock-order reports with a libdbus frame are left out; races are still reported.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libdbus-1.so.3\n"; }

namespace {

namespace discovery = picserver::discovery;

void Print(const discovery::Found& found) {
  std::string line =
      found.name + "\t" + found.host + "\t" + found.address + "\t" + std::to_string(found.port);
  for (const std::string& record : found.txt) {
    line += "\t" + record;
  }
  std::cout << line << std::endl;
}

std::chrono::milliseconds Seconds(const char* text) {
  return std::chrono::milliseconds(static_cast<long long>(std::strtod(text, nullptr) * 1000));
}

int Announce(int argc, char** argv) {
  // Blocked before the announcer's thread is made, so that sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  discovery::Announcement announcement;
  announcement.type = argv[2];
  announcement.name = argv[3];
  announcement.port = static_cast<std::uint16_t>(std::stoul(argv[4]));
  announcement.txt.assign(argv + 5, argv + argc);
  int signal = 0;
  {
    discovery::Announcer announcer(std::move(announcement), [](const std::string& report) {
      std::cout << report << std::endl;
    });
    sigwait(&stop, &signal);
    std::cout << "withdrawing \"" << announcer.Name() << "\"" << std::endl;
  }
  std::cout << "withdrawn" << std::endl;
  return 0;
}

int Failed(const discovery::DiscoveryError& error) {
  using Kind = discovery::DiscoveryError::Kind;
  switch (error.kind()) {
  case Kind::NotFound:
    std::cerr << "error NotFound: " << error.what() << std::endl;
    return 1;
  case Kind::NoDaemon:
    std::cerr << "error NoDaemon: " << error.what() << std::endl;
    return 2;
  case Kind::Invalid:
  case Kind::Failed:
    break;
  }
  std::cerr << "error Failed: " << error.what() << std::endl;
  return 3;
}

} // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "announce" && argc >= 5) {
      return Announce(argc, argv);
    }
    if (command == "browse" && argc == 4) {
      for (const discovery::Found& found : discovery::Browse(argv[2], Seconds(argv[3]))) {
        Print(found);
      }
      return 0;
    }
    if (command == "resolve" && argc == 5) {
      Print(discovery::Resolve(argv[2], argv[3], Seconds(argv[4])));
      return 0;
    }
    if (command == "default-name" && argc == 3) {
      std::cout << discovery::DefaultName(argv[2]) << std::endl;
      return 0;
    }
  } catch (const discovery::DiscoveryError& error) {
    return Failed(error);
  }
  std::cerr << "usage: discovery_probe announce TYPE NAME PORT [TXT...] | browse TYPE SECONDS | "
               "resolve NAME TYPE SECONDS | default-name PREFIX"
            << std::endl;
  return 64;
}
