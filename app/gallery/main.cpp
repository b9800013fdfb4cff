// picgallery: the pictures of a picture server, as a gallery in the web browser.
//
// Answers HTTP on --listen and asks the picture server at --server with "LST" and "PIC" for
// everything it shows.  Messages and the access log (one line per request) go to standard error;
// SIGINT or SIGTERM end it with exit code 0.
#include "app/discovery/discovery.h"
#include "app/gallery/access.h"
#include "app/gallery/gallery.h"
#include "app/gallery/key_file.h"
#include "app/options/command_line.h"
#include "app/options/ipv4_network.h"
#include "app/options/messages.h"
#include "app/qr/qr_code.h"
#include "base/mutex.h"
#include "base/stop_signals.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

namespace options = picserver::options;
using options::Format;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

constexpr const char* kUsage =
    // TRANSLATORS: the usage line.  Keep the program's name, its commands and its options (--...,
    // -o) as they are; translate the words in capitals, as the help text does.
    N_("usage: picgallery [--listen ADDR:PORT] [--server HOST:PORT] "
       "[--timeout SECONDS] [--memory MIB] [--spool MIB] [--trusted-proxy ADDR[/BITS]]... "
       "[--private [--new-key]] [--qr] [--announce|--no-announce] [--help] [--version]");

// TRANSLATORS: the help text (--help).  Keep the options, commands, paths and quoted replies
// ("Sobor neexistuje!!") as they are, the words in capitals as the usage line translates them, and
// the layout: two columns, lines of at most 100 characters.
constexpr const char* kHelp = N_(R"(
Shows the pictures of a picture server (one that answers "LST" and "PIC", such as picserverd)
as a gallery in the web browser: open http://ADDR:PORT/ on any machine that reaches it.

  --listen ADDR:PORT   where the gallery answers HTTP: one IPv4 address and a port, 0 to 65535
                       (0: any free port, named in the first log line) (default 0.0.0.0:8080:
                       port 8080 on every IPv4 interface; 127.0.0.1:8080 for this machine alone)
  --server HOST:PORT   the picture server to show, a port 1 to 65535 (default 127.0.0.1:5050);
  --server NAME        or one announced on the network under NAME ("Pictures on HOST"; a NAME
                       holds no ":"), looked up before each connection
  --timeout SECONDS    longest wait for the picture server: for its connection, its first reply
                       byte and every later one, 0.001 to 86400 (default 10)
  --memory MIB         the picture bytes held in memory at once, in MiB, 16 to 65536
                       (default 64): what waits beyond it gets 503 after a few seconds; a
                       picture larger than 8 MiB is sent as it arrives, holding a piece at a time;
                       the viewer's previews are kept within half as much again
  --spool MIB          the picture bytes that wait for slow browsers on disk, in MiB, 0 to
                       1048576 (default 1024; 0: they wait in memory), in files without a name
                       in the cache folder ($CACHE_DIRECTORY, else $XDG_CACHE_HOME/picgallery,
                       else ~/.cache/picgallery, else /tmp)
  --trusted-proxy ADDR[/BITS]
                       a proxy in front of the gallery, by its IPv4 address or network (BITS 0 to
                       32, default 32; given again for more): its connections must begin with a
                       PROXY protocol header, v1 or v2 (HAProxy's send-proxy-v2), and the visitor
                       it names is the client in the log and in the bounds for each address; a
                       connection of its without a valid header within 10 s gets 400 (or 408)
                       and is closed.  From other addresses a PROXY header is a bad request.
                       X-Forwarded-For is never trusted
  --private            only visitors who hold the gallery's key see its pictures: the addresses
                       printed on a terminal, their QR code and the page's "Open on another
                       device" carry it (http://ADDR:PORT/?key=KEY), and a browser that opens
                       such a link keeps it in a cookie; every other visitor gets a page that
                       says the gallery is private (401).  The key is made at the first start
                       and kept in the file "key" (mode 0600) of the state folder
                       ($STATE_DIRECTORY, else $XDG_STATE_HOME/picgallery, else
                       ~/.local/state/picgallery); it is never written to a log, so off a
                       terminal (as in the journal) the addresses are printed without it.  On
                       plain HTTP whoever reads the network's traffic reads the key too
  --new-key            with --private: make a new key; every earlier link and cookie is refused
  --announce           announce a private gallery on the network as well (without its key); a
                       gallery that is not private is announced unless --no-announce
  --no-announce        do not announce the gallery on the network (DNS-SD through Avahi, as
                       "Picture gallery on HOSTNAME", _http._tcp); it is announced while it
                       serves and other machines reach it
  --qr                 print the QR code of the gallery's address for other machines also when
                       standard error is no terminal (as in the journal; a private gallery's
                       only on a terminal); on a terminal it is always printed
  --help               this text
  --version            the program's version

Options may be written --listen=ADDR:PORT or shortened while unambiguous (--li); -- ends them.
Pages: / (the gallery; /?q=TEXT filtered), /pictures/NAME, /thumbnails/NAME (JPEG, at most
320 px; ?size=640 for dense screens), /previews/NAME (JPEG, at most 2048 px; ?size=1280),
/api/pictures (the list as JSON), /api/pictures/NAME (a picture's size and EXIF details as JSON),
/download.zip (every picture in one ZIP; ?filter=TEXT those whose names hold TEXT).  The access
log goes to standard error, one line per request.
SIGINT or SIGTERM end the program with exit code 0.
)");

enum : int {
  kListen,
  kServer,
  kTimeout,
  kMemory,
  kSpool,
  kTrustedProxy,
  kPrivate,
  kNewKey,
  kQr,
  kAnnounce,
  kNoAnnounce,
  kHelpOption,
  kVersion
};

const options::Option kOptions[] = {
    {"listen", kListen, true},
    {"server", kServer, true},
    {"timeout", kTimeout, true},
    {"memory", kMemory, true},
    {"spool", kSpool, true},
    {"trusted-proxy", kTrustedProxy, true},
    {"private", kPrivate, false},
    {"new-key", kNewKey, false},
    {"qr", kQr, false},
    {"announce", kAnnounce, false},
    {"no-announce", kNoAnnounce, false},
    {"help", kHelpOption, false},
    {"version", kVersion},
};

struct CommandLine {
  picgallery::Options gallery;
  bool qr = false;
  bool privateGallery = false;
  bool newKey = false;
  bool announce = false;   // --announce
  bool noAnnounce = false; // --no-announce
  bool help = false;
  bool version = false;
};

CommandLine readCommandLine(int argc, char** argv) {
  CommandLine line;
  options::NoOperands(options::Read(argc, argv, kOptions, [&](int id, const std::string& value) {
    switch (id) {
    case kListen: {
      const options::Endpoint listen = options::ListenEndpoint("--listen", value);
      line.gallery.listenHost = listen.host;
      line.gallery.listenPort = listen.port;
      break;
    }
    case kServer: {
      const options::ServerOrName server = options::ServerOrAnnouncedName("--server", value);
      line.gallery.serverName = server.name;
      if (server.name.empty()) {
        line.gallery.server.host = server.endpoint.host;
        line.gallery.server.port = server.endpoint.port;
      }
      break;
    }
    case kTimeout:
      if (const auto timeout = picserver::client::ParseTimeout(value)) {
        line.gallery.server.timeout = *timeout;
        break;
      }
      throw options::BadValue("--timeout", _("'%s' is not a number of seconds from 0.001 to 86400"),
                              value);
    case kMemory:
      line.gallery.memoryBytes =
          static_cast<std::size_t>(options::Number("--memory", value, 16, 65536)) << 20;
      break;
    case kSpool:
      line.gallery.spoolBytes =
          static_cast<std::size_t>(options::Number("--spool", value, 0, 1048576)) << 20;
      break;
    case kTrustedProxy:
      line.gallery.trustedProxies.push_back(options::ParseIpv4Network("--trusted-proxy", value));
      break;
    case kPrivate:
      line.privateGallery = true;
      break;
    case kNewKey:
      line.newKey = true;
      break;
    case kQr:
      line.qr = true;
      break;
    case kAnnounce:
      line.announce = true;
      break;
    case kNoAnnounce:
      line.noAnnounce = true;
      break;
    case kHelpOption:
      line.help = true;
      break;
    case kVersion:
      line.version = true;
      break;
    }
  }));
  if (line.newKey && !line.privateGallery) {
    throw options::CommandLineError(
        _("--new-key makes a private gallery's key: give --private too"));
  }
  if (line.announce && line.noAnnounce) {
    throw options::CommandLineError(_("--announce and --no-announce: give one of them"));
  }
  return line;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The folder for spool files: the service's cache folder (systemd's CacheDirectory=), else the
// user's, else the system's temporary folder; made when it is not there.  Nothing, with the
// reason, when it cannot be made.
std::filesystem::path spoolFolder(std::string& problem) {
  const auto variable = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  };
  std::filesystem::path folder;
  if (const std::string cache = variable("CACHE_DIRECTORY"); !cache.empty()) {
    folder = cache.substr(0, cache.find(':')); // the first of several
  } else if (const std::string xdg = variable("XDG_CACHE_HOME"); !xdg.empty()) {
    folder = std::filesystem::path(xdg) / "picgallery";
  } else if (const std::string home = variable("HOME"); !home.empty()) {
    folder = std::filesystem::path(home) / ".cache" / "picgallery";
  } else {
    folder = std::filesystem::temp_directory_path();
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    problem = Format(_("cannot make %s: %s"), folder.string().c_str(), ec.message().c_str());
    return {};
  }
  return folder;
}

// The gallery's address under this machine's mDNS name, or nothing without a host name.
std::string localName(std::uint16_t port) {
  const std::string host = picserver::discovery::HostName();
  if (host.empty()) {
    return {};
  }
  return "http://" + host + ".local:" + std::to_string(port) + "/";
}

} // namespace

int main(int argc, char** argv) {
  options::SetUpMessages();
  CommandLine commandLine;
  try {
    commandLine = readCommandLine(argc, argv);
  } catch (const options::CommandLineError& e) {
    return options::BadUse("picgallery", _(kUsage), e.what());
  }
  if (commandLine.help) {
    options::PrintHelp(_(kUsage), _(kHelp));
    return kExitOk;
  }
  if (commandLine.version) {
    std::printf("picgallery %s\n", PICGALLERY_VERSION);
    return kExitOk;
  }
  std::string spoolProblem;
  if (commandLine.gallery.spoolBytes > 0) {
    commandLine.gallery.spoolFolder = spoolFolder(spoolProblem);
  }
  // A private gallery's key, from its file or made now.
  std::optional<picgallery::LoadedKey> key;
  if (commandLine.privateGallery) {
    try {
      key = picgallery::LoadOrMakeKey(picgallery::KeyFolder(environment), commandLine.newKey);
    } catch (const std::exception& e) { // KeyFileError, or no random bytes
      std::fprintf(stderr, "picgallery: %s\n", e.what());
      return kExitFailure;
    }
    commandLine.gallery.accessKey = key->key;
  }
  commandLine.gallery.lookUpServerName = true; // pages name it by its announced name
  const picgallery::Options& settings = commandLine.gallery;

  // Every connection takes a descriptor, and one more while its picture is fetched: the usual soft
  // limit of 1024 would end the gallery's bound of connections long before it is reached.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 &&
                      files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  // Pictures, their pieces and their decoders come and go in blocks of megabytes, on every event
  // loop and decoding thread.  glibc gives each thread that allocates at once a heap of its own,
  // and each heap keeps what it once held for its next blocks: the gallery's footprint would be
  // the budget once per heap.  Two heaps keep it near the budget; the threads share them without
  // measurable waiting.  (A fixed mmap threshold would give every large block back at once, at
  // the price of faulting in every picture's pages anew: a third more time per thumbnail.)
  ::mallopt(M_ARENA_MAX, 2);

  const picserver::TStopSignals stopSignals; // before the first thread starts
  picserver::Mutex logMutex;                 // guards the lines written to standard error
  auto log = [&logMutex](const std::string& line) {
    picserver::MutexLock lock(logMutex);
    std::fprintf(stderr, "%s\n", line.c_str());
  };
  picgallery::Gallery gallery(settings, log);
  std::uint16_t port = 0;
  try {
    port = gallery.Bind();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "picgallery: %s\n",
                 Format(_("cannot listen on %s:%u: %s"), settings.listenHost.c_str(),
                        settings.listenPort, e.what())
                     .c_str());
    return kExitFailure;
  }
  // The key is a secret: it goes with the addresses only to a terminal, where its owner reads
  // them, never to a log (the journal, a file).
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  const auto shown = [&](const std::string& url) {
    return key && terminal ? picgallery::LinkWithKey(url, key->key) : url;
  };
  // The picture server as the pages name it: the name it is announced under, or its address.
  const std::string shownServer =
      !settings.serverName.empty()
          ? "\"" + settings.serverName + "\""
          : settings.server.host + ":" + std::to_string(settings.server.port);
  log("picgallery: " +
      Format(_("the pictures of %s on %s"), shownServer.c_str(),
             shown("http://" + settings.listenHost + ":" + std::to_string(port) + "/").c_str()));
  // Also the line of an address announced on the network, below.
  const auto fromOtherMachines = [&log](const std::string& url) {
    log("picgallery: " + Format(_("from other machines: %s"), url.c_str()));
  };
  for (const std::string& url : gallery.Reachable()) {
    fromOtherMachines(shown(url));
  }
  if (key) {
    if (key->made) {
      const std::string path = key->path.string();
      log("picgallery: " +
          (commandLine.newKey
               ? Format(_("made a new key in %s: every earlier link and cookie is refused"),
                        path.c_str())
               : Format(_("made a new key in %s"), path.c_str())));
    }
    log("picgallery: " +
        (terminal ? std::string(_("private: only visitors with the key see the pictures; the "
                                  "addresses above carry it"))
                  : Format(_("private: only visitors with the key see the pictures; the addresses "
                             "with the key are printed on a terminal only (open ADDRESS?key=KEY, "
                             "KEY being the line in %s)"),
                           key->path.string().c_str())));
  }
  for (const auto& proxy : settings.trustedProxies) {
    log("picgallery: " +
        Format(_("connections from %s begin with a PROXY protocol header naming the visitor"),
               proxy.Text().c_str()));
  }
  if (!spoolProblem.empty()) {
    log("picgallery: " +
        Format(_("bytes for slow browsers wait in memory: %s"), spoolProblem.c_str()));
  }
  // The first as a QR code, for a phone's camera: on a terminal (in black on white whatever its
  // colours), or where --qr asks for it (plain, as for a log; a private gallery's never).
  if (!gallery.Reachable().empty() && (terminal || (commandLine.qr && !key))) {
    log(picserver::qr::TerminalText(picserver::qr::MakeQr(shown(gallery.Reachable().front())),
                                    terminal ? picserver::qr::TerminalColours::BlackOnWhite
                                             : picserver::qr::TerminalColours::None));
  }

  // Announced on the network while it serves, where other machines reach it; it serves whether or
  // not the Avahi daemon runs, and is announced whenever the daemon comes.
  std::optional<picserver::discovery::Announcer> announcer;
  // A private gallery only when asked to; the announcement never holds the key.
  const bool announce = key ? commandLine.announce : !commandLine.noAnnounce;
  if (announce && !gallery.Reachable().empty()) {
    const std::string local = localName(port).empty() ? std::string() : shown(localName(port));
    announcer.emplace(
        picserver::discovery::Announcement{picserver::discovery::kWebServiceType,
                                           port,
                                           picserver::discovery::DefaultName("Picture gallery"),
                                           {"path=/"}},
        [log, local, fromOtherMachines](const std::string& report) {
          // The announcer's reports are the discovery library's own texts, in English.
          log("picgallery: " + report);
          if (report.starts_with("announced as") && !local.empty()) {
            fromOtherMachines(local);
          }
        });
  }

  std::thread serving([&gallery] { gallery.Serve(); });
  stopSignals.Wait();
  announcer.reset();
  gallery.Stop();
  serving.join();
  log("picgallery: " + std::string(_("stopped")));
  return kExitOk;
}
