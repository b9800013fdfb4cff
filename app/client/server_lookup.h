// picclient's lookups on the network (DNS-SD through Avahi): the picture servers announced, and
// one of them by its instance name, with the program's exit codes for what goes wrong.
#pragma once

#include "client/exchange.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace picclient {

// One picture server announced on the network.
struct AnnouncedServer {
  std::string name;    // its instance name, "Pictures on hosta"
  std::string host;    // its host's mDNS name, "hosta.local"
  std::string address; // its IPv4 address, "10.0.0.7"
  std::uint16_t port = 0;
};

// Every "_picserver._tcp" service found within `wait` (the whole wait), ordered by name.  Throws
// ClientError: kExitRefused when the Avahi daemon is not running, kExitIoError for other
// failures of the daemon and in a build without Avahi support.
std::vector<AnnouncedServer> DiscoverServers(std::chrono::milliseconds wait);

// A locator that resolves the "_picserver._tcp" service `name` to its address and port each time
// it is called, waiting at most `wait`.  It throws picserver::client::ProtocolError: Refused when
// no such service answers ("no picture server named "NAME" was found on the network") or the
// Avahi daemon is not running, Io for other failures.
picserver::client::Locator NamedServer(const std::string& name, std::chrono::milliseconds wait);

} // namespace picclient
