// bench_server: the picture service on a given loopback port and folder, for the benchmark.
//
//   bench_server PORT FOLDER [BACKLOG [MEMORY]]
//
// Runs the same start-up, server and request handler as picserverd, on 127.0.0.1:PORT over
// FOLDER, until SIGINT or SIGTERM.  BACKLOG is the listen backlog, the number of connections
// that may wait to be accepted (default: the service's own, 15; the kernel caps it at
// net.core.somaxconn).  MEMORY is the memory for picture bytes in MiB, as picserverd --memory
// (default: the service's own, 64).  The reports are only counted (the benchmark wants no console I/O in the
// measured path); their numbers are printed to standard error at the end.
#include "service/run_service.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

class CountingReporter final : public picserver::Reporter {
public:
  void PictureSent(const std::string&) override { ++paths; }
  void Failure(const std::string&) override { ++failures; }
  std::atomic<long> paths{0};
  std::atomic<long> failures{0};
};

} // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: bench_server PORT FOLDER [BACKLOG [MEMORY]]\n");
    return 2;
  }
  picserver::TServiceSetup setup;
  setup.imagesFolder = argv[2];
  setup.bindAddress = "127.0.0.1";
  setup.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  if (argc >= 4) {
    setup.listenQueue = std::atoi(argv[3]);
    if (setup.listenQueue <= 0) {
      std::fprintf(stderr, "bench_server: BACKLOG is a whole number above 0\n");
      return 2;
    }
  }
  if (argc == 5) {
    const long long mib = std::atoll(argv[4]);
    if (mib < 16 || mib > 65536) {
      std::fprintf(stderr, "bench_server: MEMORY is 16 to 65536 (MiB)\n");
      return 2;
    }
    setup.pictureMemory = static_cast<std::size_t>(mib) << 20;
  }
  CountingReporter reporter;
  const int code = picserver::RunService(setup, reporter);
  if (code == 0) {
    std::fprintf(stderr, "bench_server: %ld pictures sent, %ld failures reported\n",
                 reporter.paths.load(), reporter.failures.load());
  }
  return code;
}
