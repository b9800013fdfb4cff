// The PROXY protocol header as the gallery reads it from a trusted proxy (ReadProxyHeader), and
// the ADDR[/BITS] networks that name the trusted proxies on the command line.
#include "app/gallery/http/proxy_header.h"
#include "app/options/command_line.h"
#include "app/options/ipv4_network.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <string_view>

namespace picgallery::http {
namespace {

using namespace std::string_literals;
using Outcome = ProxyHeader::Outcome;

// The explicit length 12 is needed because the fifth byte is a NUL: a string built from the
// literal alone would end after the first four bytes, and every v2 header below would start wrong.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// High byte first, the order in which v2 carries lengths and ports: 8080 is 0x1F90 and gives the
// bytes 1F 90. Bits above the low sixteen are dropped, so a value must stay at or below 65535 to
// come through whole.
std::string bigEndian16(std::size_t value) {
  return {static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}

// A version 2 header: version and command, family and transport, then `rest` with its length.
std::string v2(unsigned versionCommand, unsigned family, const std::string& rest) {
  // The head is 12 + 1 + 1 + 2 = 16 bytes, and the length field counts `rest` alone. With kIpv4 as
  // `rest` it holds 00 0C and the header is 28 bytes long. The casts make each number one raw
  // byte.
  return kSignature + static_cast<char>(versionCommand) + static_cast<char>(family) +
         bigEndian16(rest.size()) + rest;
}

// Lays out 4 + 4 address bytes and 2 + 2 port bytes, 12 in all, source before destination in both
// pairs. The addresses must be valid dotted text, since the result of inet_pton is not looked at.
std::string ipv4Block(const char* source, const char* destination, std::uint16_t sourcePort,
                      std::uint16_t destinationPort) {
  // Sized before the calls, because inet_pton writes into existing storage and does not grow the
  // string.
  std::string block(8, '\0');
  inet_pton(AF_INET, source, block.data());
  inet_pton(AF_INET, destination, block.data() + 4);
  return block + bigEndian16(sourcePort) + bigEndian16(destinationPort);
}

// The same order as ipv4Block with 16-byte addresses, so the block is 16 + 16 + 2 + 2 = 36 bytes;
// the bad header that cuts it to 35 is one byte short.
std::string ipv6Block(const char* source, const char* destination, std::uint16_t sourcePort,
                      std::uint16_t destinationPort) {
  std::string block(32, '\0');
  inet_pton(AF_INET6, source, block.data());
  inet_pton(AF_INET6, destination, block.data() + 16);
  return block + bigEndian16(sourcePort) + bigEndian16(destinationPort);
}

// One type byte, two length bytes, then the value. The length leaves out this three-byte head:
// tlv(0x01, "h2") is 01 00 02 68 32, five bytes.
std::string tlv(unsigned type, const std::string& value) {
  return static_cast<char>(type) + bigEndian16(value.size()) + value;
}

// The same addresses and ports as the v1 TCP4 row, so the text and binary forms must give the same
// visitor.
const std::string kIpv4 = ipv4Block("192.0.2.7", "198.51.100.1", 56324, 8080);
const std::string kIpv6 = ipv6Block("2001:db8::7", "2001:db8::1", 56324, 8080);
// What HAProxy adds with its proxy-v2-options: ALPN, authority, unique id, a no-op padding.
const std::string kTlvs = tlv(0x01, "h2") + tlv(0x02, "gallery.example") +
                          tlv(0x05, std::string(64, 'u')) + tlv(0x04, "");

// The v1 header the protocol names as the longest: UNKNOWN with the longest addresses and ports.
const std::string kLongestV1 = "PROXY UNKNOWN ffff:f...f:ffff ffff:f...f:ffff 65535 65535\r\n";
// Comes to exactly 107 bytes: 14 up to the first address, 39 + 1 + 39 for the addresses, 12 for
// the ports with their spaces, and 2 for CR LF.
const std::string kLongestV1Full = "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                                   "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";

// One header that must be accepted. Rows that expect Local leave `visitor` and `port` at their
// defaults, which the tests do not compare.
struct Good {
  const char* what;
  std::string bytes;
  Outcome outcome;
  const char* visitor = ""; // Proxied: the address given
  std::uint16_t port = 0;
};

// Shared by the acceptance and the truncation tests, so a row added here is checked whole, with
// bytes after it, and at every shorter length.
std::vector<Good> goodHeaders() {
  // In the v2 rows the high half of the first byte is the version and the low half the command:
  // 0x21 is version 2, PROXY, and 0x20 is version 2, LOCAL. The row of the largest length
  // subtracts the 16-byte head, the 12-byte IPv4 block and the 3-byte TLV head, so that the total
  // is exactly kMaxProxyHeaderBytes.
  return {
      {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 56324 8080\r\n", Outcome::Proxied, "192.0.2.7",
       56324},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 56324 8080\r\n", Outcome::Proxied,
       "2001:db8::7", 56324},
      {"v1 TCP4, ports 0 and 65535", "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n",
       Outcome::Proxied, "0.0.0.0", 0},
      {"v1 UNKNOWN alone", "PROXY UNKNOWN\r\n", Outcome::Local},
      {"v1 UNKNOWN with what follows ignored", kLongestV1, Outcome::Local},
      {"v1 UNKNOWN at the longest, 107 bytes", kLongestV1Full, Outcome::Local},
      {"v2 PROXY TCP over IPv4", v2(0x21, 0x11, kIpv4), Outcome::Proxied, "192.0.2.7", 56324},
      {"v2 PROXY TCP over IPv6", v2(0x21, 0x21, kIpv6), Outcome::Proxied, "2001:db8::7", 56324},
      {"v2 PROXY TCP over IPv6, an IPv4-mapped visitor",
       v2(0x21, 0x21, ipv6Block("::ffff:192.0.2.7", "::ffff:198.51.100.1", 1, 2)), Outcome::Proxied,
       "::ffff:192.0.2.7", 1},
      {"v2 PROXY with TLVs", v2(0x21, 0x11, kIpv4 + kTlvs), Outcome::Proxied, "192.0.2.7", 56324},
      {"v2 PROXY of the largest length taken",
       v2(0x21, 0x11,
          kIpv4 + tlv(0xE0, std::string(limits::kMaxProxyHeaderBytes - 16 - 12 - 3, 'x'))),
       Outcome::Proxied, "192.0.2.7", 56324},
      {"v2 LOCAL, as a health check sends it", v2(0x20, 0x00, ""), Outcome::Local},
      {"v2 LOCAL with addresses, ignored", v2(0x20, 0x11, kIpv4), Outcome::Local},
      {"v2 LOCAL with an unknown family and bytes, ignored", v2(0x20, 0x31, std::string(7, 'z')),
       Outcome::Local},
  };
}

// What a request after the header would be: it stays the connection's.
const std::string kFollows = "GET / HTTP/1.1\r\nHost: gallery\r\n\r\n";

TEST(ProxyHeader, GoodHeadersGiveTheVisitorAndTheirLengthWhateverFollows) {
  for (const Good& good : goodHeaders()) {
    SCOPED_TRACE(good.what);
    // Checks the table itself: a row above the bound would be refused for its size and say nothing
    // about its form.
    ASSERT_LE(good.bytes.size(), limits::kMaxProxyHeaderBytes);
    // Alone, before a request, and before a second copy of itself. The last shows that just one
    // header is taken, even when the next bytes would parse as another.
    for (const std::string& bytes : {good.bytes, good.bytes + kFollows, good.bytes + good.bytes}) {
      const ProxyHeader header = ReadProxyHeader(bytes);
      ASSERT_EQ(header.outcome, good.outcome) << header.problem;
      // The length must cover the header alone, since the connection's own bytes begin at that
      // offset.
      EXPECT_EQ(header.length, good.bytes.size());
      if (good.outcome == Outcome::Proxied) {
        EXPECT_EQ(header.visitor.to_string(), good.visitor);
        EXPECT_EQ(header.visitorPort, good.port);
      }
    }
  }
}

TEST(ProxyHeader, EveryTruncationOfAGoodHeaderWaitsForMore) {
  for (const Good& good : goodHeaders()) {
    SCOPED_TRACE(good.what);
    // Starts at 0, so empty input must also wait, and stops one short of the full size, which the
    // test above covers.
    for (std::size_t n = 0; n < good.bytes.size(); ++n) {
      // The view is made before the cut, so no prefix is copied; it points into `good.bytes`,
      // which outlives the call.
      const ProxyHeader header = ReadProxyHeader(std::string_view(good.bytes).substr(0, n));
      ASSERT_EQ(header.outcome, Outcome::Incomplete) << "cut at " << n << ": " << header.problem;
    }
  }
}

TEST(ProxyHeader, BadHeadersAreRefusedAsSoonAsTheyCannotBecomeOne) {
  // 44 bytes without a line end, so that rows can add their own. A lone LF is then refused at byte
  // 45, and a second CR in the place of LF at byte 46.
  const std::string v1 = "PROXY TCP4 192.0.2.7 198.51.100.1 56324 8080";
  // The refusal points follow the v2 layout: the version and command are byte 13, the family is
  // byte 14, and the length is complete at byte 16. A length that is too small or too large is
  // therefore refused before any address arrives. Faults inside TLVs or v1 fields wait for the
  // whole header. The 108-byte v1 row falls at 107, where its CR has come but the LF would be one
  // byte too late.
  const struct {
    const char* what;
    // Literals that contain a NUL carry the `s` suffix, which keeps their full length; converted
    // from a plain literal they would end at the NUL.
    std::string bytes;
    // The shortest beginning of `bytes` that is refused already (0: the whole).
    std::size_t refusedAt = 0;
  } cases[] = {
      {"an HTTP request", kFollows, 1},
      {"nothing but garbage", "\x01\x02\x03"s, 1},
      {"TLS", "\x16\x03\x01\x02\x00\x01"s, 1},
      {"lower case v1", "proxy TCP4 192.0.2.7 198.51.100.1 1 2\r\n", 1},
      {"a v1 signature without its space", "PROXY\r\n", 6},
      {"a v1 signature spelt wrong", "PROXZ TCP4 192.0.2.7 198.51.100.1 1 2\r\n", 5},
      {"a v2 signature with a wrong byte", kSignature.substr(0, 11) + "\r" + kIpv4, 12},
      {"a v2 signature's beginning, then HTTP", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 5},
      {"v2, version 1", v2(0x11, 0x11, kIpv4), 13},
      {"v2, version 3", v2(0x31, 0x11, kIpv4), 13},
      {"v2, command 2", v2(0x22, 0x11, kIpv4), 13},
      {"v2, command 15", v2(0x2F, 0x11, kIpv4), 13},
      {"v2 PROXY, family UNSPEC", v2(0x21, 0x00, ""), 14},
      {"v2 PROXY, UDP over IPv4", v2(0x21, 0x12, kIpv4), 14},
      {"v2 PROXY, UDP over IPv6", v2(0x21, 0x22, kIpv6), 14},
      {"v2 PROXY, a UNIX stream", v2(0x21, 0x31, std::string(216, '\0')), 14},
      {"v2 PROXY, an unknown family", v2(0x21, 0x41, kIpv4), 14},
      {"v2 PROXY over IPv4, shorter than its addresses", v2(0x21, 0x11, kIpv4.substr(0, 11)), 16},
      {"v2 PROXY over IPv6, shorter than its addresses", v2(0x21, 0x21, kIpv6.substr(0, 35)), 16},
      {"v2 PROXY over IPv6 with IPv4's addresses", v2(0x21, 0x21, kIpv4), 16},
      {"v2 a TLV longer than the header", v2(0x21, 0x11, kIpv4 + tlv(0x01, "h2").substr(0, 4))},
      {"v2 a TLV's head cut short", v2(0x21, 0x11, kIpv4 + "\x01\x00"s)},
      {"v2 a byte past the largest length taken",
       v2(0x21, 0x11,
          kIpv4 + tlv(0xE0, std::string(limits::kMaxProxyHeaderBytes - 16 - 12 - 2, 'x'))),
       16},
      {"v2 the length 64 KiB claims, refused before it comes",
       kSignature + "\x21\x11\xFF\xFF"s + kIpv4, 16},
      {"v2 LOCAL, oversize", kSignature + "\x20\x00\x10\x00"s, 16},
      {"v1 without CR LF within 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x'), 107},
      {"v1 of 108 bytes", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", 107},
      {"v1 with LF alone", v1 + "\n", v1.size() + 1},
      {"v1 with CR, then no LF", v1 + "\r\r\n", v1.size() + 2},
      {"v1 with a NUL", "PROXY TCP4 192.0.2.7\0 198.51.100.1 1 2\r\n"s, 21},
      {"v1 with a tab", "PROXY TCP4\t192.0.2.7 198.51.100.1 1 2\r\n", 11},
      {"v1 with a byte past ASCII", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2\xC3\xA9\r\n", 38},
      {"v1 family TCP5", "PROXY TCP5 192.0.2.7 198.51.100.1 1 2\r\n"},
      {"v1 family missing", "PROXY \r\n"},
      {"v1 TCP4 with IPv6 addresses", "PROXY TCP4 2001:db8::7 2001:db8::1 1 2\r\n"},
      {"v1 TCP6 with IPv4 addresses", "PROXY TCP6 192.0.2.7 198.51.100.1 1 2\r\n"},
      {"v1 an IPv6 zone", "PROXY TCP6 fe80::1%eth0 fe80::2 1 2\r\n"},
      {"v1 an address with a leading zero", "PROXY TCP4 192.0.2.07 198.51.100.1 1 2\r\n"},
      {"v1 a short address", "PROXY TCP4 192.0.2 198.51.100.1 1 2\r\n"},
      {"v1 a host name", "PROXY TCP4 localhost 198.51.100.1 1 2\r\n"},
      {"v1 two spaces", "PROXY TCP4 192.0.2.7  198.51.100.1 1 2\r\n"},
      {"v1 a space at the end", v1 + " \r\n"},
      {"v1 a port too many", v1 + " 9\r\n"},
      {"v1 the destination port missing", "PROXY TCP4 192.0.2.7 198.51.100.1 1\r\n"},
      {"v1 port 65536", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 2\r\n"},
      {"v1 a port with a leading zero", "PROXY TCP4 192.0.2.7 198.51.100.1 080 2\r\n"},
      {"v1 a negative port", "PROXY TCP4 192.0.2.7 198.51.100.1 -1 2\r\n"},
      {"v1 a port of letters", "PROXY TCP4 192.0.2.7 198.51.100.1 http 2\r\n"},
      {"v1 UNKNOWN run on", "PROXY UNKNOWNX\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t refusedAt = c.refusedAt == 0 ? c.bytes.size() : c.refusedAt;
    // Guards the table: substr clamps at the end, so a refusal point past it would test the whole
    // input again under a wrong number.
    ASSERT_LE(refusedAt, c.bytes.size());
    // Together with the loop below this pins the refusal to one byte. For "PROXZ" with 5, the
    // prefixes of 0 to 4 bytes must wait and the one of 5 must be refused; refusing earlier or
    // later fails.
    for (std::size_t n = 0; n < refusedAt; ++n) {
      const ProxyHeader header = ReadProxyHeader(std::string_view(c.bytes).substr(0, n));
      ASSERT_EQ(header.outcome, Outcome::Incomplete) << "cut at " << n;
    }
    // Refused from its first telling byte on, whatever follows.
    for (const std::string& bytes :
         {c.bytes.substr(0, refusedAt), c.bytes, c.bytes + "\r\n" + kFollows}) {
      const ProxyHeader header = ReadProxyHeader(bytes);
      EXPECT_EQ(header.outcome, Outcome::Invalid) << bytes.size() << " bytes";
      // A refusal has to carry some reason; the wording is left open here.
      EXPECT_FALSE(header.problem.empty());
    }
  }
}

// The second argument bounds the whole header, head included, and the bound itself is still
// allowed. This header has 16 + 12 + 93 = 121 bytes, so 121 takes it and 120 refuses it.
TEST(ProxyHeader, ASmallerBoundRefusesWhatTheUsualTakes) {
  const std::string header = v2(0x21, 0x11, kIpv4 + kTlvs);
  EXPECT_EQ(ReadProxyHeader(header, header.size()).outcome, Outcome::Proxied);
  EXPECT_EQ(ReadProxyHeader(header, header.size() - 1).outcome, Outcome::Invalid);
  // The first 16 bytes are enough to refuse: their length field claims 105 more, and 16 + 105 is
  // over 120.
  EXPECT_EQ(ReadProxyHeader(header.substr(0, 16), header.size() - 1).outcome, Outcome::Invalid);
}

} // namespace
} // namespace picgallery::http

namespace picserver::options {
namespace {

TEST(TrustedNetworks, AddrAndAddrSlashBitsAreReadStrictly) {
  const struct {
    std::string text;
    const char* network; // its Text(); nullptr: refused
    // A part of the expected message, not all of it; used for refused rows.
    const char* says = "";
  } cases[] = {
      {"192.0.2.7", "192.0.2.7/32"},
      {"192.0.2.7/32", "192.0.2.7/32"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"172.16.0.0/12", "172.16.0.0/12"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.0.0.1/8", nullptr, "'10.0.0.1/8' has bits set past /8 (the network is 10.0.0.0/8)"},
      {"192.168.1.7/24", nullptr, "(the network is 192.168.1.0/24)"},
      {"10.0.0.0/33", nullptr, "the prefix length of '10.0.0.0/33' is out of range (0 to 32)"},
      {"10.0.0.0/99999999999999999999", nullptr, "out of range (0 to 32)"},
      {"10.0.0.0/", nullptr, "'10.0.0.0/' is not ADDR or ADDR/BITS"},
      {"/8", nullptr, "is not ADDR or ADDR/BITS"},
      {"10.0.0.0/-1", nullptr, "is not ADDR or ADDR/BITS"},
      {"10.0.0.0/+8", nullptr, "is not ADDR or ADDR/BITS"},
      {"10.0.0.0/ 8", nullptr, "is not ADDR or ADDR/BITS"},
      {"10.0.0.0/8/8", nullptr, "is not ADDR or ADDR/BITS"},
      {"10.0.0", nullptr, "is not ADDR or ADDR/BITS"},
      {"010.0.0.1", nullptr, "is not ADDR or ADDR/BITS"},
      {"10.0.0.0 /8", nullptr, "is not ADDR or ADDR/BITS"},
      {"::1", nullptr, "is not ADDR or ADDR/BITS"},
      {"proxy.example/32", nullptr, "'proxy.example/32' names a host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.network != nullptr) {
      // A throw here is not caught by the test body, so GoogleTest reports it as a failure.
      EXPECT_EQ(ParseIpv4Network("--trusted-proxy", c.text).Text(), c.network);
      continue;
    }
    try {
      ParseIpv4Network("--trusted-proxy", c.text);
      // Reached when nothing was thrown. The failure is not fatal, so the remaining rows still
      // run.
      ADD_FAILURE() << "taken";
    } catch (const CommandLineError& e) {
      const std::string problem = e.what();
      // The option name passed in must lead the message, so that the user can see which argument
      // was wrong.
      EXPECT_TRUE(problem.starts_with("--trusted-proxy: ")) << problem;
      EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
    }
  }
}

TEST(TrustedNetworks, ANetworkHoldsTheAddressesOfItsPrefix) {
  const auto address = [](const char* text) {
    in_addr in{};
    inet_pton(AF_INET, text, &in);
    return ntohl(in.s_addr);
  };
  // The first and last addresses of the /8 are inside and their direct neighbours on both sides
  // are outside, which catches a prefix that is off by one bit. The "-" merely fills the place of
  // the option name.
  const Ipv4Network eight = ParseIpv4Network("-", "10.0.0.0/8");
  EXPECT_TRUE(eight.Contains(address("10.0.0.0")));
  EXPECT_TRUE(eight.Contains(address("10.255.255.255")));
  EXPECT_FALSE(eight.Contains(address("11.0.0.0")));
  EXPECT_FALSE(eight.Contains(address("9.255.255.255")));
  // With no prefix length the network is a single address, so both neighbours must be outside.
  const Ipv4Network one = ParseIpv4Network("-", "127.0.0.2");
  EXPECT_TRUE(one.Contains(address("127.0.0.2")));
  EXPECT_FALSE(one.Contains(address("127.0.0.1")));
  EXPECT_FALSE(one.Contains(address("127.0.0.3")));
  // Prefix 0 is an edge of its own: shifting a 32-bit value by 32 is undefined in C++, so a mask
  // built that way needs care here. Both ends of the address range must be inside.
  const Ipv4Network every = ParseIpv4Network("-", "0.0.0.0/0");
  EXPECT_TRUE(every.Contains(address("0.0.0.0")));
  EXPECT_TRUE(every.Contains(address("255.255.255.255")));
  // At /1 the top bit alone decides: it is set in 200 and clear in 127.
  const Ipv4Network half = ParseIpv4Network("-", "128.0.0.0/1");
  EXPECT_TRUE(half.Contains(address("200.1.2.3")));
  EXPECT_FALSE(half.Contains(address("127.255.255.255")));
}

} // namespace
} // namespace picserver::options
