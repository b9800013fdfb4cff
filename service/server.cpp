#include "service/server.h"

#include "service/errors.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <pthread.h>
#include <stdexcept>
#include <system_error>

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

// The listening on one binding.  One thread of the cache at a time holds it; it passes from
// thread to thread until the switch-off stops it.
struct TIdTCPServer::Listener {
  TIdTCPServer& server;
  TIdSocketHandle& binding;
  std::atomic<bool> stop{false}; // set by the switch-off, read by the listening threads
  Mutex mutex;                   // guards leading
  std::condition_variable left;  // notified when leading turns false
  // A thread listens, or has been given the listening.
  bool leading GUARDED_BY(mutex) = false;
};

TIdPeerThread::TIdPeerThread(TIdTCPServer& server, Socket socket)
    : server_(server),
      connection_(std::move(socket), &server, &server.buffers_, &server.pictures_) {}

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
      if (binding.Handle.listen(listenQueue_) != 0 ||
          binding.Handle.setReceiveTimeout(kAcceptSliceMs) != 0) {
        const int wsa = WsaErrorFromErrno(errno);
        binding.Handle.close();
        throw EIdSocketError(wsa);
      }
      // Brace initialisation: clang 14 has no aggregate initialisation from parentheses.
      auto listener = std::unique_ptr<Listener>(new Listener{*this, binding, {}, {}, {}, true});
      if (!startLeader(*listener)) {
        binding.Handle.close();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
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
    // Wakes the listening thread's wait; the descriptor is closed only after the listening has
    // ended.  A thread that has been given the listening finds the stop before it accepts.
    listener->binding.Handle.shutdownBoth();
    {
      MutexLock lock(listener->mutex);
      while (listener->leading) {
        lock.Wait(listener->left);
      }
    }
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

// Gives the listening to a parked thread, or to a new one.  False when no thread can be made.
bool TIdTCPServer::startLeader(Listener& listener) noexcept {
  auto job = [](void* arg) noexcept {
    auto& l = *static_cast<Listener*>(arg);
    l.server.lead(l);
  };
  return threads_.Run(job, &listener);
}

// Runs on a thread of the cache that has been given the listening: accepts until a connection
// comes, passes the listening on and serves that connection itself, or until the listening stops.
void TIdTCPServer::lead(Listener& listener) noexcept {
  Socket& socket = listener.binding.Handle;
  while (!listener.stop.load()) {
    // The listening thread is the server's clock: collection memory unused for a while goes
    // back here.
    buffers_.TrimIdle();
    // Waits one slice at the most (the socket's receive timeout): the flag is looked at again
    // after every slice, and at once after every connection.
    Socket accepted = socket.accept();
    const int err = errno;
    if (accepted.valid()) {
      TIdPeerThread* worker = addWorker(std::move(accepted));
      // Connections that are already waiting go to threads of their own at once, instead of
      // each waiting for one more thread to wake up and take over the listening; the last one
      // is served here.
      while (socket.waitReadable(0) == 1) {
        Socket next = socket.accept();
        if (!next.valid()) {
          break;
        }
        TIdPeerThread* waiting = addWorker(std::move(next));
        if (waiting == nullptr) {
          continue;
        }
        if (worker != nullptr) {
          startWorker(worker);
        }
        worker = waiting;
      }
      if (worker == nullptr) {
        continue;
      }
      if (!startLeader(listener)) {
        // No thread to go on listening: close the connection and go on listening here.
        removeWorker(worker);
        delete worker;
        continue;
      }
      // The listening is in other hands: nothing of the listener is touched from here on.
      worker->Run();
      return;
    }
    if (listener.stop.load() || err == EBADF || err == ENOTSOCK || err == EINVAL) {
      break; // the listening socket has been shut down or closed
    }
    switch (err) {
    case EAGAIN: // a slice passed with nothing to accept
      break;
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
  // Notified under the lock: the switch-off may free the listener as soon as it is released.
  MutexLock lock(listener.mutex);
  listener.leading = false;
  listener.left.notify_all();
}

// Runs the worker on a parked thread, or on a new one; closes its connection when no thread can
// be made.
void TIdTCPServer::startWorker(TIdPeerThread* worker) noexcept {
  auto job = [](void* arg) noexcept { static_cast<TIdPeerThread*>(arg)->Run(); };
  if (!threads_.Run(job, worker)) {
    removeWorker(worker);
    delete worker;
  }
}

// Puts a worker for the accepted connection on the list, so that a switch-off finds it.  Null,
// with the connection closed, when there is no memory for it.
TIdPeerThread* TIdTCPServer::addWorker(Socket socket) noexcept {
  TIdPeerThread* worker = nullptr;
  try {
    worker = new TIdPeerThread(*this, std::move(socket));
  } catch (...) {
    return nullptr; // the socket closes with the failed construction
  }
  MutexLock lock(workersMutex_);
  try {
    workers_.insert(worker);
  } catch (...) {
    delete worker;
    return nullptr;
  }
  return worker;
}

void TIdTCPServer::removeWorker(TIdPeerThread* worker) noexcept {
  MutexLock lock(workersMutex_);
  workers_.erase(worker);
}

} // namespace picserver
