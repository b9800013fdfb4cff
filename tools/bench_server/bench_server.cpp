// bench_server: the picture service on a given loopback port and folder, for the benchmark.
//
//   bench_server PORT FOLDER
//
// Runs the same server and request handler as picserverd, on 127.0.0.1:PORT over FOLDER, until
// SIGINT or SIGTERM.  The window reports are only counted (the benchmark wants no console I/O in
// the measured path); their numbers are printed to standard error at the end.
#include "service/errors.h"
#include "service/request_handler.h"
#include "service/server.h"
#include "service/stop_signals.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

namespace {

class CountingReports final : public picserver::TWindowRequests {
public:
  void ShowLastRequest(const std::string&) override { ++paths; }
  void ShowFailureMessage(const std::string&) override { ++failures; }
  std::atomic<long> paths{0};
  std::atomic<long> failures{0};
};

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_server PORT FOLDER\n");
    return 2;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const picserver::TStopSignals stopSignals;

  CountingReports reports;
  picserver::TRequestHandler handler(reports, argv[2]);
  picserver::TIdTCPServer server;
  server.EditBindings().push_back(picserver::TIdSocketHandle{
      "127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[1])), picserver::Socket()});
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
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  std::fprintf(stderr, "bench_server: %ld pictures sent, %ld failures reported\n",
               reports.paths.load(), reports.failures.load());
  return 0;
}
