#include "service/server.h"

#include "base/sanitizers.h"
#include "service/errors.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <new>
#include <pthread.h>
#include <stdexcept>
#include <system_error>

namespace picserver {
namespace {

// Worker threads need little stack: buffers are at most 32 KiB and live one at a time.
constexpr std::size_t kWorkerStackSize = kUnderSanitizer ? 2 * 1024 * 1024 : 256 * 1024;

// How long a switch-off waits for parked threads to end: they have nothing to finish.
constexpr std::chrono::seconds kParkedEndWait{2};

// How long a thread waits before it accepts again when the descriptors or memory for a
// connection have run out.
constexpr int kRetryAcceptMs = 100;

// The refused connections that the thread giving queued connections threads of their own closes
// at most before it gets the next thread waiting: a flood from refused addresses keeps the queue
// full, and the connection that thread serves would wait for the flood's end.
constexpr int kRefusedWhileHandingOut = 64;

} // namespace

// The listening on one binding.  Threads of the cache wait at its socket for connections; the
// switch-off stops it and waits until no thread may use the socket any more.
struct TIdTCPServer::Listener {
  TIdTCPServer& server;
  TIdSocketHandle& binding;
  std::atomic<bool> stop{false}; // set by the switch-off, read by the waiting threads
  std::atomic<int> waiting{0};   // threads in accept, or about to be
  Mutex mutex;                   // guards holders
  std::condition_variable left;  // notified when holders falls to 0
  // Threads that may use the listening socket: the waiting ones, the ones given the waiting and
  // not yet at it, and the ones handing out connections.  A thread serving a connection is none.
  int holders GUARDED_BY(mutex) = 0;

  // A thread done with its connection takes up the waiting again; false once stopped.
  bool rejoin() {
    MutexLock lock(mutex);
    if (stop.load()) {
      return false;
    }
    ++holders;
    return true;
  }
  // The thread uses the socket no more.
  void leave() {
    // Notified under the lock: the switch-off may close the socket as soon as it is released.
    MutexLock lock(mutex);
    if (--holders == 0) {
      left.notify_all();
    }
  }
};

TIdPeerThread::TIdPeerThread(TIdTCPServer& server, Socket socket, std::uint32_t peerAddress)
    : server_(server), connection_(std::move(socket), &server, &server.buffers_, &server.pictures_,
                                   &server.budget_) {
  connection_.PeerAddress(peerAddress);
}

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
  // Its memory goes back to the server's pool while the server surely exists: after the worker
  // has left the server's list, only its connection's descriptor is left to close.
  connection_.DiscardWriteBuffer();
}

TIdTCPServer::TIdTCPServer(TWorkerThreadCache::ThreadStart startThread)
    : pictures_(TSharedPictures::kTrustedAge, &budget_),
      threads_(kWorkerStackSize, kThreadIdleTime, startThread) {
  PictureMemory(TPictureBudget::kDefaultBytes);
}

void TIdTCPServer::PictureMemory(std::size_t bytes) {
  pictureMemory_ = bytes;
  const std::size_t reused = bytes / kReusedPart;
  budget_.Limit(bytes - reused);
  buffers_.MaxPooledBytes(std::min(reused, TBufferPool::kMaxPooledBytes));
}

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

void TIdTCPServer::AcceptFilter(TAcceptFilter filter) {
  if (active_) {
    throw std::logic_error("the accept filter of a switched-on server cannot change");
  }
  acceptFilter_ = std::move(filter);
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
      auto listener = std::shared_ptr<Listener>(new Listener{*this, binding, {}, {}, {}, {}, 0});
      if (!startWaiting(listener)) {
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
    // Wakes every thread waiting in accept; the descriptor is closed only after the last of them
    // has let go of it.  A thread on its way to accept finds the stop, or a socket that accepts
    // no more.
    listener->binding.Handle.shutdownBoth();
    {
      MutexLock lock(listener->mutex);
      while (listener->holders > 0) {
        lock.Wait(listener->left);
      }
    }
    listener->binding.Handle.close();
  }
  listeners_.clear();
}

void TIdTCPServer::StopListening() {
  MutexLock lock(listenersMutex_);
  stopListeners();
}

void TIdTCPServer::switchOff() {
  {
    MutexLock lock(listenersMutex_);
    stopListeners();
  }
  // No connection is refused any more: the ones not yet reported are.
  reportRefused(true);
  {
    MutexLock lock(workersMutex_);
    for (const auto& [key, worker] : workers_) {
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

std::size_t TIdTCPServer::WaitingThreadCount() const {
  MutexLock lock(listenersMutex_);
  std::size_t n = 0;
  for (const auto& listener : listeners_) {
    n += static_cast<std::size_t>(std::max(0, listener->waiting.load()));
  }
  return n;
}

// Sends a parked thread, or a new one, to wait for connections on the listener.
bool TIdTCPServer::startWaiting(const std::shared_ptr<Listener>& listener) noexcept {
  if (!listener->rejoin()) {
    return true; // stopped: no thread needs to wait any more
  }
  // The thread's share of the listener travels through the job's argument.
  using Share = std::shared_ptr<Listener>;
  auto job = [](void* arg) noexcept {
    const std::unique_ptr<Share> share(static_cast<Share*>(arg));
    TIdTCPServer& server = (*share)->server;
    server.acceptAndServe(std::move(*share));
  };
  std::unique_ptr<Share> share(new (std::nothrow) Share(listener));
  if (share != nullptr && threads_.Run(job, share.get())) {
    share.release(); // the job owns it now
    return true;
  }
  listener->leave();
  return false;
}

// Runs on a thread of the cache that counts among the listener's holders: waits for a
// connection, serves it, and waits again, until the listening stops or enough other threads wait.
void TIdTCPServer::acceptAndServe(std::shared_ptr<Listener> ref) noexcept {
  Listener& listener = *ref;
  Socket& socket = listener.binding.Handle;
  while (!listener.stop.load()) {
    // The waiting threads are the server's clock: collection memory unused for a while goes back
    // here.
    buffers_.TrimIdle();
    reportRefused(false);
    // Waits one slice at the most (the socket's receive timeout), unless a connection comes or
    // the switch-off shuts the socket down.
    listener.waiting.fetch_add(1);
    std::uint32_t peer = 0;
    Socket accepted = socket.accept(&peer);
    const int err = errno;
    // Exactly one of the threads that stop waiting at the same time finds itself the last one.
    const bool othersWait = listener.waiting.fetch_sub(1) > 1;
    if (!accepted.valid()) {
      if (listener.stop.load() || err == EBADF || err == ENOTSOCK || err == EINVAL) {
        break; // the listening socket has been shut down or closed
      }
      if (err == EAGAIN && othersWait) {
        break; // a slice with nothing to accept, and others wait: this thread parks
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // The connection waits in the backlog; try again a while later instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryAcceptMs));
      }
      // Otherwise the client gave up before it was accepted, or a signal came: wait on.
      continue;
    }
    if (refused(accepted, peer)) {
      continue; // this thread waits on in its place: none other is needed
    }
    TIdPeerThread* worker = addWorker(std::move(accepted), peer);
    if (!othersWait) {
      // No other thread waits: connections already queued go to threads of their own at once,
      // instead of each waiting for one more thread to come and accept it; the last one is
      // served here.
      int refusedHere = 0;
      while (socket.waitReadable(0) == 1) {
        std::uint32_t nextPeer = 0;
        Socket next = socket.accept(&nextPeer);
        if (!next.valid()) {
          break;
        }
        if (refused(next, nextPeer)) {
          if (++refusedHere == kRefusedWhileHandingOut) {
            break; // the thread made waiting next takes the queue over
          }
          continue;
        }
        TIdPeerThread* queued = addWorker(std::move(next), nextPeer);
        if (queued == nullptr) {
          continue;
        }
        if (worker != nullptr) {
          startWorker(worker);
        }
        worker = queued;
      }
      if (!startWaiting(ref)) {
        // No thread to go on waiting: close the connection and wait here.
        if (worker != nullptr) {
          retire(worker);
        }
        continue;
      }
    }
    if (worker == nullptr) {
      continue;
    }
    // Nothing of the listening socket is touched while the connection is served: the switch-off
    // may close it meanwhile.
    listener.leave();
    worker->Run();
    retire(worker);
    // The server may be gone once the worker has left its list, unless the listening goes on.
    if (!listener.rejoin()) {
      return;
    }
    if (listener.waiting.load() >= kWaitingThreads) {
      break; // enough threads wait: this one parks
    }
  }
  listener.leave();
}

bool TIdTCPServer::refused(Socket& accepted, std::uint32_t peerAddress) noexcept {
  if (!acceptFilter_ || acceptFilter_(peerAddress)) {
    return false;
  }
  // A reset leaves nothing of the connection behind on this side, not even TIME_WAIT.
  accepted.abortConnection();
  accepted.close();
  refusedConnections_.Count(peerAddress);
  reportRefused(false);
  return true;
}

void TIdTCPServer::reportRefused(bool rest) noexcept {
  if (!refusedConnections_.Pending()) {
    return;
  }
  const auto due = rest ? refusedConnections_.Rest()
                        : refusedConnections_.Due(TRefusedConnections::Clock::now());
  if (!due || !onRefused_) {
    return;
  }
  try {
    onRefused_(*due);
  } catch (...) {
    // The report is lost (no memory for its text); the service goes on.
  }
}

// Runs the worker on a parked thread, or on a new one; closes its connection when no thread can
// be made.
void TIdTCPServer::startWorker(TIdPeerThread* worker) noexcept {
  auto job = [](void* arg) noexcept {
    auto* w = static_cast<TIdPeerThread*>(arg);
    w->Run();
    w->server_.retire(w);
  };
  if (!threads_.Run(job, worker)) {
    retire(worker);
  }
}

TIdPeerThread* TIdTCPServer::addWorker(Socket socket, std::uint32_t peerAddress) noexcept {
  try {
    auto worker = std::make_unique<TIdPeerThread>(*this, std::move(socket), peerAddress);
    TIdPeerThread* handle = worker.get();
    MutexLock lock(workersMutex_);
    workers_.emplace(handle, std::move(worker));
    return handle;
  } catch (...) {
    return nullptr; // the connection closes with the worker that could not be listed
  }
}

void TIdTCPServer::retire(TIdPeerThread* worker) noexcept {
  std::unique_ptr<TIdPeerThread> owned;
  {
    MutexLock lock(workersMutex_);
    const auto it = workers_.find(worker);
    if (it != workers_.end()) {
      owned = std::move(it->second);
      workers_.erase(it);
    }
  }
  // The connection closes here, once no switch-off can cut it any more.
}

} // namespace picserver
