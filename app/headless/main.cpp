// picserverd: the picture service without a window.
//
// Serves the "Images" folder beside the executable on TCP port 5050 until SIGINT or SIGTERM.
// The path of every picture sent goes to standard output, one line each; every failure text goes
// to standard error, its bytes unchanged, followed by LF.
#include "service/errors.h"
#include "service/mutex.h"
#include "service/request_handler.h"
#include "service/server.h"
#include "service/stop_signals.h"

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t kPort = 5050;

class ConsoleReports final : public picserver::TWindowRequests {
public:
  void ShowLastRequest(const std::string& path) override { writeLine(stdout, path); }
  void ShowFailureMessage(const std::string& text) override { writeLine(stderr, text); }

private:
  void writeLine(FILE* out, const std::string& text) {
    picserver::MutexLock lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
  }
  // Guards the lines written to stdout and stderr, so they never interleave.
  picserver::Mutex mutex_;
};

// Every connection holds a descriptor: allow as many as the system lets this process have.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

} // namespace

int main() {
  raiseDescriptorLimit();
  const picserver::TStopSignals stopSignals;

  ConsoleReports reports;
  picserver::TRequestHandler handler(reports);
  picserver::TIdTCPServer server;
  server.DefaultPort(kPort);
  server.OnExecute(
      [&handler](picserver::TIdPeerThread& thread) { handler.IdTCPServer1Execute(thread); });
  try {
    server.Active(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  stopSignals.Wait();

  try {
    server.Active(false);
  } catch (const picserver::EIdTerminateThreadTimeout& e) {
    // Some worker did not end within the wait: report it and end without waiting any longer.
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(nullptr);
    _exit(0);
  }
  return 0;
}
