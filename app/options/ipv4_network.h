// An IPv4 network as an operator names it on a command line: ADDR[/BITS].  picgallery's
// --trusted-proxy takes it; any program that lets in or trusts addresses by network can.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace picserver::options {

// The addresses whose first `bits` bits are those of `address` (host byte order): 32 is one
// address, 0 every address.  The bits of `address` past the first `bits` are 0.
struct Ipv4Network {
  std::uint32_t address = 0;
  unsigned bits = 32;

  bool Contains(std::uint32_t candidate) const noexcept {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (candidate & mask) == address;
  }
  // "ADDR/BITS".
  std::string Text() const;
  friend bool operator==(const Ipv4Network&, const Ipv4Network&) = default;
};

// "ADDR" (one address, /32) or "ADDR/BITS": ADDR a dotted IPv4 address as Ipv4Address takes it,
// BITS decimal digits from 0 to 32.  An address with bits set past BITS is refused rather than
// widened, so that 192.168.1.7/24 (one host meant, its network written) trusts nothing unasked.
// Problems: "OPTION: 'TEXT' is not ADDR or ADDR/BITS", "OPTION: 'TEXT' names a host; give an IPv4
// address or network such as 192.0.2.0/24", "OPTION: the prefix length of 'TEXT' is out of range
// (0 to 32)", "OPTION: 'TEXT' has bits set past /BITS (the network is NETWORK)".
Ipv4Network ParseIpv4Network(std::string_view option, const std::string& text);

} // namespace picserver::options
