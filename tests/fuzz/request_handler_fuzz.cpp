// Fuzzes the request handler: the input, followed by LF, is the request a client sends; the reply
// that Execute gives on the real connection must be the one a plain model of the protocol gives
// over a fixed pictures folder: the list line, a picture's bytes, "Sobor neexistuje!!" or the
// unknown command line.  Files beside the folder and in a folder below it hold decoy bytes that
// must never be sent, whatever the name asks for.
#include "loopback_pair.h"
#include "service/connection.h"
#include "service/request_handler.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using picserver::TIdTCPServerConnection;

constexpr std::string_view kDecoy = "DECOY-BYTES-OUTSIDE-THE-FOLDER";

// Collects the reports; the fuzzer runs one input at a time.
struct Reports final : picserver::TWindowRequests {
  std::vector<std::string> paths;
  std::vector<std::string> failures;
  void ShowLastRequest(const std::string& path) override { paths.push_back(path); }
  void ShowFailureMessage(const std::string& text) override { failures.push_back(text); }
};

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// root/Images holds the pictures; root itself and the folders in Images hold decoys.  Removed at
// exit.
struct Folder {
  fs::path root;
  fs::path images;
  std::string listingLine;
  std::map<std::string, std::string> pictures;   // upper-cased wire name -> bytes
  std::map<std::string, std::string> shownNames; // upper-cased wire name -> the name in reports

  Folder() {
    std::string templ = (fs::temp_directory_path() / "picserver-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      std::abort();
    }
    root = templ;
    images = root / "Images";
    // Upper-case decoy names: a request's name arrives upper-cased, so these are what a lookup
    // that escaped the folder would find.
    fs::create_directories(images / "SUB");
    fs::create_directories(images / "old.jpg");
    const std::string decoy(kDecoy);
    for (const char* name : {"SECRET.JPG", "A.JPG", "IMAGES.JPG"}) {
      writeFile(root / name, decoy);
    }
    writeFile(images / "SUB" / "X.JPG", decoy);
    writeFile(images / "old.jpg" / "X.JPG", decoy);
    struct Picture {
      const char* diskName;
      const char* wireUpper;
      std::string bytes;
      const char* shownUpper = nullptr; // in reports, when it differs from the wire form
    };
    const Picture files[] = {
        {"a.jpg", "A.JPG", "picture a"},
        {"Photo.JPG", "PHOTO.JPG", std::string("photo\0\r\n\xFF", 9)},
        {"notes.txt", "NOTES.TXT", "not listed, still sent"},
        {"empty.jpg", "EMPTY.JPG", ""},
        {"\xC5\xBElu\xC5\xA5.jpg", "\x9ELU\x9D.JPG", "yellow", // "žluť.jpg" as UTF-8
         "\xC5\xBELU\xC5\xA5.JPG"},
        {"*.JPG", "*.JPG", "star"},
        {"a b.jpg", "A B.JPG", "blank"},
    };
    for (const auto& f : files) {
      writeFile(images / f.diskName, f.bytes);
      pictures.emplace(f.wireUpper, f.bytes);
      shownNames.emplace(f.wireUpper, f.shownUpper != nullptr ? f.shownUpper : f.wireUpper);
    }
    Reports unused;
    listingLine = picserver::TRequestHandler(unused, images.string()).Vypis() + "\r\n";
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 0x20);
    }
  }
  return s;
}

// The reply the protocol gives to the request line, and the picture path it reports, if any.
std::string expectedReply(const std::string& line, std::string& path) {
  const std::string u = upper(line);
  const std::string command = u.substr(0, 3);
  if (command == "LST") {
    return folder().listingLine;
  }
  if (command != "PIC") {
    return std::string(picserver::kUnknownCommand) + "\r\n";
  }
  const std::string name = u.size() > 4 ? u.substr(4, picserver::kMaxNameLength) : std::string();
  const auto it = folder().pictures.find(name);
  if (it == folder().pictures.end()) {
    return std::string(picserver::kPictureMissing) + "\r\n";
  }
  path = folder().images.string() + "/" + folder().shownNames.at(name);
  return it->second;
}

std::string readToEnd(picserver::Socket& socket) {
  std::string got;
  char buf[65536];
  for (;;) {
    if (socket.waitReadable(5000) <= 0) {
      std::fprintf(stderr, "the reply never ended\n");
      std::abort();
    }
    const ssize_t n = socket.receive(buf, sizeof buf);
    if (n <= 0) {
      return got;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
}

[[noreturn]] void fail(const char* what, const std::string& got, const std::string& want) {
  std::fprintf(stderr, "%s\n  got  (%zu bytes): %.80s\n  want (%zu bytes): %.80s\n", what,
               got.size(), got.c_str(), want.size(), want.c_str());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string request = std::string(reinterpret_cast<const char*>(data), size) + "\n";
  std::string line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  if (line.size() > TIdTCPServerConnection::kMaxLineLength) {
    return 0; // the line reader's own target covers over-long lines
  }
  std::string wantPath;
  const std::string want = expectedReply(line, wantPath);

  Reports reports;
  picserver::TRequestHandler handler(reports, folder().images.string());
  picserver::fuzz::LoopbackPair pair(picserver::fuzz::LoopbackPair::Kind::Local);
  TIdTCPServerConnection connection(std::move(pair.accepted));
  pair.send(request);
  handler.Execute(connection);
  if (connection.State() != TIdTCPServerConnection::SocketState::Released) {
    fail("the handler left the connection open", {}, {});
  }
  const std::string got = readToEnd(pair.peer);
  pair.resetPeer();

  if (got.find(kDecoy) != std::string::npos) {
    fail("bytes from outside the pictures folder were sent", got, want);
  }
  if (!reports.failures.empty()) {
    fail("the handler reported a failure", reports.failures.front(), want);
  }
  if (got != want) {
    fail("unexpected reply", got, want);
  }
  if (reports.paths !=
      (wantPath.empty() ? std::vector<std::string>{} : std::vector<std::string>{wantPath})) {
    fail("unexpected picture path", reports.paths.empty() ? "" : reports.paths.front(), wantPath);
  }
  return 0;
}
