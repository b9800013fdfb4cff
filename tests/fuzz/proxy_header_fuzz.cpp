// Fuzzes the PROXY protocol header as the gallery reads it from a trusted proxy.  The input is
// what a connection brought so far.  A header found is within the bytes and the bounds, is found
// the same in its own bytes alone and whatever follows it, and one byte short it waits for more; a
// refusal says why and stands whatever follows; a wait for more never outgrows the bounds.
#include "app/gallery/http/proxy_header.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using picgallery::http::ProxyHeader;
using picgallery::http::ReadProxyHeader;
using Outcome = ProxyHeader::Outcome;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// A bound small enough for the fuzzer's inputs to reach it.
constexpr std::size_t kLargest = 300;

void checkOne(std::string_view bytes, std::size_t largest) {
  const ProxyHeader header = ReadProxyHeader(bytes, largest);
  const std::string more = std::string(bytes) + "\r\nGET / HTTP/1.1\r\n\r\n";
  switch (header.outcome) {
  case Outcome::Incomplete:
    check(bytes.size() < std::max(largest, picgallery::http::kProxyV1MaxBytes));
    break;
  case Outcome::Invalid: {
    check(!header.problem.empty());
    check(ReadProxyHeader(more, largest).outcome == Outcome::Invalid);
    break;
  }
  case Outcome::Proxied:
  case Outcome::Local: {
    check(header.length >= 15 && header.length <= bytes.size());
    check(header.length <= std::max(largest, picgallery::http::kProxyV1MaxBytes));
    const std::string_view own = bytes.substr(0, header.length);
    const ProxyHeader alone = ReadProxyHeader(own, largest);
    check(alone.outcome == header.outcome && alone.length == header.length);
    check(alone.visitor == header.visitor && alone.visitorPort == header.visitorPort);
    const ProxyHeader followed = ReadProxyHeader(more, largest);
    check(followed.outcome == header.outcome && followed.length == header.length);
    check(ReadProxyHeader(own.substr(0, own.size() - 1), largest).outcome == Outcome::Incomplete);
    break;
  }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkOne(bytes, picgallery::http::limits::kMaxProxyHeaderBytes);
  checkOne(bytes, kLargest);
  return 0;
}
