#include "app/gallery/http/proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace picgallery::http {
namespace {

using Outcome = ProxyHeader::Outcome;

constexpr std::string_view kV1Signature = "PROXY ";
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

// Version 2: the version (high half) with the command (low half), and the family (high half)
// with the transport (low half).
constexpr unsigned kV2Version = 0x2;
constexpr unsigned kCommandLocal = 0x0;
constexpr unsigned kCommandProxy = 0x1;
constexpr unsigned kTcpOverIpv4 = 0x11;
constexpr unsigned kTcpOverIpv6 = 0x21;
// The address block of each: source and destination address, source and destination port.
constexpr std::size_t kIpv4Block = 4 + 4 + 2 + 2;
constexpr std::size_t kIpv6Block = 16 + 16 + 2 + 2;
// A TLV's type and length, before its value.
constexpr std::size_t kTlvHead = 3;

ProxyHeader invalid(std::string_view problem) {
  ProxyHeader header;
  header.outcome = Outcome::Invalid;
  header.problem = problem;
  return header;
}

ProxyHeader incomplete() {
  return ProxyHeader{};
}

// Whether `bytes` agree with `signature` as far as either reaches.
bool beginsLike(std::string_view bytes, std::string_view signature) {
  const std::size_t n = std::min(bytes.size(), signature.size());
  return bytes.substr(0, n) == signature.substr(0, n);
}

unsigned byteAt(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}

std::uint16_t bigEndian16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(byteAt(bytes, at) << 8 | byteAt(bytes, at + 1));
}

// The next field of a version 1 line, up to the next space (or the line's end); false when it is
// empty (two spaces, a space at the end).
bool nextField(std::string_view& line, std::string_view& field, bool last) {
  const std::size_t space = line.find(' ');
  if (last != (space == std::string_view::npos)) {
    return false;
  }
  field = line.substr(0, space);
  line = last ? std::string_view() : line.substr(space + 1);
  return !field.empty();
}

// A version 1 port: 0 to 65535 in decimal, without a sign or leading zeros.
bool v1Port(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) {
    return false;
  }
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) {
    return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

// A version 1 address of the family named: inet_pton's own forms (dotted quads without leading
// zeros; IPv6 without a zone).
bool v1Address(std::string_view text, bool ipv6, boost::asio::ip::address& address) {
  std::array<char, INET6_ADDRSTRLEN + 1> terminated{};
  if (text.size() >= terminated.size() - 1) {
    return false;
  }
  std::memcpy(terminated.data(), text.data(), text.size());
  if (ipv6) {
    boost::asio::ip::address_v6::bytes_type raw{};
    if (inet_pton(AF_INET6, terminated.data(), raw.data()) != 1) {
      return false;
    }
    address = boost::asio::ip::address_v6(raw);
  } else {
    boost::asio::ip::address_v4::bytes_type raw{};
    if (inet_pton(AF_INET, terminated.data(), raw.data()) != 1) {
      return false;
    }
    address = boost::asio::ip::address_v4(raw);
  }
  return true;
}

ProxyHeader readV1(std::string_view bytes) {
  if (!beginsLike(bytes, kV1Signature)) {
    return invalid("not a PROXY header");
  }
  // The line's end: CR LF, within the bound; only printable ASCII before it.
  const std::size_t reach = std::min(bytes.size(), kProxyV1MaxBytes);
  std::size_t end = std::string_view::npos;
  for (std::size_t i = 0; i < reach; ++i) {
    const unsigned c = byteAt(bytes, i);
    if (c == '\r') {
      if (i + 1 >= kProxyV1MaxBytes) {
        return invalid("no CR LF within 107 bytes");
      }
      if (i + 1 == bytes.size()) {
        return incomplete();
      }
      if (bytes[i + 1] != '\n') {
        return invalid("a CR without LF");
      }
      end = i;
      break;
    }
    if (c < 0x20 || c > 0x7E) {
      return invalid("a byte that is no printable ASCII");
    }
  }
  if (end == std::string_view::npos) {
    return bytes.size() >= kProxyV1MaxBytes ? invalid("no CR LF within 107 bytes") : incomplete();
  }
  std::string_view line = bytes.substr(kV1Signature.size(), end - kV1Signature.size());
  ProxyHeader header;
  header.length = end + 2;
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) {
    header.outcome = Outcome::Local; // whatever follows is to be ignored
    return header;
  }
  std::string_view family, source, destination, sourcePort, destinationPort;
  if (!nextField(line, family, false)) {
    return invalid("a malformed line");
  }
  if (family != "TCP4" && family != "TCP6") {
    return invalid("a family other than TCP4, TCP6 and UNKNOWN");
  }
  const bool ipv6 = family == "TCP6";
  boost::asio::ip::address destinationAddress;
  std::uint16_t ignoredPort = 0;
  if (!nextField(line, source, false) || !nextField(line, destination, false) ||
      !nextField(line, sourcePort, false) || !nextField(line, destinationPort, true)) {
    return invalid("a malformed line");
  }
  if (!v1Address(source, ipv6, header.visitor) ||
      !v1Address(destination, ipv6, destinationAddress)) {
    return invalid("an address that is not of its family");
  }
  if (!v1Port(sourcePort, header.visitorPort) || !v1Port(destinationPort, ignoredPort)) {
    return invalid("a port that is not 0 to 65535");
  }
  header.outcome = Outcome::Proxied;
  return header;
}

ProxyHeader readV2(std::string_view bytes, std::size_t largest) {
  if (!beginsLike(bytes, kV2Signature)) {
    return invalid("not a PROXY header");
  }
  if (bytes.size() <= kV2Signature.size()) {
    return incomplete();
  }
  const unsigned versionCommand = byteAt(bytes, 12);
  if (versionCommand >> 4 != kV2Version) {
    return invalid("a version other than 2");
  }
  const unsigned command = versionCommand & 0xF;
  if (command != kCommandLocal && command != kCommandProxy) {
    return invalid("a command other than LOCAL and PROXY");
  }
  if (bytes.size() <= 13) {
    return incomplete();
  }
  const unsigned family = byteAt(bytes, 13);
  if (command == kCommandProxy && family != kTcpOverIpv4 && family != kTcpOverIpv6) {
    return invalid("a connection other than TCP over IPv4 or IPv6");
  }
  if (bytes.size() < kProxyV2FixedBytes) {
    return incomplete();
  }
  const std::size_t length = kProxyV2FixedBytes + bigEndian16(bytes, 14);
  if (length > largest) {
    return invalid("longer than the gallery takes");
  }
  const std::size_t block = command == kCommandLocal ? 0
                            : family == kTcpOverIpv4 ? kIpv4Block
                                                     : kIpv6Block;
  if (length < kProxyV2FixedBytes + block) {
    return invalid("too short for its addresses");
  }
  if (bytes.size() < length) {
    return incomplete();
  }
  ProxyHeader header;
  header.length = length;
  if (command == kCommandLocal) {
    header.outcome = Outcome::Local; // the addresses and extensions are to be ignored
    return header;
  }
  const std::string_view addresses = bytes.substr(kProxyV2FixedBytes, block);
  if (family == kTcpOverIpv4) {
    boost::asio::ip::address_v4::bytes_type raw{};
    std::memcpy(raw.data(), addresses.data(), raw.size());
    header.visitor = boost::asio::ip::address_v4(raw);
    header.visitorPort = bigEndian16(addresses, 8);
  } else {
    boost::asio::ip::address_v6::bytes_type raw{};
    std::memcpy(raw.data(), addresses.data(), raw.size());
    header.visitor = boost::asio::ip::address_v6(raw);
    header.visitorPort = bigEndian16(addresses, 32);
  }
  // The extensions: each a type, a length and as many bytes, filling the rest exactly.
  for (std::size_t at = kProxyV2FixedBytes + block; at < length;) {
    if (length - at < kTlvHead) {
      return invalid("an extension cut short");
    }
    const std::size_t value = bigEndian16(bytes, at + 1);
    if (length - at - kTlvHead < value) {
      return invalid("an extension cut short");
    }
    at += kTlvHead + value;
  }
  header.outcome = Outcome::Proxied;
  return header;
}

} // namespace

ProxyHeader ReadProxyHeader(std::string_view bytes, std::size_t largest) noexcept {
  if (bytes.empty()) {
    return incomplete();
  }
  if (bytes.front() == kV1Signature.front()) {
    return readV1(bytes);
  }
  if (bytes.front() == kV2Signature.front()) {
    return readV2(bytes, largest);
  }
  return invalid("not a PROXY header");
}

} // namespace picgallery::http
