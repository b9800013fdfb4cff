/*
 * Holds one process-wide switch, atomic so that a test can flip it while other threads read it.
 */
#include "service/test_seams.h"

#include <atomic>

namespace picserver::seams {
namespace {

std::atomic<bool> failWorkerThreadStarts{false};

} // namespace

void FailWorkerThreadStarts(bool fail) noexcept {
  failWorkerThreadStarts.store(fail);
}

bool WorkerThreadStartsFail() noexcept {
  return failWorkerThreadStarts.load();
}

} // namespace picserver::seams
