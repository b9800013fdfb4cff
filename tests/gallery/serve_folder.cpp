// A picture server for the browser tests: serves the folder given on the command line on an
// ephemeral loopback port, writes the port to standard output and ends on SIGINT or SIGTERM.
#include "service/request_handler.h"
#include "service/server.h"
#include "service/stop_signals.h"

#include <cstdio>

namespace {

class SilentReports final : public picserver::TWindowRequests {
public:
  void ShowLastRequest(const std::string&) override {}
  void ShowFailureMessage(const std::string& text) override {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
};

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: serve_folder FOLDER\n");
    return 2;
  }
  const picserver::TStopSignals stopSignals;
  SilentReports reports;
  picserver::TRequestHandler handler(reports, argv[1]);
  picserver::TIdTCPServer server;
  server.EditBindings().push_back(picserver::TIdSocketHandle{"127.0.0.1", 0, picserver::Socket()});
  server.OnExecute(
      [&handler](picserver::TIdPeerThread& thread) { handler.IdTCPServer1Execute(thread); });
  server.Active(true);
  std::printf("%u\n", server.Bindings().at(0).Port);
  std::fflush(stdout);
  stopSignals.Wait();
  server.Active(false);
  return 0;
}
