/*
 * Turns the discovery library's lookups into the client's own results and errors. DiscoverServers
 * browses at once and reports failure as a ClientError with an exit code, while NamedServer only
 * builds a function that resolves when called and fails with a ProtocolError. Without discovery
 * support, the same two functions are compiled as stubs that throw those same error types.
 */
#include "app/client/server_lookup.h"

#include "app/client/failures.h"
#include "app/options/messages.h"

#if PICSERVER_WITH_DISCOVERY
#include "app/discovery/discovery.h"
#endif

namespace picclient {

using picserver::client::ProtocolError;
using picserver::options::Format;

#if PICSERVER_WITH_DISCOVERY

namespace discovery = picserver::discovery;

std::vector<AnnouncedServer> DiscoverServers(std::chrono::milliseconds wait) {
  std::vector<discovery::Found> found;
  try {
    found = discovery::Browse(discovery::kPictureServiceType, wait);
  } catch (const discovery::DiscoveryError& e) {
    // Only a missing daemon maps to the refused code; the other kinds share the I/O code.
    throw ClientError(e.kind() == discovery::DiscoveryError::Kind::NoDaemon ? kExitRefused
                                                                            : kExitIoError,
                      Format(_("cannot look for picture servers: %s"), e.what()));
  }
  std::vector<AnnouncedServer> servers;
  servers.reserve(found.size());
  for (auto& service : found) {
    // Moves the strings out of found, which is not read again; the TXT records are left behind,
    // and Browse's order is kept.
    servers.push_back({std::move(service.name), std::move(service.host), std::move(service.address),
                       service.port});
  }
  return servers;
}

picserver::client::Locator NamedServer(const std::string& name, std::chrono::milliseconds wait) {
  // Captures name by value, because the returned function can outlive the caller's string.
  return [name, wait]() -> picserver::client::Endpoint {
    try {
      discovery::Found found = discovery::Resolve(name, discovery::kPictureServiceType, wait);
      return {std::move(found.address), found.port};
    } catch (const discovery::DiscoveryError& e) {
      switch (e.kind()) {
      case discovery::DiscoveryError::Kind::NotFound:
        throw ProtocolError(
            ProtocolError::Kind::Refused,
            Format(_("no picture server named \"%s\" was found on the network"), name.c_str()));
      case discovery::DiscoveryError::Kind::NoDaemon:
        throw ProtocolError(
            ProtocolError::Kind::Refused,
            Format(_("cannot look for the picture server \"%s\": %s"), name.c_str(), e.what()));
      // These kinds leave the switch for the Io error below, which keeps the library's own text in
      // the message.
      case discovery::DiscoveryError::Kind::Invalid:
      case discovery::DiscoveryError::Kind::Failed:
        break;
      }
      throw ProtocolError(
          ProtocolError::Kind::Io,
          Format(_("cannot look for the picture server \"%s\": %s"), name.c_str(), e.what()));
    }
  };
}

#else

namespace {
// Marked for translation here but translated where it is used, since a constant cannot hold a text
// looked up at run time.
constexpr const char* kNoSupport = N_("this build of picclient has no Avahi support");
}

std::vector<AnnouncedServer> DiscoverServers(std::chrono::milliseconds /*wait*/) {
  throw ClientError(kExitIoError, Format(_("cannot look for picture servers: %s"), _(kNoSupport)));
}

picserver::client::Locator NamedServer(const std::string& name,
                                       std::chrono::milliseconds /*wait*/) {
  // Throws when called, not when made, so callers meet the failure at the same point as in a build
  // with discovery.
  return [name]() -> picserver::client::Endpoint {
    throw ProtocolError(
        ProtocolError::Kind::Io,
        Format(_("cannot look for the picture server \"%s\": %s"), name.c_str(), _(kNoSupport)));
  };
}

#endif

} // namespace picclient
