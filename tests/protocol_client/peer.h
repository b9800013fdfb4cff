// A picture server of the tests' own making for the protocol client's tests: it answers each
// connection with a script of reply pieces and an end (an orderly close, a reset, or nothing more).
#pragma once

#include "base/mutex.h"
#include "base/socket.h"
#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace picserver::client {

// What a peer does once its reply's pieces are sent.
enum class End { Close, Reset, Hold };

// What a peer sends on one connection, and how it ends it.
struct Script {
  std::vector<std::string> pieces;
  End end = End::Close;
};

// Answers every connection, one after the other on its own thread: reads the request line (kept
// as it came, up to its LF), sends the pieces of its script with a short pause between them (so
// that they arrive apart) and ends as told.  Each connection follows the next script; the last
// one is followed by every connection after it.  With refusing, the port refuses connections
// (bound, not listening) until Listen().  Held connections stay open until the peer is
// destroyed.
class Peer {
public:
  Peer(std::vector<std::string> pieces, End end)
      : Peer(std::vector{Script{std::move(pieces), end}}) {}
  explicit Peer(std::vector<Script> scripts, bool refusing = false)
      : scripts_(std::move(scripts)), listener_(test::Listener::Options{.listen = !refusing}),
        listening_(!refusing) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  // Takes connections from now on on a port that refused them.
  void Listen() {
    if (!listening_) {
      listener_.socket().listen(16);
      listening_ = true;
    }
  }
  std::vector<std::string> requests() {
    MutexLock lock(mutex_);
    return requests_;
  }

private:
  void serve() {
    while (!listening_ && !stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<Socket> held;
    for (std::size_t connection = 0; !stop_;) {
      if (listener_.socket().waitReadable(20) <= 0) {
        continue;
      }
      Socket peer = listener_.accept();
      std::string line;
      char c = 0;
      while (!stop_ && line.size() < 1024 && peer.waitReadable(5000) > 0 &&
             peer.receive(&c, 1) == 1 && c != '\n') {
        line.push_back(c);
      }
      {
        MutexLock lock(mutex_);
        requests_.push_back(line);
      }
      const Script& script = scripts_[std::min(connection++, scripts_.size() - 1)];
      for (std::size_t i = 0; i < script.pieces.size(); ++i) {
        if (i > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        peer.send(script.pieces[i].data(), script.pieces[i].size());
      }
      if (script.end == End::Hold) {
        held.push_back(std::move(peer));
      } else if (script.end == End::Reset) {
        // The pieces have arrived before the reset.
        test::eventually([&] { return test::unacknowledgedBytes(peer.fd()) == 0; });
        const linger abort{1, 0};
        ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        peer.close();
      } else {
        peer.shutdownBoth();
      }
    }
  }

  const std::vector<Script> scripts_;
  test::Listener listener_;
  std::atomic<bool> listening_;
  std::atomic<bool> stop_{false};
  Mutex mutex_; // guards requests_
  std::vector<std::string> requests_ GUARDED_BY(mutex_);
  std::thread thread_;
};

} // namespace picserver::client
