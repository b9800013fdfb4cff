// A stand-in picture server for the client's tests, and what a client run leaves in a folder.
#pragma once

#include "base/mutex.h"
#include "base/socket.h"
#include "test_support.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace picclient::test {

// A server on 127.0.0.1 that takes one connection at a time, on a thread of its own: it reads the
// connection's request line (without its LF and one CR in front of it), records it and hands the
// connection to `answer`, which replies as the test wants.  A connection that `answer` leaves in
// place is then ended in the orderly way; one it closes or moves away stays as it left it.
class FakeServer {
public:
  using Answer = std::function<void(const std::string& line, picserver::Socket& client)>;
  // refusing: the port first refuses connections (bound, not listening) until Listen().
  explicit FakeServer(Answer answer, bool refusing = false);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // Takes connections from now on on a port that refused them (see the constructor).
  void Listen();
  // The request lines received so far, in order.
  std::vector<std::string> requests();
  // Waits, in short slices, and less once the server is being destroyed.
  void pause(std::chrono::milliseconds wait) const;
  bool stopping() const { return stop_; }

private:
  void serve();

  Answer answer_;
  picserver::test::Listener listener_;
  std::atomic<bool> listening_;
  std::atomic<bool> stop_{false};
  picserver::Mutex mutex_; // guards requests_
  std::vector<std::string> requests_ GUARDED_BY(mutex_);
  std::thread thread_;
};

std::string readFile(const std::filesystem::path& path);
// The names in a folder, sorted.
std::vector<std::string> entries(const std::filesystem::path& folder);

} // namespace picclient::test
