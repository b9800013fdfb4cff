// Switches that let tests make a resource run out where the system offers no way to make it run
// out for this process alone.  Nothing in the service sets them.
#pragma once

namespace picserver::seams {

// While set, every attempt to start a worker thread fails as when the system has no thread to
// give (pthread_create's EAGAIN, which a process running as root never meets through
// RLIMIT_NPROC).  Thread safe.
void FailWorkerThreadStarts(bool fail) noexcept;
bool WorkerThreadStartsFail() noexcept;

} // namespace picserver::seams
