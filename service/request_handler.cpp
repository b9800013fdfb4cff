#include "service/request_handler.h"

#include "base/windows1250.h"
#include "service/errors.h"
#include "service/image_folder.h"
#include "service/stream.h"

#include <fcntl.h>
#include <new>
#include <optional>

namespace picserver {

TRequestHandler::TRequestHandler(TWindowRequests& reports, std::string imagesFolder)
    : reports_(reports), imagesFolder_(std::move(imagesFolder)) {}

std::string TRequestHandler::ImagesFolder() const {
  if (!imagesFolder_.empty()) {
    return imagesFolder_;
  }
  std::string dir = ApplicationDirectory();
  if (dir.back() != '/') {
    dir += '/';
  }
  return dir + std::string(kImagesFolderName);
}

std::string TRequestHandler::Vypis() const {
  return TImageFolder(ImagesFolder()).Listing();
}

void TRequestHandler::IdTCPServer1Execute(TIdPeerThread& AThread) {
  Execute(AThread.Connection());
}

void TRequestHandler::Execute(TIdTCPServerConnection& connection) {
  bool lineRead = false;
  try {
    std::string line = connection.ReadLine("\n", -1, -1);
    lineRead = true;
    answer(connection, line);
  } catch (...) {
    connection.DiscardWriteBuffer();
    std::string text;
    try {
      throw;
    } catch (const std::bad_alloc&) {
      text = kOutOfMemory;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    reports_.ShowFailureMessage(text);
    if (!lineRead) {
      connection.CloseConnection();
    }
  }
}

void TRequestHandler::answer(TIdTCPServerConnection& connection, const std::string& line) {
  std::string upper = line;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 0x20);
    }
  }
  const std::string_view command = std::string_view(upper).substr(0, 3);
  if (command == "LST") {
    connection.WriteLine(Vypis());
    connection.CloseConnection();
    return;
  }
  if (command != "PIC") {
    connection.WriteLine(kUnknownCommand);
    connection.CloseConnection();
    return;
  }
  // Bytes 5 to 104: the fourth byte is skipped, whatever it is.
  const std::string name = upper.size() > 4 ? upper.substr(4, kMaxNameLength) : std::string();
  const std::string folderPath = ImagesFolder();
  TImageFolder folder(folderPath);
  const std::optional<std::string> entry = folder.Find(name);
  if (!entry) {
    connection.WriteLine(kPictureMissing);
    connection.CloseConnection();
    return;
  }
  // Reports are UTF-8: the folder as the file system spells it, the name as the client asked.
  const std::string path = folderPath + "/" + windows1250::NameToUtf8(name);
  reports_.ShowLastRequest(path);
  {
    TFileStream file(AT_FDCWD, folder.EntryPath(*entry), path);
    if (file.Size() <= WholePictureLimit()) {
      connection.BeginWriteBuffer(-1);
      connection.SendStream(file, true, false, 0);
      connection.EndWriteBuffer();
    } else {
      // Held whole, every large picture sent at once would be held in memory at once: it goes
      // out as it is read instead, in pieces that the memory budget bounds.
      connection.SendStream(file, true, false, 0);
    }
  }
  connection.CloseConnection();
}

} // namespace picserver
