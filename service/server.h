// The TCP server: listens while switched on, gives every accepted connection a worker thread of
// its own and calls OnExecute on it for as long as the connection stays open.  Threads wait for
// connections at the listening socket themselves: the thread that accepts a connection serves it,
// and goes back to waiting afterwards (or parks, when enough others wait).  The thread that
// accepts while no other one waits first gets another thread waiting (a parked one, or a new one)
// and gives the connections that are already queued threads of their own, so that no connection
// ever waits for a thread.  An accept filter, when set, lets the accepting thread close the
// connections of addresses it refuses at once, before they cost a worker or a thread.
#pragma once

#include "base/mutex.h"
#include "base/socket.h"
#include "service/buffer_pool.h"
#include "service/connection.h"
#include "service/picture_budget.h"
#include "service/refused_connections.h"
#include "service/shared_pictures.h"
#include "service/thread_cache.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace picserver {

class TIdTCPServer;

// The worker of one accepted connection.  It owns the connection and runs OnExecute passes while
// the connection is open; the server's worker list owns it, and the thread that ran it retires
// it from the list, which closes the connection.  It runs on the thread of the server's thread
// cache that accepted the connection, which goes back to waiting for connections or parks after
// the worker has ended; a waiting or parked thread is no worker.
class TIdPeerThread {
public:
  // peerAddress: the client's IPv4 address, as accept gave it.
  TIdPeerThread(TIdTCPServer& server, Socket socket, std::uint32_t peerAddress);
  TIdPeerThread(const TIdPeerThread&) = delete;
  TIdPeerThread& operator=(const TIdPeerThread&) = delete;

  TIdTCPServerConnection& Connection() noexcept { return connection_; }

private:
  friend class TIdTCPServer;
  void Run() noexcept;

  TIdTCPServer& server_;
  TIdTCPServerConnection connection_;
};

using TIdServerThreadEvent = std::function<void(TIdPeerThread&)>;

// Whether a connection from an IPv4 address (host byte order) is served.  Called on the thread
// that accepted the connection, on many at once; must return at once and not throw.
using TAcceptFilter = std::function<bool(std::uint32_t peerAddress)>;
// Hears of the connections that the accept filter refused.
using TRefusedEvent = std::function<void(const TRefusedConnections::Summary&)>;

// One address and port to listen on, and the listening socket while there is one.
struct TIdSocketHandle {
  std::string IP;         // empty: every IPv4 interface; read back after the bind
  std::uint16_t Port = 0; // 0: any free port; read back after the bind
  Socket Handle;
};

// Thread rule: Active, the setters and the destructor run on one controlling thread (the UI
// thread in the window); OnExecute runs on worker threads, many at once.
class TIdTCPServer {
public:
  static constexpr int kListenQueue = 15;
  // The system's largest backlog: listen() caps a larger one at net.core.somaxconn.
  static constexpr int kLargestListenQueue = std::numeric_limits<int>::max();
  // Threads that may wait for connections on one listening socket at once; a thread that finds
  // this many waiting when it is done with its connection parks instead.
  static constexpr int kWaitingThreads = 8;
  // A thread waiting for connections looks up this often: to give memory unused for a while back,
  // and to leave the waiting to the others when more than one waits.
  static constexpr int kAcceptSliceMs = 1000;
  static constexpr int kTerminatePassMs = 250;               // one pass of the switch-off's wait
  static constexpr std::chrono::seconds kThreadIdleTime{15}; // a parked thread ends after this

  // startThread: how the server's threads are started (tests give one that can fail).
  explicit TIdTCPServer(TWorkerThreadCache::ThreadStart startThread = &pthread_create);
  // Switches off first when switched on; waits for every worker, however long that takes.
  ~TIdTCPServer();
  TIdTCPServer(const TIdTCPServer&) = delete;
  TIdTCPServer& operator=(const TIdTCPServer&) = delete;

  bool Active() const noexcept { return active_; }
  // true: bind, listen, start the listeners.  false: stop the listeners, cut every connection,
  // wait for the workers.  Throws the failure of either and leaves Active as it was.
  void Active(bool value);

  std::uint16_t DefaultPort() const noexcept { return defaultPort_; }
  void DefaultPort(std::uint16_t port) noexcept { defaultPort_ = port; }
  // Empty until the first switch-on adds the wildcard binding on DefaultPort.  The listeners refer
  // to these entries while switched on, so they change only while switched off: Bindings() is the
  // view that can always be read (the bound address and port once switched on), EditBindings()
  // the one that changes them, and it throws std::logic_error while switched on.  A reference
  // taken from EditBindings() must not be used after the next switch-on.
  const std::vector<TIdSocketHandle>& Bindings() const noexcept { return bindings_; }
  std::vector<TIdSocketHandle>& EditBindings();
  // The backlog of connections waiting to be accepted; takes effect at the next switch-on.
  int ListenQueue() const noexcept { return listenQueue_; }
  void ListenQueue(int backlog) noexcept { listenQueue_ = backlog; }
  int TerminateWaitTime() const noexcept { return terminateWaitTime_; }
  void TerminateWaitTime(int ms) noexcept { terminateWaitTime_ = ms; }
  // Stops taking connections while the connections being served go on; the switch-off that
  // follows cuts whatever is left of them.  Thread rule as for Active.
  void StopListening();
  // Set while switched off.
  const TIdServerThreadEvent& OnExecute() const noexcept { return onExecute_; }
  void OnExecute(TIdServerThreadEvent handler) { onExecute_ = std::move(handler); }
  // Empty (the default): every connection is served.  Otherwise a connection whose address the
  // filter refuses is reset by the thread that accepted it, at once: nothing is read from it or
  // sent to it, and it gets no worker and no thread; the thread waits on for the next one.
  // Changes only while switched off (throws std::logic_error while switched on).
  void AcceptFilter(TAcceptFilter filter);
  // Set while switched off.  Hears of the refused connections: at the first one, then at most
  // once per TRefusedConnections::kReportInterval (on a thread that waits for connections, which
  // looks at least once a second), and of those not yet reported at the switch-off.  Must return
  // at once.
  void OnRefused(TRefusedEvent handler) { onRefused_ = std::move(handler); }

  // Thread safe.  Workers running now.
  std::size_t WorkerCount() const;
  // Thread safe.  Threads waiting at the listening sockets for connections (no workers).
  std::size_t WaitingThreadCount() const;
  // Thread safe.  The threads of the server in all (waiting, parked or serving), and how long a
  // parked one waits for later work before it ends.
  std::size_t ThreadCount() const { return threads_.ThreadCount(); }
  std::chrono::milliseconds ThreadIdleTime() const { return threads_.IdleTime(); }
  void ThreadIdleTime(std::chrono::milliseconds idle) { threads_.IdleTime(idle); }
  // The memory for picture bytes in all, of which an eighth is memory kept for reuse and the
  // rest the budget of the bytes held for sending (TPictureBudget); the longest wait for room.
  // Thread safe; new bounds hold for what is taken from then on.
  static constexpr std::size_t kReusedPart = 8;
  void PictureMemory(std::size_t bytes);
  std::size_t PictureMemory() const noexcept { return pictureMemory_.load(); }
  void PictureMemoryWait(std::chrono::milliseconds wait) { budget_.Wait(wait); }
  // Thread safe.  The budget of the picture bytes held for sending.
  TPictureBudget& PictureBudget() noexcept { return budget_; }
  // Thread safe.  The pictures being sent, each held once however many connections send it.
  TSharedPictures& Pictures() noexcept { return pictures_; }

private:
  friend class TIdPeerThread;
  struct Listener;

  void switchOn();
  void switchOff();
  void stopListeners() noexcept REQUIRES(listenersMutex_);
  // Gets one more thread waiting for connections on the listener; false when none can be made.
  bool startWaiting(const std::shared_ptr<Listener>& listener) noexcept;
  void acceptAndServe(std::shared_ptr<Listener> listener) noexcept;
  // Resets the accepted connection and counts it when the accept filter refuses its address;
  // false, with the connection untouched, when it is to be served.
  bool refused(Socket& accepted, std::uint32_t peerAddress) noexcept;
  // Tells OnRefused of the refused connections due to be reported (all of them: `rest`).
  void reportRefused(bool rest) noexcept;
  // Lists a worker for the accepted connection, so that a switch-off finds it; the list owns it.
  // Null, with the connection closed, when there is no memory for it.
  TIdPeerThread* addWorker(Socket socket, std::uint32_t peerAddress) noexcept;
  void startWorker(TIdPeerThread* worker) noexcept;
  // Takes the worker off the list and frees it, closing its connection.
  void retire(TIdPeerThread* worker) noexcept;

  // Declared first, so that they go last: the cache waits for its threads to end.
  TPictureBudget budget_;
  std::atomic<std::size_t> pictureMemory_{0};
  TBufferPool buffers_;
  TSharedPictures pictures_; // their bytes come from buffers_, their room from budget_
  TWorkerThreadCache threads_;

  bool active_ = false;
  std::uint16_t defaultPort_ = 0;
  int terminateWaitTime_ = 5000;
  int listenQueue_ = kListenQueue;
  TIdServerThreadEvent onExecute_;
  TAcceptFilter acceptFilter_;
  TRefusedEvent onRefused_;
  TRefusedConnections refusedConnections_;
  std::vector<TIdSocketHandle> bindings_;

  mutable Mutex listenersMutex_; // guards listeners_
  // A listener lives on with the threads that still refer to it after the switch-off.
  std::vector<std::shared_ptr<Listener>> listeners_ GUARDED_BY(listenersMutex_);

  mutable Mutex workersMutex_; // guards workers_
  std::unordered_map<TIdPeerThread*, std::unique_ptr<TIdPeerThread>>
      workers_ GUARDED_BY(workersMutex_);
};

} // namespace picserver
