// The request/answer protocol of the picture service.
//
//   "LST"        -> the ".jpg" names of the pictures folder joined by ",", then CR LF
//   "PIC <name>" -> the picture's bytes, nothing in front or behind
//   missing name -> "Sobor neexistuje!!" CR LF
//   anything else-> "neznámý příkaz!!" CR LF (Windows-1250)
// after which the connection is closed.  A failure is reported to the window, never the client.
#pragma once

#include "service/connection.h"
#include "service/server.h"

#include <string>
#include <string_view>

namespace picserver {

// Reply texts, byte for byte.
inline constexpr std::string_view kPictureMissing = "Sobor neexistuje!!";
inline constexpr std::string_view kUnknownCommand = "nezn\xE1m\xFD p\xF8\xED"
                                                    "kaz!!";
inline constexpr std::string_view kImagesFolderName = "Images";
inline constexpr std::size_t kMaxNameLength = 100;

// What the handler reports to the window.  Thread safe: called from any worker at any time; must
// return at once.
class TWindowRequests {
public:
  virtual ~TWindowRequests() = default;
  // The path of a picture about to be sent.
  virtual void ShowLastRequest(const std::string& path) = 0;
  // The text of a failure met while a client was served.
  virtual void ShowFailureMessage(const std::string& text) = 0;
};

class TRequestHandler {
public:
  // imagesFolder empty: the "Images" folder in the application directory, found anew for every
  // request.
  explicit TRequestHandler(TWindowRequests& reports, std::string imagesFolder = {});

  // Thread safe.  Handles one request on the worker's connection; lets no failure escape.
  void IdTCPServer1Execute(TIdPeerThread& AThread);
  void Execute(TIdTCPServerConnection& connection);
  // Thread safe.  The listing text of the pictures folder, built anew.
  std::string Vypis() const;
  std::string ImagesFolder() const;

private:
  void answer(TIdTCPServerConnection& connection, const std::string& line);

  TWindowRequests& reports_;
  std::string imagesFolder_;
};

} // namespace picserver
