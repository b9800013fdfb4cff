// The PROXY protocol header (versions 1 and 2, as HAProxy defines them) with which a proxy in
// front of the gallery begins each connection: the address of the visitor it passes on.
//
// ReadProxyHeader is a pure function over the bytes a connection has brought so far: it says
// whether they begin with a whole header (and how long it is), may still become one, or cannot.
// It is strict: a header either is exactly as the protocol writes it or is refused, and it is
// refused as soon as its first bytes show that it cannot become one.
#pragma once

#include "app/gallery/http/limits.h"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace picgallery::http {

// The longest version 1 header, CR LF included, as the protocol bounds it.
inline constexpr std::size_t kProxyV1MaxBytes = 107;
// The fixed part of a version 2 header: signature, version and command, family, length.
inline constexpr std::size_t kProxyV2FixedBytes = 16;

struct ProxyHeader {
  enum class Outcome {
    Incomplete, // the bytes are the beginning of a header: more must come
    Invalid,    // the bytes cannot begin a header (problem says why)
    Proxied,    // a header of a connection passed on for the visitor at `visitor`
    Local,      // a header of the proxy's own connection (v2 LOCAL, v1 UNKNOWN): no visitor
  };
  Outcome outcome = Outcome::Incomplete;
  // Proxied, Local: the header's bytes; the connection's own bytes follow them.
  std::size_t length = 0;
  // Proxied: the address and port the visitor connected to the proxy from, as the header gives
  // them (an IPv4 visitor of an IPv6 proxy may come as an IPv4-mapped IPv6 address).
  boost::asio::ip::address visitor;
  std::uint16_t visitorPort = 0;
  // Invalid: why, in a few words.
  std::string_view problem;
};

// Reads the header that `bytes` begin with; `largest` bounds a version 2 header with its
// extensions (TLVs), which the protocol would let grow to 64 KiB.
//
// Version 1: "PROXY TCP4|TCP6 SRC DST SRCPORT DSTPORT" CR LF within 107 bytes, the addresses of
// the named family, the ports decimal without leading zeros; "PROXY UNKNOWN" followed by anything
// up to CR LF is Local, as the protocol asks.
// Version 2: the 12-byte signature, version 2, command LOCAL (Local, whatever follows within its
// length) or PROXY over TCP (stream) for IPv4 or IPv6; its TLVs, which are skipped, must fill its
// length exactly.  PROXY for any other family or transport (UNSPEC, UNIX, datagrams) is refused:
// the protocol lets a receiver refuse it, and taking it as the proxy's own connection would let
// visitors share the proxy's allowance.  Unknown versions and commands are refused.
ProxyHeader ReadProxyHeader(std::string_view bytes,
                            std::size_t largest = limits::kMaxProxyHeaderBytes) noexcept;

} // namespace picgallery::http
