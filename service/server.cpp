#include "service/server.h"

#include "service/errors.h"

#include <cerrno>
#include <chrono>
#include <pthread.h>
#include <stdexcept>

namespace picserver {
namespace {

// Worker threads need little stack: buffers are at most 32 KiB and live one at a time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kWorkerStackSize = 2 * 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kWorkerStackSize = 2 * 1024 * 1024;
#else
constexpr std::size_t kWorkerStackSize = 256 * 1024;
#endif
#else
constexpr std::size_t kWorkerStackSize = 256 * 1024;
#endif

// How long a switch-off waits for parked threads to end: they have nothing to finish.
constexpr std::chrono::seconds kParkedEndWait{2};

} // namespace

struct TIdTCPServer::Listener {
  TIdSocketHandle& binding;
  std::atomic<bool> stop{false}; // set by the switch-off, read by the listener thread
  std::thread thread;
};

TIdPeerThread::TIdPeerThread(TIdTCPServer& server, Socket socket)
    : server_(server), connection_(std::move(socket), &server, &server.buffers_) {}

void TIdPeerThread::Run() noexcept {
  const TIdServerThreadEvent& execute = server_.onExecute_;
  while (connection_.IsConnected()) {
    try {
      if (!execute) {
        throw EIdNoExecuteSpecified();
      }
      execute(*this);
    } catch (const EIdSocketError& e) {
      if (e.LastError() == WSAECONNABORTED || e.LastError() == WSAECONNRESET) {
        connection_.CloseConnection();
      }
    } catch (const EIdClosedSocket&) {
    } catch (const EIdConnClosedGracefully&) {
    } catch (...) {
      break;
    }
  }
  // Its memory goes back to the server's pool while the server surely exists.
  connection_.DiscardWriteBuffer();
  // Leaving the list is the last access to the server; the connection closes with this object.
  server_.removeWorker(this);
  delete this;
}

TIdTCPServer::TIdTCPServer() : threads_(kWorkerStackSize, kThreadIdleTime) {}

TIdTCPServer::~TIdTCPServer() {
  // The workers use this object until they leave the list: wait for every one of them.
  while (active_) {
    try {
      Active(false);
    } catch (const EIdTerminateThreadTimeout&) {
    }
  }
}

void TIdTCPServer::Active(bool value) {
  if (value == active_) {
    return;
  }
  if (value) {
    switchOn();
  } else {
    switchOff();
  }
}

std::vector<TIdSocketHandle>& TIdTCPServer::EditBindings() {
  if (active_) {
    throw std::logic_error("the bindings of a switched-on server cannot change");
  }
  return bindings_;
}

std::size_t TIdTCPServer::WorkerCount() const {
  MutexLock lock(workersMutex_);
  return workers_.size();
}

void TIdTCPServer::switchOn() {
  if (bindings_.empty()) {
    bindings_.push_back(TIdSocketHandle{"", defaultPort_, Socket()});
  }
  MutexLock lock(listenersMutex_);
  listeners_.clear();
  try {
    for (auto& binding : bindings_) {
      binding.Handle = Socket::createTCP();
      if (!binding.Handle.valid()) {
        throw EIdInvalidSocket();
      }
      // Lets a switch-on follow one that served clients: their connections may still be in
      // TIME_WAIT.  A port that another socket listens on still fails to bind.
      binding.Handle.setReuseAddress();
      if (binding.Handle.bindIPv4(binding.IP, binding.Port) != 0) {
        const int wsa = WsaErrorFromErrno(errno);
        binding.Handle.close();
        if (wsa == WSAEADDRINUSE) {
          throw EIdCouldNotBindSocket();
        }
        throw EIdSocketError(wsa);
      }
      binding.Handle.localAddress(binding.IP, binding.Port);
      if (binding.Handle.listen(kListenQueue) != 0 ||
          binding.Handle.setReceiveTimeout(kAcceptSliceMs) != 0) {
        const int wsa = WsaErrorFromErrno(errno);
        binding.Handle.close();
        throw EIdSocketError(wsa);
      }
      // Brace initialisation: clang 14 has no aggregate initialisation from parentheses.
      auto listener = std::unique_ptr<Listener>(new Listener{binding, {}, {}});
      listener->thread = std::thread([this, l = listener.get()] { acceptLoop(*l); });
      listeners_.push_back(std::move(listener));
    }
  } catch (...) {
    stopListeners();
    throw;
  }
  active_ = true;
}

void TIdTCPServer::stopListeners() noexcept {
  for (auto& listener : listeners_) {
    listener->stop = true;
    // Wakes the listener's wait; the descriptor is closed only after the thread has ended.
    listener->binding.Handle.shutdownBoth();
    listener->thread.join();
    listener->binding.Handle.close();
  }
  listeners_.clear();
}

void TIdTCPServer::switchOff() {
  {
    MutexLock lock(listenersMutex_);
    stopListeners();
  }
  {
    MutexLock lock(workersMutex_);
    for (TIdPeerThread* worker : workers_) {
      worker->Connection().CutConnection();
    }
  }
  const int passes = terminateWaitTime_ / kTerminatePassMs;
  bool empty = WorkerCount() == 0 && passes == 0;
  for (int pass = 0; pass < passes && !empty; ++pass) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kTerminatePassMs));
    empty = WorkerCount() == 0;
  }
  if (!empty) {
    threads_.EndParked(std::chrono::milliseconds(0));
    throw EIdTerminateThreadTimeout();
  }
  threads_.EndParked(kParkedEndWait);
  buffers_.Clear();
  active_ = false;
}

void TIdTCPServer::acceptLoop(Listener& listener) noexcept {
  Socket& socket = listener.binding.Handle;
  while (!listener.stop.load()) {
    // The listener is the server's clock: collection memory unused for a while goes back here.
    buffers_.TrimIdle();
    // Waits one slice at the most (the socket's receive timeout): the flag is looked at again
    // after every slice, and at once after every connection.
    Socket accepted = socket.accept();
    const int err = errno;
    if (accepted.valid()) {
      startWorker(std::move(accepted));
      continue;
    }
    if (listener.stop.load()) {
      break;
    }
    switch (err) {
    case EAGAIN: // a slice passed with nothing to accept
      break;
    case EBADF:
    case ENOTSOCK:
    case EINVAL: // the listening socket has been shut down or closed
      return;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      // The connection waits in the backlog; try again a slice later instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptSliceMs));
      break;
    default: // the client gave up before it was accepted, or a signal: go on accepting
      break;
    }
  }
}

void TIdTCPServer::startWorker(Socket socket) noexcept {
  TIdPeerThread* worker = nullptr;
  try {
    worker = new TIdPeerThread(*this, std::move(socket));
  } catch (...) {
    return; // the socket closes with the failed construction
  }
  {
    // On the list before it starts, so that a switch-off finds every accepted connection.
    MutexLock lock(workersMutex_);
    try {
      workers_.insert(worker);
    } catch (...) {
      delete worker;
      return;
    }
  }
  auto job = [](void* arg) noexcept { static_cast<TIdPeerThread*>(arg)->Run(); };
  if (!threads_.Run(job, worker)) {
    // No thread for it: close the connection and go on accepting.
    removeWorker(worker);
    delete worker;
  }
}

void TIdTCPServer::removeWorker(TIdPeerThread* worker) noexcept {
  MutexLock lock(workersMutex_);
  workers_.erase(worker);
}

} // namespace picserver
