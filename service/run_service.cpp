#include "service/run_service.h"

#include "base/stop_signals.h"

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

int RunService(const TServiceSetup& setup, Reporter& reporter) {
  raiseDescriptorLimit();
  const TStopSignals stopSignals;

  PictureService service(reporter, setup.imagesFolder);
  service.ListenQueue(setup.listenQueue);
  service.PictureMemory(setup.pictureMemory);
  service.AllowOnly(setup.allowed);
  try {
    service.Start(setup.bindAddress, setup.port);
  } catch (const std::exception& e) {
    writeFailure(e);
    return 1;
  }
  if (setup.onListening) {
    setup.onListening(service.Port());
  }

  stopSignals.Wait();

  if (setup.onStopping) {
    setup.onStopping();
  }
  // Clients whose request is under way still get their reply, however the stop came: a host
  // behind a balancer is taken down without cutting a picture short.
  service.StopListening();
  const auto finishBy = std::chrono::steady_clock::now() + kFinishWait;
  while (service.RequestsUnderWay() > 0 && std::chrono::steady_clock::now() < finishBy) {
    if (stopSignals.WaitFor(std::chrono::milliseconds(10)) != 0) {
      break; // asked twice: no more waiting
    }
  }
  try {
    service.Stop();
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
