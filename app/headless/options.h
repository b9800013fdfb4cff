// The command line of picserverd.
#pragma once

#include "service/protocol.h"
#include "service/server.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace picserver {

inline constexpr std::string_view kUsage =
    "usage: picserverd [--images DIR] [--port PORT] [--bind ADDRESS] [--backlog N] [--help] "
    "[--version]";

struct THeadlessOptions {
  std::string imagesFolder; // empty: the "Images" folder beside the executable
  std::uint16_t port = kDefaultPort;
  std::string bindAddress;                      // empty: every IPv4 interface
  int listenQueue = TIdTCPServer::kListenQueue; // 1 to net.core.somaxconn
  bool help = false;
  bool version = false;
};

// The options of argv.  A bad one (unknown, without its value, a malformed or refused value, a
// backlog above net.core.somaxconn, a folder that does not exist or is not a folder) throws
// options::CommandLineError naming the problem.
THeadlessOptions ParseHeadlessOptions(int argc, char** argv);

} // namespace picserver
