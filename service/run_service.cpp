#include "service/run_service.h"

#include "service/errors.h"
#include "service/server.h"
#include "service/stop_signals.h"

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace picserver {
namespace {

// Every connection holds a descriptor: allow as many as the system lets this process have.
void raiseDescriptorLimit() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void writeFailure(const std::exception& e) noexcept {
  std::fprintf(stderr, "%s\n", e.what());
  std::fflush(stderr);
}

} // namespace

int RunService(const TServiceSetup& setup, TWindowRequests& reports) {
  raiseDescriptorLimit();
  const TStopSignals stopSignals;

  TRequestHandler handler(reports, setup.imagesFolder);
  TIdTCPServer server;
  server.DefaultPort(setup.port);
  server.ListenQueue(setup.listenQueue);
  if (!setup.bindAddress.empty()) {
    server.EditBindings().push_back(TIdSocketHandle{setup.bindAddress, setup.port, Socket()});
  }
  server.OnExecute([&handler](TIdPeerThread& thread) { handler.IdTCPServer1Execute(thread); });
  try {
    server.Active(true);
  } catch (const std::exception& e) {
    writeFailure(e);
    return 1;
  }
  if (setup.onListening) {
    setup.onListening();
  }

  stopSignals.Wait();

  if (setup.onStopping) {
    setup.onStopping();
  }
  try {
    server.Active(false);
  } catch (const std::exception& e) {
    // Some worker did not end within the switch-off's wait: the server's destructor would wait
    // for it without end, so the process ends here.  Nothing but the text is flushed: the worker
    // left over may be the one blocked on standard output.
    writeFailure(e);
    _exit(kExitSwitchOffTimedOut);
  }
  return 0;
}

} // namespace picserver
