// The addresses under which other machines reach the gallery.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace picgallery {

// The gallery's URLs for other machines when it listens on listenHost:port: for 0.0.0.0, one for
// every IPv4 address of this machine's interfaces that are up, loopback aside, in the order the
// system lists them; for one address, that address unless it is a loopback one.
std::vector<std::string> ReachableUrls(std::string_view listenHost, std::uint16_t port);

// The IPv4 addresses of this machine's interfaces that are up, loopback aside, in the order the
// system lists them, each once.
std::vector<std::string> InterfaceAddresses();

} // namespace picgallery
