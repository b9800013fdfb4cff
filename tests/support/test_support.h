// What every test folder shares: temporary folders, the loopback client, the listener, recorded
// reports and a served folder.  Qt-free and gtest-free, so that the window's Qt tests use it too.
#pragma once

#include "base/mutex.h"
#include "base/socket.h"
#include "service/picture_service.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace picserver::test {

// A folder under the system's temporary folder, removed with the object.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the folder; returns its path.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const;

private:
  std::filesystem::path path_;
};

// A client socket on 127.0.0.1.
class Client {
public:
  // Connected to port; throws std::runtime_error when that fails.
  explicit Client(std::uint16_t port);
  // Made but not yet connected: connect() later, for instance once descriptors have run out, or
  // once the source address or the receive buffer is set.
  Client();
  // Connects from this address of 127.0.0.0/8 instead of 127.0.0.1 (before connect()); false
  // when it cannot be bound.
  bool bindSource(const std::string& address);
  // A receive buffer of this size (before connect()): the kernel then holds no more than about
  // that much of what the server sends, however long the client does not read.
  void setReceiveBuffer(int bytes);
  // false (and errno) when the connection is refused or fails.
  bool connect(std::uint16_t port);

  // Sends every byte; throws std::runtime_error when a send fails.
  void send(std::string_view bytes);
  // Sends every byte the peer takes; false once a send fails (the server has closed or reset).
  bool sendAll(std::string_view bytes);
  // Everything until the server ends the stream; nullopt when the wait ran past timeout.
  std::optional<std::string> readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Bytes that arrive within the wait (or until end of stream).
  std::string readFor(std::chrono::milliseconds wait);
  // Up to n bytes; fewer when the stream ends first or nothing comes for `quiet`.
  std::string readUpTo(std::size_t n, std::chrono::milliseconds quiet = std::chrono::seconds(10));
  // How a reply ended: the server's end of the stream, a reset, or nothing more within the wait.
  enum class Ending { End, Reset, Timeout };
  struct Reply {
    std::string bytes;
    Ending ending;
  };
  // Everything until the server ends the stream or resets the connection, or until nothing has
  // come for `quiet`.
  Reply readToEnding(std::chrono::milliseconds quiet = std::chrono::seconds(10));
  // Bytes that have arrived and wait to be read, without reading them.
  std::size_t queuedBytes() const;
  // True when the server has ended the stream within the wait (nothing else arrives first).
  bool closedWithin(std::chrono::milliseconds wait);
  // Closes with a reset (SO_LINGER 0) instead of an orderly end.
  void reset();
  void shutdownSending();
  void close() { socket_.close(); }
  int fd() const { return socket_.fd(); }

private:
  // Appends what arrives to got; true when the stream ended within the wait.
  bool receiveUntil(std::string& got, std::chrono::milliseconds wait);
  Socket socket_;
};

// For test failures: how the reply ended, in words.
void PrintTo(Client::Ending ending, std::ostream* out);

// A TCP socket bound to a free port: listening, or (listen = false) only bound, so that
// connecting to its port is refused while the port stays taken.  Throws std::runtime_error when
// the socket cannot be set up.
class Listener {
public:
  struct Options {
    std::string ip = "127.0.0.1"; // empty: every IPv4 interface
    bool listen = true;
    int backlog = 16;
  };
  Listener() : Listener(Options{}) {}
  explicit Listener(const Options& options);

  std::uint16_t port() const { return port_; }
  // Waits for the next connection.
  Socket accept() { return socket_.accept(); }
  Socket& socket() { return socket_; }
  // Gives the port up.
  void close() { socket_.close(); }

private:
  Socket socket_;
  std::uint16_t port_ = 0;
};

// A connected pair: the server side as an accepted Socket, the client side as a Client.
struct SocketPair {
  SocketPair();
  Socket accepted;
  std::optional<Client> client;
};

// Records what the service reports, in order.  Thread safe.
class RecordingReporter final : public Reporter {
public:
  struct Report {
    bool failure;
    std::string text;
    bool operator==(const Report&) const = default;
  };
  void PictureSent(const std::string& path) override;
  void Failure(const std::string& text) override;
  std::vector<Report> reports() const;
  std::vector<std::string> failures() const;
  // The kernel id of the thread that made report i (see process_probe.h), or 0 when there is no
  // such report yet.
  pid_t threadOf(std::size_t i) const;
  // Waits until at least n reports have come; false on timeout.
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
  mutable Mutex mutex_; // guards reports_ and threads_
  mutable std::condition_variable changed_;
  std::vector<Report> reports_ GUARDED_BY(mutex_);
  std::vector<pid_t> threads_ GUARDED_BY(mutex_); // one for each report
};

// Bytes sent on a connected TCP socket that its peer has not acknowledged yet (SIOCOUTQ); 0 once
// every byte sent lies in the peer's receive queue, where a reset that follows does not take it
// away.  0 as well when the socket cannot tell.
std::size_t unacknowledgedBytes(int fd);

// Starts a thread as pthread_create does, or fails as when the system has no thread to give
// (EAGAIN, which a process running as root never meets through RLIMIT_NPROC) while
// FailThreadStarts(true) is in force.  Thread safe.
int StartThreadUnlessFailing(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*),
                             void* arg);
void FailThreadStarts(bool fail);

// The picture service over a given folder on an ephemeral loopback port.
class ServedFolder {
public:
  explicit ServedFolder(const std::filesystem::path& images,
                        TWorkerThreadCache::ThreadStart startThread = &pthread_create);
  ~ServedFolder();
  std::uint16_t port() { return service.Port(); }
  // Sends one request and returns every byte of the reply up to the server's close.
  std::string request(const std::string& bytes);

  RecordingReporter reports;
  PictureService service;
  // Its parts, for the tests that look inside.
  TRequestHandler& handler;
  TIdTCPServer& server;
};

// Waits until pred() holds; false when timeout passes first.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Waits until the clock that file systems stamp times with (the coarse real-time clock, which moves
// in ticks of a few milliseconds) has passed the file's last change: a change after that gets
// other time stamps.  False when the file is gone or the wait runs past its timeout.
bool waitPastLastChange(const std::filesystem::path& file,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// n bytes of a pattern that shows misplaced or repeated blocks.
std::string patternBytes(std::size_t n, unsigned seed = 1);

} // namespace picserver::test
