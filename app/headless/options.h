// The command line of picserverd.
#pragma once

#include "app/options/ipv4_network.h"
#include "app/options/messages.h"
#include "base/protocol.h"
#include "service/server.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace picserver {

// In English; the program shows it in the user's language, _(kUsage).
inline constexpr const char* kUsage =
    // TRANSLATORS: the usage line.  Keep the program's name, its commands and its options (--...,
    // -o) as they are; translate the words in capitals, as the help text does.
    N_("usage: picserverd [--images DIR] [--port PORT] [--bind ADDRESS] [--allow ADDR[/BITS]]... "
       "[--backlog N] [--memory MIB] [--name TEXT] [--no-announce] [--help] [--version]");

// The bounds of --memory, in MiB.
inline constexpr long long kLeastMemoryMiB = 16;
inline constexpr long long kMostMemoryMiB = 65536;

// The longest instance name DNS-SD allows, in bytes (one DNS label).
inline constexpr std::size_t kLongestServiceName = 63;

struct THeadlessOptions {
  std::string imagesFolder; // empty: the "Images" folder beside the executable
  std::uint16_t port = kDefaultPort;
  std::string bindAddress;                             // empty: every IPv4 interface
  std::vector<options::Ipv4Network> allowed;           // --allow; empty: every client address
  int listenQueue = TIdTCPServer::kLargestListenQueue; // 1 to net.core.somaxconn, or the largest
  std::size_t pictureMemory = TPictureBudget::kDefaultBytes; // --memory, in bytes
  std::string serviceName; // the DNS-SD instance name; empty: "Pictures on HOSTNAME"
  bool announce = true;    // announce the service on the network (DNS-SD) while it serves
  bool help = false;
  bool version = false;
};

// The options of argv.  A bad one (unknown, without its value, a malformed or refused value, a
// network of --allow that ParseIpv4Network refuses, a backlog above net.core.somaxconn, a memory
// outside 16 to 65536 MiB, a folder that does not exist or is not a folder, a service name that
// DNS-SD refuses: over 63 bytes, not UTF-8, or holding control characters) throws
// options::CommandLineError naming the problem.
THeadlessOptions ParseHeadlessOptions(int argc, char** argv);

} // namespace picserver
