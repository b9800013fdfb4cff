// A picture server for the browser tests: serves the folder given on the command line on an
// ephemeral loopback port, writes the port to standard output and ends on SIGINT or SIGTERM.
#include "service/run_service.h"

#include <cstdio>

namespace {

class FailuresToStandardError final : public picserver::Reporter {
public:
  void PictureSent(const std::string&) override {}
  void Failure(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
};

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: serve_folder FOLDER\n");
    return 2;
  }
  picserver::TServiceSetup setup;
  setup.imagesFolder = argv[1];
  setup.bindAddress = "127.0.0.1";
  setup.onListening = [](std::uint16_t port) {
    std::printf("%u\n", port);
    std::fflush(stdout);
  };
  FailuresToStandardError reporter;
  return picserver::RunService(setup, reporter);
}
