// picserverd: the picture service without a window.
//
//   picserverd [--images DIR] [--port PORT] [--bind ADDRESS] [--allow ADDR[/BITS]]... [--backlog N]
//              [--memory MIB] [--name TEXT] [--no-announce] [--help] [--version]
//
// Serves the "Images" folder beside the executable (or DIR) on TCP port 5050 (or PORT) of every
// IPv4 interface (or ADDRESS) until SIGINT or SIGTERM, to every client or (--allow) only to those
// of the addresses and networks given, with a listen queue of 15 connections not yet accepted (or
// N, at most net.core.somaxconn), holding at most 64 MiB (or MIB) of picture bytes in memory at
// once.  The path of every picture sent goes to standard output, one line each; every failure
// text goes to standard error, its bytes unchanged, followed by LF; so do the connections closed
// because their address is not allowed, counted in a line at most once a minute.  Under systemd
// (Type=notify) it reports when it listens and when it stops.  While it serves it announces
// itself through Avahi (DNS-SD, "_picserver._tcp") as "Pictures on HOSTNAME" (or TEXT), unless
// --no-announce; the announcer's reports go to standard error, each line starting "picserverd: ".
// Exit codes: 0 after a stop signal, 1 when the port cannot be taken, 2 for a bad command line.
#include "app/headless/options.h"
#include "app/options/command_line.h"
#include "app/options/messages.h"
#include "base/mutex.h"
#include "service/run_service.h"
#if PICSERVER_WITH_DISCOVERY
#include "app/discovery/discovery.h"
#endif

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#if PICSERVER_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

// Pictures sent to standard output, failures to standard error, a line each, written straight to
// the descriptor: a line that cannot be written (nobody reads the output) holds no stdio lock, so
// the program can still say why it ends and end.
class ConsoleReporter final : public picserver::Reporter {
public:
  void PictureSent(const std::string& path) override { writeLine(STDOUT_FILENO, path); }
  void Failure(const std::string& text) override { writeLine(STDERR_FILENO, text); }
  void ConnectionsRefused(std::size_t count, std::uint32_t lastPeer) override {
    const in_addr address{htonl(lastPeer)};
    char peer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, peer, sizeof peer);
    namespace options = picserver::options;
    // English and Czech name the address alone for one connection, the last one for more.
    Note(count == 1
             ? options::Format(_("closed 1 connection from an address not allowed (%s)"), peer)
             : options::Format(ngettext("closed %zu connection from addresses not allowed "
                                        "(the last from %s)",
                                        "closed %zu connections from addresses not allowed "
                                        "(the last from %s)",
                                        count),
                               count, peer));
  }
  // A line of the program's own (not a failure of the service) on standard error.
  void Note(const std::string& text) { writeLine(STDERR_FILENO, "picserverd: " + text); }

private:
  void writeLine(int fd, const std::string& text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    picserver::MutexLock lock(mutex_);
    for (std::string_view rest = line; !rest.empty();) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return; // nowhere to write it: the line is lost, the service goes on
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Guards the lines written to stdout and stderr, so they never interleave.
  picserver::Mutex mutex_;
};

#if PICSERVER_WITH_DISCOVERY
// The DNS-SD announcement of the service: made when the port listens, withdrawn when the
// switch-off begins (or at the latest when the holder goes).  Avahi's absence delays the
// announcement, never the service; the announcer's reports go to the console.
class ServiceAnnouncement {
public:
  // An empty name stands for "Pictures on HOSTNAME".  Announces nothing unless `wanted`.
  ServiceAnnouncement(bool wanted, std::string name, ConsoleReporter& console)
      : wanted_(wanted), name_(std::move(name)), console_(console) {}
  ~ServiceAnnouncement() { Withdraw(); }
  ServiceAnnouncement(const ServiceAnnouncement&) = delete;
  ServiceAnnouncement& operator=(const ServiceAnnouncement&) = delete;

  // Starts announcing the service on `port`.  A failure to start is reported, and the service
  // goes on unannounced.
  void Start(std::uint16_t port) EXCLUDES(mutex_) {
    namespace discovery = picserver::discovery;
    if (!wanted_) {
      return;
    }
    discovery::Announcement announcement;
    announcement.type = discovery::kPictureServiceType;
    announcement.port = port;
    announcement.name = name_.empty() ? discovery::DefaultName("Pictures") : name_;
    ConsoleReporter& console = console_;
    try {
      auto announcer = std::make_unique<discovery::Announcer>(
          std::move(announcement), [&console](const std::string& text) { console.Note(text); });
      picserver::MutexLock lock(mutex_);
      announcer_ = std::move(announcer);
    } catch (const discovery::DiscoveryError& e) {
      console_.Note(picserver::options::Format(_("not announced: %s"), e.what()));
    }
  }

  // Withdraws the announcement, if one is made or being made.
  void Withdraw() EXCLUDES(mutex_) {
    std::unique_ptr<picserver::discovery::Announcer> ending;
    {
      picserver::MutexLock lock(mutex_);
      ending = std::move(announcer_);
    }
    // Ends the announcer's thread (which may be writing a report) outside the lock.
    ending.reset();
  }

private:
  const bool wanted_;
  const std::string name_;
  ConsoleReporter& console_;
  // Guards announcer_: the announcer running from Start to Withdraw, or none.
  picserver::Mutex mutex_;
  std::unique_ptr<picserver::discovery::Announcer> announcer_ GUARDED_BY(mutex_);
};
#else
// A build without Avahi announces nothing, and says so when an announcement is wanted.
class ServiceAnnouncement {
public:
  ServiceAnnouncement(bool wanted, const std::string& /*name*/, ConsoleReporter& console)
      : wanted_(wanted), console_(console) {}
  void Start(std::uint16_t /*port*/) {
    if (wanted_) {
      console_.Note(_("not announced: this build of picserverd has no Avahi support"));
    }
  }
  void Withdraw() {}

private:
  const bool wanted_;
  ConsoleReporter& console_;
};
#endif

// TRANSLATORS: the help text (--help).  Keep the options, commands, paths and quoted replies
// ("Sobor neexistuje!!") as they are, the words in capitals as the usage line translates them, and
// the layout: two columns, lines of at most 100 characters.
constexpr const char* kHelp = N_(R"(
Publishes the JPEG pictures of one folder over TCP until SIGINT or SIGTERM.

  --images DIR      the folder to publish (default: Images beside the program)
  --port PORT       the TCP port, 1 to 65535 (default: 5050)
  --bind ADDRESS    listen on this IPv4 address only (default: every IPv4 interface)
  --allow ADDR[/BITS]
                    serve only clients of this IPv4 address or network (BITS 0 to
                    32, default 32; given again for more); a connection from any
                    other address is closed at once, unanswered, and counted in a
                    line on standard error at most once a minute (default: every
                    client is served)
  --backlog N       the listen queue of connections not yet accepted, 1 to
                    net.core.somaxconn (default: net.core.somaxconn)
  --memory MIB      the memory for picture bytes at once, 16 to 65536 MiB
                    (default: 64): an eighth of it kept for reuse, the rest for
                    the bytes held for sending, of which one client address
                    holds at most a quarter; a request that finds no room
                    within 5 s fails
  --name TEXT       the name it is announced under on the network (DNS-SD service
                    "_picserver._tcp" through Avahi), 1 to 63 bytes of UTF-8
                    (default: "Pictures on HOSTNAME"); a name taken on the
                    network becomes "TEXT #2", ...
  --no-announce     do not announce the service on the network
  --help            show this text and end
  --version         show the version and end
)");

} // namespace

int main(int argc, char** argv) {
  picserver::options::SetUpMessages();
  picserver::THeadlessOptions options;
  try {
    options = picserver::ParseHeadlessOptions(argc, argv);
  } catch (const picserver::options::CommandLineError& e) {
    return picserver::options::BadUse("picserverd", _(picserver::kUsage), e.what());
  }
  if (options.help) {
    picserver::options::PrintHelp(_(picserver::kUsage), _(kHelp));
    return 0;
  }
  if (options.version) {
    std::printf("picserverd %s\n", PICSERVER_VERSION);
    return 0;
  }

  ConsoleReporter reporter;
  ServiceAnnouncement announcement(options.announce, options.serviceName, reporter);
  picserver::TServiceSetup setup;
  setup.imagesFolder = options.imagesFolder;
  setup.bindAddress = options.bindAddress;
  setup.port = options.port;
  setup.listenQueue = options.listenQueue;
  setup.pictureMemory = options.pictureMemory;
  if (!options.allowed.empty()) {
    setup.allowed = [allowed = options.allowed](std::uint32_t peer) {
      return std::any_of(allowed.begin(), allowed.end(),
                         [peer](const picserver::options::Ipv4Network& network) {
                           return network.Contains(peer);
                         });
    };
  }
  // Outside systemd there is no notification socket and sd_notify does nothing.
  setup.onListening = [&announcement](std::uint16_t port) {
#if PICSERVER_WITH_SYSTEMD
    sd_notify(0, "READY=1");
#endif
    announcement.Start(port);
  };
  setup.onStopping = [&announcement] {
#if PICSERVER_WITH_SYSTEMD
    sd_notify(0, "STOPPING=1");
#endif
    announcement.Withdraw();
  };
  return picserver::RunService(setup, reporter);
}
