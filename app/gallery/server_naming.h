// How the gallery's pages name the picture server to a visitor: by the name it is announced under
// on the network (DNS-SD) when it has one, else by its address as given; a server given by a
// loopback address is named to a visitor from another machine by this machine's host name with
// the server's port, never by a loopback address that would mean the visitor's own machine.
#pragma once

#include "app/gallery/pages.h"
#include "base/mutex.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace picgallery {

struct Options;

// How often a server given by its address is looked for among the announced picture servers.
inline constexpr auto kServerNameLookUp = std::chrono::seconds(60);
// How long one look at the network waits for announcements.
inline constexpr auto kServerNameBrowse = std::chrono::milliseconds(1500);

// What an announced picture server is, for matching it with the server given by its address.
struct AnnouncedServer {
  std::string name;    // "Pictures on hosta"
  std::string host;    // "hosta.local"
  std::string address; // "192.168.1.7"
  std::uint16_t port = 0;
};

// The name of the announced server that is the one at host:port, or empty: the same port and
// the same address, host name or mDNS name (host or host.local); for a loopback host or
// "localhost", one announced by this machine (under `thisHost`.local, or at one of
// `ownAddresses`).  The first of them, in the order given.
std::string AnnouncedNameOf(const std::string& host, std::uint16_t port,
                            const std::vector<AnnouncedServer>& announced,
                            const std::string& thisHost,
                            const std::vector<std::string>& ownAddresses);

// Whether a visitor (http::Responder::remoteAddress(): an IPv4 address, or an IPv6 /64) is on
// this machine's loopback.
bool LoopbackVisitor(const std::string& visitor);

class ServerNaming {
public:
  explicit ServerNaming(const Options& options);
  // Ends the looking up (waiting for a look under way, kServerNameBrowse at most).
  ~ServerNaming();
  ServerNaming(const ServerNaming&) = delete;
  ServerNaming& operator=(const ServerNaming&) = delete;

  // For a server given by its address: looks for the name it is announced under, now and every
  // kServerNameLookUp, on a thread of its own, until destroyed.  Once only.
  void LookUp();

  // The name for a visitor's pages.
  ServerName For(const std::string& visitor) const;
  // A text for a visitor's page (a failure's words, which name the server by its address as
  // given): for a visitor from elsewhere, a loopback address as given becomes the name such a
  // visitor is told.
  std::string Shown(const std::string& visitor, std::string text) const;
  // The address as given ("127.0.0.1:5050"), as the protocol client's failure texts name it;
  // empty for a server given by its announced name.
  const std::string& Given() const noexcept { return given_; }

private:
  void lookUpEvery();

  const std::string host_;
  const std::uint16_t port_;
  const std::string given_;        // host:port, or empty
  const std::string fixed_;        // the announced name given (--server NAME), or empty
  const bool loopback_;            // host_ is this machine's loopback
  const std::string stranger_;     // how a visitor from elsewhere is told a loopback server
  mutable picserver::Mutex mutex_; // guards announced_ and stopping_
  std::string announced_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::condition_variable wake_; // stopping_ set
  std::thread looking_;
};

} // namespace picgallery
