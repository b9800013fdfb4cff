// What one browser connection, and all of them together, may take from the gallery.  nginx's
// defaults in front of static files are the yardstick.
#pragma once

#include <chrono>
#include <cstddef>

namespace picgallery::http::limits {

using namespace std::chrono_literals;

// A request head (request line and header lines) larger than this is refused with 431.  Four
// times nginx's 4 KiB first buffer: cookies of other sites on the same host fit, a flood does not.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// Header lines in one request head; browsers send about 15.  nginx has no count, only bytes; a
// count keeps thousands of tiny lines from costing a map entry each.
inline constexpr std::size_t kMaxHeaderLines = 100;
// A head must be complete this long after its first byte arrived, whatever the pace of its bytes
// (nginx's client_header_timeout is 60 s between reads; a whole-head bound stops a sender that
// trickles one byte every few seconds).
inline constexpr auto kHeadDeadline = 10s;
// A connection with no request under way is closed after this long: a fresh one before its first
// byte, a kept-alive one between its requests (nginx's keepalive_timeout is 75 s).
inline constexpr auto kIdleTimeout = 30s;
// A response whose reader takes no byte for this long is cut (nginx's send_timeout is 60 s).
inline constexpr auto kSendTimeout = 30s;
// Writing a refusal (400, 408, 413, 431) gets this long before the connection is closed anyway.
inline constexpr auto kRefusalWriteTimeout = 2s;
// Requests one kept-alive connection may carry (nginx's keepalive_requests): a page of thumbnails
// is many small requests; then the browser opens another connection.
inline constexpr std::size_t kMaxRequestsPerConnection = 1000;
// Connections open at once, in all (each costs a descriptor and a few KiB) and from one address
// (one address cannot take them all; an office behind one NAT address still fits 170 browsers at
// their 6 connections each).  Beyond them a new connection is closed at once.
inline constexpr std::size_t kMaxConnections = 10000;
inline constexpr std::size_t kMaxConnectionsPerAddress = 1024;
// Near the bound, when fewer than this many connections are left, every new connection closes a
// connection with no request under way (kept alive between requests, or open without a byte of
// one yet), the longest idle first, as nginx closes kept-alive connections when it runs short:
// the connections are kept this far from the bound, so that the next visitor's is taken.  As
// many as the listening accepts in one burst.
inline constexpr std::size_t kSpareConnections = 256;
// A PROXY protocol header from a trusted proxy, with its extensions: version 1 is at most 107
// bytes, version 2 could claim 64 KiB of TLVs.  HAProxy's (ALPN, authority, unique id, the TLS
// facts) take a few hundred bytes; a header longer than this is refused as a flood.  It must be
// complete within kHeadDeadline of the connection's start.
inline constexpr std::size_t kMaxProxyHeaderBytes = 4096;
// A response is written in pieces of at most this many bytes, each under kSendTimeout.
inline constexpr std::size_t kWritePiece = 256 * 1024;

} // namespace picgallery::http::limits
