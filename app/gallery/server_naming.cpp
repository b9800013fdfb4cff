/*
 * Decides which name a visitor sees for the picture server. A name set in the options wins;
 * otherwise a background thread browses the network, matches announcements against the configured
 * host and port, and stores the result under the mutex for page requests to read. Until there is a
 * match the address stands in, with a loopback address swapped for this machine's host name when
 * the visitor is elsewhere.
 */
#include "app/gallery/server_naming.h"

#include "app/discovery/discovery.h"
#include "app/gallery/gallery.h"
#include "app/gallery/reachable.h"

#include <algorithm>

namespace picgallery {
namespace {

bool loopbackHost(const std::string& host) {
  return host.starts_with("127.") || host == "localhost" || host == "::1";
}

} // namespace

std::string AnnouncedNameOf(const std::string& host, std::uint16_t port,
                            const std::vector<AnnouncedServer>& announced,
                            const std::string& thisHost,
                            const std::vector<std::string>& ownAddresses) {
  const bool local = loopbackHost(host);
  for (const AnnouncedServer& server : announced) {
    if (server.port != port) {
      continue;
    }
    const bool same = server.address == host || server.host == host ||
                      server.host == host + ".local" ||
                      (local && ((!thisHost.empty() && server.host == thisHost + ".local") ||
                                 std::find(ownAddresses.begin(), ownAddresses.end(),
                                           server.address) != ownAddresses.end()));
    if (same) {
      return server.name;
    }
  }
  return {};
}

bool LoopbackVisitor(const std::string& visitor) {
  return visitor.starts_with("127.") || visitor == "::/64";
}

// given_ stays empty when a name was set, and loopback_ is then false, so Shown never searches for
// an empty text. stranger_ reads port_, which is declared and so initialised before it.
ServerNaming::ServerNaming(const Options& options)
    : host_(options.server.host), port_(options.server.port),
      given_(options.serverName.empty() ? host_ + ":" + std::to_string(port_) : std::string()),
      fixed_(options.serverName), loopback_(options.serverName.empty() && loopbackHost(host_)),
      stranger_([this] {
        const std::string name = picserver::discovery::HostName();
        return (name.empty() ? std::string("this machine") : name) + ":" + std::to_string(port_);
      }()) {}

ServerNaming::~ServerNaming() {
  {
    // Set under the mutex so the thread cannot miss it between its test and its wait; the join
    // comes after the unlock because the thread needs the mutex to finish.
    picserver::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (looking_.joinable()) {
    looking_.join();
  }
}

void ServerNaming::LookUp() {
  if (fixed_.empty() && !looking_.joinable()) {
    looking_ = std::thread([this] { lookUpEvery(); });
  }
}

void ServerNaming::lookUpEvery() {
  namespace discovery = picserver::discovery;
  for (;;) {
    std::string found;
    try {
      std::vector<AnnouncedServer> servers;
      for (discovery::Found& f :
           discovery::Browse(discovery::kPictureServiceType, kServerNameBrowse)) {
        servers.push_back({std::move(f.name), std::move(f.host), std::move(f.address), f.port});
      }
      found = AnnouncedNameOf(host_, port_, servers, discovery::HostName(), InterfaceAddresses());
    } catch (const discovery::DiscoveryError&) {
      // No daemon to ask, or it failed: the address names the server until the next look.
    }
    // Browsing is done before locking, so it does not hold up For. An empty result also replaces
    // an earlier name.
    picserver::MutexLock lock(mutex_);
    announced_ = std::move(found);
    const auto next = std::chrono::steady_clock::now() + kServerNameLookUp;
    while (!stopping_ && lock.WaitUntil(wake_, next)) {
    }
    if (stopping_) {
      return;
    }
  }
}

ServerName ServerNaming::For(const std::string& visitor) const {
  if (!fixed_.empty()) {
    return {fixed_, true};
  }
  {
    picserver::MutexLock lock(mutex_);
    if (!announced_.empty()) {
      return {announced_, true};
    }
  }
  if (loopback_ && !LoopbackVisitor(visitor)) {
    return {stranger_, false};
  }
  return {given_, false};
}

std::string ServerNaming::Shown(const std::string& visitor, std::string text) const {
  if (!loopback_ || LoopbackVisitor(visitor)) {
    return text;
  }
  // Searching resumes behind the inserted text, so a replacement that contains the address is not
  // replaced again.
  for (std::size_t at = text.find(given_); at != std::string::npos;
       at = text.find(given_, at + stranger_.size())) {
    text.replace(at, given_.size(), stranger_);
  }
  return text;
}

} // namespace picgallery
