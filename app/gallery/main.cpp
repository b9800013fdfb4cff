// picgallery: the pictures of a picture server, as a gallery in the web browser.
//
// Answers HTTP on --listen and asks the picture server at --server with "LST" and "PIC" for
// everything it shows.  Messages and the access log (one line per request) go to standard error;
// SIGINT or SIGTERM end it with exit code 0.
#include "app/gallery/gallery.h"
#include "service/mutex.h"
#include "service/stop_signals.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    R"(Usage: picgallery [--listen ADDR:PORT] [--server HOST:PORT] [--timeout SECONDS]
       picgallery --help | --version

Shows the pictures of a picture server (one that answers "LST" and "PIC", such as picserverd)
as a gallery in the web browser: open http://ADDR:PORT/ on any machine that reaches it.

  --listen ADDR:PORT   where the gallery answers HTTP (default 0.0.0.0:8080: port 8080 on every
                       IPv4 interface; use 127.0.0.1:8080 for this machine alone)
  --server HOST:PORT   the picture server to show (default 127.0.0.1:5050)
  --timeout SECONDS    longest wait for the picture server: for its connection, its first reply
                       byte and every later one (default 10)
  --help               this text
  --version            the program's version

Pages: / (the gallery), /pictures/NAME, /thumbnails/NAME (JPEG, at most 320 px), /api/pictures
(the list as JSON).  The access log goes to standard error, one line per request.
SIGINT or SIGTERM end the program with exit code 0.
)";

struct Address {
  std::string host;
  std::uint16_t port = 0;
};

// "HOST:PORT" with a port of 0 to 65535.
std::optional<Address> parseAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::nullopt;
  }
  const std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() ||
      port > 65535) {
    return std::nullopt;
  }
  return Address{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

int usage(const std::string& problem) {
  std::fprintf(stderr, "picgallery: %s\nTry 'picgallery --help'.\n", problem.c_str());
  return kExitUsage;
}

} // namespace

int main(int argc, char** argv) {
  picgallery::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return kExitOk;
    }
    if (arg == "--version") {
      std::printf("picgallery %s\n", PICGALLERY_VERSION);
      return kExitOk;
    }
    if (arg != "--listen" && arg != "--server" && arg != "--timeout") {
      return usage("unknown option " + arg);
    }
    if (i + 1 >= argc) {
      return usage(arg + " needs a value");
    }
    const std::string value = argv[++i];
    if (arg == "--timeout") {
      const auto timeout = picserver::client::ParseTimeout(value);
      if (!timeout) {
        return usage("--timeout needs a number of seconds from 0.001 to 86400, not " + value);
      }
      options.server.timeout = *timeout;
      continue;
    }
    const auto address = parseAddress(value);
    if (!address) {
      return usage(arg + " needs HOST:PORT, not " + value);
    }
    if (arg == "--listen") {
      options.listenHost = address->host;
      options.listenPort = address->port;
    } else {
      options.server.host = address->host;
      options.server.port = address->port;
    }
  }

  const picserver::TStopSignals stopSignals; // before the first thread starts
  picserver::Mutex logMutex;                 // guards the lines written to standard error
  auto log = [&logMutex](const std::string& line) {
    picserver::MutexLock lock(logMutex);
    std::fprintf(stderr, "%s\n", line.c_str());
  };
  picgallery::Gallery gallery(options, log);
  std::uint16_t port = 0;
  try {
    port = gallery.Bind();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "picgallery: cannot listen on %s:%u: %s\n", options.listenHost.c_str(),
                 options.listenPort, e.what());
    return kExitFailure;
  }
  log("picgallery: the pictures of " + options.server.host + ":" +
      std::to_string(options.server.port) + " on http://" + options.listenHost + ":" +
      std::to_string(port) + "/");

  std::thread serving([&gallery] { gallery.Serve(); });
  stopSignals.Wait();
  gallery.Stop();
  serving.join();
  log("picgallery: stopped");
  return kExitOk;
}
