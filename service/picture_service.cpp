/*
 * Connects the server's callbacks to the request handler and the reporter, then maps starting and
 * stopping onto switching the server on and off.
 */
#include "service/picture_service.h"

#include <vector>

namespace picserver {

PictureService::PictureService(Reporter& reporter, std::string imagesFolder,
                               TWorkerThreadCache::ThreadStart startThread)
    : reports_(reporter), handler_(reports_, std::move(imagesFolder)), server_(startThread) {
  server_.OnExecute([this](TIdPeerThread& thread) { handler_.IdTCPServer1Execute(thread); });
  // The callback keeps a reference, so the reporter must outlive the server.
  server_.OnRefused([&reporter](const TRefusedConnections::Summary& refused) {
    reporter.ConnectionsRefused(refused.count, refused.lastPeer);
  });
}

PictureService::~PictureService() = default;

void PictureService::Start(const std::string& address, std::uint16_t port) {
  // Starting again while running changes nothing, even with another address or port.
  if (server_.Active()) {
    return;
  }
  std::vector<TIdSocketHandle>& bindings = server_.EditBindings();
  // Drops the binding of an earlier run, which would otherwise be listened on too.
  bindings.clear();
  bindings.push_back(TIdSocketHandle{address, port, Socket()});
  server_.Active(true);
}

void PictureService::Stop() {
  server_.Active(false);
}

std::uint16_t PictureService::Port() const {
  const auto& bindings = server_.Bindings();
  return bindings.empty() ? 0 : bindings.front().Port;
}

} // namespace picserver
