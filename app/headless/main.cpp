// picserverd: the picture service without a window.
//
//   picserverd [--images DIR] [--port PORT] [--bind ADDRESS] [--backlog N] [--help] [--version]
//
// Serves the "Images" folder beside the executable (or DIR) on TCP port 5050 (or PORT) of every
// IPv4 interface (or ADDRESS) until SIGINT or SIGTERM, with a listen queue of 15 connections not
// yet accepted (or N, at most net.core.somaxconn).  The path of every picture sent goes to
// standard output, one line each; every failure text goes to standard error, its bytes unchanged,
// followed by LF.  Under systemd (Type=notify) it reports when it listens and when it stops.
// Exit codes: 0 after a stop signal, 1 when the port cannot be taken, 2 for a bad command line.
#include "app/headless/options.h"
#include "app/options/command_line.h"
#include "service/mutex.h"
#include "service/run_service.h"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <unistd.h>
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

constexpr const char* kHelp = R"(
Publishes the JPEG pictures of one folder over TCP until SIGINT or SIGTERM.

  --images DIR      the folder to publish (default: Images beside the program)
  --port PORT       the TCP port, 1 to 65535 (default: 5050)
  --bind ADDRESS    listen on this IPv4 address only (default: every IPv4 interface)
  --backlog N       the listen queue of connections not yet accepted, 1 to
                    net.core.somaxconn (default: 15)
  --help            show this text and end
  --version         show the version and end
)";

} // namespace

int main(int argc, char** argv) {
  picserver::THeadlessOptions options;
  try {
    options = picserver::ParseHeadlessOptions(argc, argv);
  } catch (const picserver::options::CommandLineError& e) {
    return picserver::options::BadUse("picserverd", picserver::kUsage, e.what());
  }
  if (options.help) {
    picserver::options::PrintHelp(picserver::kUsage, kHelp);
    return 0;
  }
  if (options.version) {
    std::printf("picserverd %s\n", PICSERVER_VERSION);
    return 0;
  }

  picserver::TServiceSetup setup;
  setup.imagesFolder = options.imagesFolder;
  setup.bindAddress = options.bindAddress;
  setup.port = options.port;
  setup.listenQueue = options.listenQueue;
  // Outside systemd there is no notification socket and these do nothing.
#if PICSERVER_WITH_SYSTEMD
  setup.onListening = [](std::uint16_t) { sd_notify(0, "READY=1"); };
  setup.onStopping = [] { sd_notify(0, "STOPPING=1"); };
#endif
  ConsoleReporter reporter;
  return picserver::RunService(setup, reporter);
}
