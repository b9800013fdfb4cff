/*
 * Parses ADDR or ADDR/BITS into a network in host byte order and writes one back as text. The
 * prefix is read before the address, because the last check needs both: it compares the address
 * with its masked form and refuses a difference. A network returned from here therefore has no
 * bits past its prefix, which Contains relies on when it compares a masked candidate with the
 * address.
 */
#include "app/options/ipv4_network.h"

#include "app/options/command_line.h"
#include "app/options/messages.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>

namespace picserver::options {

std::string Ipv4Network::Text() const {
  const in_addr in{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in, text, sizeof text);
  return std::string(text) + "/" + std::to_string(bits);
}

Ipv4Network ParseIpv4Network(std::string_view option, const std::string& text) {
  const std::size_t slash = text.find('/');
  // Without a slash, substr takes the whole text and bits keeps its default of 32.
  const std::string addressText = text.substr(0, slash);
  Ipv4Network network;
  if (slash != std::string::npos) {
    const std::string_view digits = std::string_view(text).substr(slash + 1);
    if (digits.empty() || addressText.empty() ||
        !std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
      throw BadValue(option, _("'%s' is not ADDR or ADDR/BITS"), text);
    }
    unsigned long bits = 0;
    const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (error != std::errc() || bits > 32) {
      throw BadValue(option, _("the prefix length of '%s' is out of range (0 to 32)"), text);
    }
    network.bits = static_cast<unsigned>(bits);
  }
  in_addr parsed{};
  if (inet_pton(AF_INET, addressText.c_str(), &parsed) != 1) {
    const bool hasLetter = std::any_of(addressText.begin(), addressText.end(), [](char c) {
      return std::isalpha(static_cast<unsigned char>(c)) != 0;
    });
    if (hasLetter && addressText.find(':') == std::string::npos) {
      throw BadValue(option,
                     _("'%s' names a host; give an IPv4 address or network such as 192.0.2.0/24"),
                     text);
    }
    throw BadValue(option, _("'%s' is not ADDR or ADDR/BITS"), text);
  }
  const std::uint32_t address = ntohl(parsed.s_addr);
  network.address = address;
  const Ipv4Network masked{
      network.bits == 0 ? 0 : address & (~std::uint32_t{0} << (32 - network.bits)), network.bits};
  if (masked.address != address) {
    throw OptionProblem(option, Format(_("'%s' has bits set past /%u (the network is %s)"),
                                       text.c_str(), network.bits, masked.Text().c_str()));
  }
  return network;
}

} // namespace picserver::options
