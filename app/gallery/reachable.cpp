/*
 * Builds the http URLs under which a listening server can be opened from other machines. A
 * specific listen host yields its own URL, while the IPv4 wildcard is expanded into the addresses
 * of the interfaces that are up; loopback is dropped either way.
 */
#include "app/gallery/reachable.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

namespace picgallery {
namespace {

std::string url(std::string_view address, std::uint16_t port) {
  return "http://" + std::string(address) + ":" + std::to_string(port) + "/";
}

bool isLoopback(std::string_view address) {
  return address.substr(0, 4) == "127.";
}

} // namespace

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return addresses;
  }
  // Frees the list on every exit, an exception from the vector included; the loop's pointers lead
  // into it.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may have no address, so null is tested before the family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET ||
        (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    sockaddr_in address{};
    // Copied bytewise, so no sockaddr is read through a pointer to another type.
    std::copy_n(reinterpret_cast<const unsigned char*>(i->ifa_addr), sizeof address,
                reinterpret_cast<unsigned char*>(&address));
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr &&
        !isLoopback(text) &&
        std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  return addresses;
}

std::vector<std::string> ReachableUrls(std::string_view listenHost, std::uint16_t port) {
  std::vector<std::string> urls;
  if (listenHost != "0.0.0.0") {
    if (!isLoopback(listenHost)) {
      urls.push_back(url(listenHost, port));
    }
    return urls;
  }
  for (const std::string& address : InterfaceAddresses()) {
    urls.push_back(url(address, port));
  }
  return urls;
}

} // namespace picgallery
