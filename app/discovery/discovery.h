// DNS-SD (mDNS service discovery) through the Avahi daemon, for the programs without a window:
// an Announcer publishes one service while it lives, Browse lists the instances of a service type
// on the network, Resolve finds one instance by its name.  Qt-free; it prints nothing and ends
// nothing: the announcer tells what happens through a callback, lookups fail with
// DiscoveryError.  Only IPv4 is announced and looked up (the picture servers listen on IPv4).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace picserver::discovery {

// The service type of the picture protocol, and of the web gallery.
inline constexpr const char* kPictureServiceType = "_picserver._tcp";
inline constexpr const char* kWebServiceType = "_http._tcp";

// Why a lookup (or an announcer's construction) failed; what() says it in words.
class DiscoveryError : public std::runtime_error {
public:
  enum class Kind {
    NoDaemon, // the Avahi daemon (or the system D-Bus it is reached over) is not running
    NotFound, // no instance of that name answered within the timeout
    Invalid,  // a service name or type that DNS-SD does not allow
    Failed,   // anything else the daemon reported
  };
  DiscoveryError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

private:
  Kind kind_;
};

// What an announcer publishes.
struct Announcement {
  std::string type;             // "_picserver._tcp", "_http._tcp"
  std::uint16_t port = 0;       // the TCP port the service listens on
  std::string name;             // the wanted instance name, UTF-8, 1 to 63 bytes
  std::vector<std::string> txt; // TXT records, each "key=value" (or any bytes)
};

// Called with one line of text each time the state of an announcement changes, e.g.
// `announced as "Pictures on host" (_picserver._tcp, port 5050)`.
using Report = std::function<void(const std::string&)>;

// Announces one service while it lives.  Without a running Avahi daemon it reports once that the
// service is not announced and why, and announces as soon as the daemon appears (also after the
// daemon restarts).  When the name is taken on the network it takes the next alternative
// ("Name #2", …) and reports it.  The report callback runs on the announcer's own thread, never
// at the same time as itself; it must not destroy the Announcer.  Destruction withdraws the
// service.
class Announcer {
public:
  // Throws DiscoveryError (Invalid) for a name or type DNS-SD does not allow, or when the
  // announcer's thread cannot be made (Failed).  The daemon being absent is not a failure.
  Announcer(Announcement announcement, Report report);
  ~Announcer();
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  // The instance name in use: the wanted one, or the alternative a collision made it take.
  std::string Name() const;
  // Whether the service is announced on the network right now.
  bool Announced() const;

  class State; // what the Avahi callbacks share with this object

private:
  std::unique_ptr<State> state_;
};

// This machine's host name (gethostname); empty when it has none.
std::string HostName();

// prefix + " on " + the host name, cut to the 63 bytes an instance name may have (at a UTF-8
// character boundary): DefaultName("Pictures") == "Pictures on hosta".
std::string DefaultName(std::string_view prefix);

// One instance of a service on the network.
struct Found {
  std::string name;             // the instance name, "Pictures on hosta"
  std::string host;             // its host's mDNS name, "hosta.local"
  std::string address;          // its IPv4 address as text, "10.0.0.7"
  std::uint16_t port = 0;       // its TCP port
  std::vector<std::string> txt; // its TXT records
};

// Every instance of the type found and resolved to an IPv4 address within the timeout (the whole
// timeout is waited for), once per name, ordered by name; an instance withdrawn within the time
// is left out.  Throws DiscoveryError: NoDaemon, Failed.
std::vector<Found> Browse(const std::string& type, std::chrono::milliseconds timeout);

// The instance of the type with that name, resolved to its IPv4 address now (call it for every
// connection: an address that changes is followed).  Returns as soon as it is resolved.  Throws
// DiscoveryError: NotFound after the timeout, NoDaemon, Invalid, Failed.
Found Resolve(const std::string& name, const std::string& type, std::chrono::milliseconds timeout);

} // namespace picserver::discovery
