// The picture service as the programs use it: one folder published on one address and port, and
// a reporter that hears of every picture sent and every failure.  It owns the server and the
// request handler and wires them together; the programs need nothing else of the service.
#pragma once

#include "service/request_handler.h"
#include "service/server.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace picserver {

// Hears what the service does.  Called from the service's threads, many at once; must return at
// once.  Texts are UTF-8 (see TWindowRequests).
class Reporter {
public:
  virtual ~Reporter() = default;
  // The path of a picture about to be sent.
  virtual void PictureSent(const std::string& path) = 0;
  // The text of a failure met while a client was served (the client gets no reply).
  virtual void Failure(const std::string& text) = 0;
  // Connections closed unanswered because PictureService::AllowOnly refused their address: how
  // many since the last such report, and the IPv4 address (host byte order) of the latest.  At
  // the first, then at most once a minute, and for the rest at the stop.  Only a service with
  // AllowOnly set reports it; by default it is not heard.
  virtual void ConnectionsRefused(std::size_t count, std::uint32_t lastPeer) {
    static_cast<void>(count);
    static_cast<void>(lastPeer);
  }
};

// Thread rule: Start, Stop and the destructor run on one controlling thread.
class PictureService {
public:
  static constexpr int kDefaultListenQueue = TIdTCPServer::kListenQueue;

  // imagesFolder empty: the "Images" folder beside the executable.  startThread: how the
  // service's threads are started (tests give one that can fail).
  explicit PictureService(Reporter& reporter, std::string imagesFolder = {},
                          TWorkerThreadCache::ThreadStart startThread = &pthread_create);
  // Stops first when running, and waits for every client's worker however long that takes.
  ~PictureService();
  PictureService(const PictureService&) = delete;
  PictureService& operator=(const PictureService&) = delete;

  // The backlog of connections not yet accepted, from the next Start on.
  void ListenQueue(int backlog) noexcept { server_.ListenQueue(backlog); }
  // The memory for picture bytes: pictures held whole and pieces being sent, and memory kept for
  // reuse (see TIdTCPServer::PictureMemory); one client address holds at most a quarter of the
  // bytes held.  Default TPictureBudget::kDefaultBytes.
  void PictureMemory(std::size_t bytes) { server_.PictureMemory(bytes); }
  // From the next Start on, serves only the connections from the IPv4 addresses (host byte order)
  // that `allowed` takes; any other is reset at once, unanswered, without a worker or a thread of
  // its own, and counted in the reporter's ConnectionsRefused.  Empty (the default): every
  // address.  Called on the service's threads, many at once; must return at once.  Throws
  // std::logic_error while running.
  void AllowOnly(TAcceptFilter allowed) { server_.AcceptFilter(std::move(allowed)); }
  // Listens on one IPv4 address (empty: every interface) and port (0: any free port).  Throws
  // the failure (its what() is the text to show) and is then not running.
  void Start(const std::string& address, std::uint16_t port);
  // Stops listening, cuts every connection and waits up to 5 s for their workers.  Throws when
  // a worker outlives the wait; the service counts as running then, and may be stopped again.
  void Stop();
  // Stops taking connections; the requests under way go on until they are answered or Stop cuts
  // them.
  void StopListening() { server_.StopListening(); }
  // Thread safe.  The connections being served now.
  std::size_t RequestsUnderWay() const { return server_.WorkerCount(); }
  // The port listened on, while running.
  std::uint16_t Port() const;

  // The parts inside, for tests that look at them.
  TIdTCPServer& Server() noexcept { return server_; }
  TRequestHandler& Handler() noexcept { return handler_; }

private:
  // The handler's reports, passed on to the reporter.
  class Reports final : public TWindowRequests {
  public:
    explicit Reports(Reporter& reporter) : reporter_(reporter) {}
    void ShowLastRequest(const std::string& path) override { reporter_.PictureSent(path); }
    void ShowFailureMessage(const std::string& text) override { reporter_.Failure(text); }

  private:
    Reporter& reporter_;
  };

  Reports reports_;
  TRequestHandler handler_;
  TIdTCPServer server_; // declared last: it goes first, while the handler still exists
};

} // namespace picserver
