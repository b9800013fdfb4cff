// The start-up and end shared by the programs without a window: serve one folder on one port until
// SIGINT or SIGTERM.
#pragma once

#include "service/picture_service.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace picserver {

// The exit code of a program whose switch-off timed out: some worker did not end within the wait
// (its connection could not be cut, e.g. it was blocked writing a report), so the program ended
// without waiting for it.
inline constexpr int kExitSwitchOffTimedOut = 3;

// How long a stop signal lets the requests under way finish before the switch-off cuts them.
inline constexpr std::chrono::seconds kFinishWait{5};

struct TServiceSetup {
  std::string imagesFolder; // empty: the "Images" folder beside the executable
  std::string bindAddress;  // one IPv4 address; empty: every IPv4 interface
  std::uint16_t port = 0;
  int listenQueue = PictureService::kDefaultListenQueue;     // connections not yet accepted
  std::size_t pictureMemory = TPictureBudget::kDefaultBytes; // see PictureService::PictureMemory
  // The client addresses served (see PictureService::AllowOnly); empty: every address.
  TAcceptFilter allowed;
  // Called on the calling thread once the port accepts connections, with that port; may be empty.
  std::function<void(std::uint16_t port)> onListening;
  // Called on the calling thread when a stop signal has come, before the switch-off; may be empty.
  std::function<void()> onStopping;
};

// Raises the descriptor limit as far as the system allows, blocks the stop signals, starts a
// PictureService over setup.imagesFolder that reports to reporter, waits for SIGINT or SIGTERM
// and stops it: it takes no more connections at once, gives the requests under way up to
// kFinishWait to be answered (a second signal ends that wait), then switches off, cutting what
// is left.  Call it from main() before any thread
// starts.  A failure of the switch-on or the switch-off goes to standard error as its text and
// LF.  Returns 0 after a normal end and 1 when the switch-on failed.  When a worker has not ended
// within the switch-off's wait, the process ends at once with kExitSwitchOffTimedOut after the
// text is out.
int RunService(const TServiceSetup& setup, Reporter& reporter);

} // namespace picserver
