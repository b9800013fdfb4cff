// The request handler of the picture service (the protocol is in protocol.h).  A failure is
// reported to the window, never the client.
#pragma once

#include "base/protocol.h"
#include "service/connection.h"
#include "service/server.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace picserver {

// What the handler reports to the window.  Thread safe: called from any worker at any time; must
// return at once.
class TWindowRequests {
public:
  virtual ~TWindowRequests() = default;
  // The path of a picture about to be sent, in UTF-8: the folder as the file system gives it,
  // the requested name decoded from its wire form.
  virtual void ShowLastRequest(const std::string& path) = 0;
  // The text of a failure met while a client was served; a path in it is the same UTF-8 path.
  virtual void ShowFailureMessage(const std::string& text) = 0;
};

class TRequestHandler {
public:
  // Pictures up to this size are read whole before their first byte is sent, and go out whole or
  // not at all; larger ones are sent piece by piece as they are read, and a failure or a change
  // of the file after their first byte ends the connection with a reset.
  static constexpr std::int64_t kWholePictureLimit = std::int64_t{1} << 20;

  // imagesFolder empty: the "Images" folder in the application directory, found anew for every
  // request.
  explicit TRequestHandler(TWindowRequests& reports, std::string imagesFolder = {});

  // Thread safe.  Handles one request on the worker's connection; lets no failure escape.
  void IdTCPServer1Execute(TIdPeerThread& AThread);
  void Execute(TIdTCPServerConnection& connection);
  // Thread safe.  The listing text of the pictures folder, built anew.
  std::string Vypis() const;
  std::string ImagesFolder() const;
  // Thread safe.  The largest picture read whole before it is sent (kWholePictureLimit).
  void WholePictureLimit(std::int64_t bytes) noexcept { wholePictureLimit_ = bytes; }
  std::int64_t WholePictureLimit() const noexcept { return wholePictureLimit_.load(); }

private:
  void answer(TIdTCPServerConnection& connection, const std::string& line);

  TWindowRequests& reports_;
  std::string imagesFolder_;
  std::atomic<std::int64_t> wholePictureLimit_{kWholePictureLimit};
};

} // namespace picserver
