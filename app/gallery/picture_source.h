// The picture server as the gallery's handlers ask it: one request per connection, over Asio on
// the handler's own event loop, every wait bounded.
//
// - A connection slot (of a fixed number) is held from the connect until the reply's first byte:
//   while the server works on the answer.  The transfer that follows holds none.
// - A reply has a deadline as a whole, not only between bytes: the timeout, plus the time the
//   bytes received so far take at the slowest rate an honest server is allowed, so a trickling
//   server is cut while a large picture from a slow one still arrives.
// - A reply is bounded in bytes as well: one longer than the largest picture taken is cut there.
// - A request line the server did not answer in time (it gives no reply for a picture it cannot
//   read), or answered beyond the bound, fails at once with that failure for a while; one request
//   of a line at a time waits for the server's answer, the others of the line wait for its end, so
//   that a picture that is never answered holds one slot, not all of them.
// - After the server refused a connection, or did not take one in time, every request fails at
//   once for a short while with that failure, instead of queueing behind it.
#pragma once

#include "base/mutex.h"
#include "client/exchange.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace picgallery {
namespace http {
class TimedSocket;
}

namespace asio = boost::asio;
using picserver::client::ProtocolError;

// The slowest rate at which a reply may keep coming once it has begun: a picture of 50 MB gets
// about 200 s beyond the timeout.
inline constexpr std::size_t kSlowestServerBytesPerSecond = 256 * 1024;
// How long requests fail at once after the server refused a connection or did not take it in
// time.
inline constexpr auto kServerPause = std::chrono::seconds(2);
// How long a request line that the server did not answer (or answered with more than any picture)
// fails at once: as long as a thumbnail is trusted, so that a picture mended shows within the same
// minute.
inline constexpr auto kFailingLine = std::chrono::seconds(60);
// Request lines remembered as failing, at most (a line is at most a hundred bytes and some).
inline constexpr std::size_t kMaxFailingLines = 10000;

// Slots that coroutines on any event loop wait for, each at most a given time.
class SlotGate {
public:
  explicit SlotGate(std::size_t slots) : free_(slots) {}
  // True once a slot is this caller's; false when none came free within `limit`.
  asio::awaitable<bool> Take(std::chrono::steady_clock::duration limit);
  void Give();

private:
  struct Waiter;
  picserver::Mutex mutex_; // guards free_ and waiters_
  std::size_t free_ GUARDED_BY(mutex_);
  std::deque<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mutex_);
};

class PictureSource;

// One reply on its way from the picture server.
class PictureReply {
public:
  PictureReply(PictureReply&&) noexcept;
  PictureReply& operator=(PictureReply&& other) noexcept;
  ~PictureReply();

  // Appends the reply's next bytes to `into`, at most `most` of them; false once the server has
  // ended the reply.  Throws ProtocolError (Stalled: nothing more within the timeout, or the
  // reply is later than its deadline; Io: a reset, or a reply longer than the bound).
  asio::awaitable<bool> ReadSome(std::string& into, std::size_t most);

private:
  friend class PictureSource;
  void close() noexcept;
  PictureReply(PictureSource& source, std::shared_ptr<http::TimedSocket> socket,
               std::chrono::steady_clock::time_point started,
               picserver::client::ServerAddress server, std::string line);

  PictureSource* source_;
  std::shared_ptr<http::TimedSocket> socket_;
  std::chrono::steady_clock::time_point started_;
  picserver::client::ServerAddress server_; // where it was asked, for its failures' texts
  std::string line_;                        // what was asked
  std::uint64_t received_ = 0;
  bool ended_ = false;
};

// Where a picture server announced by name is now: its address and port.  Blocks while it looks
// (it is run away from the event loops); throws ProtocolError when there is no such server.
using Locator = std::function<std::pair<std::string, std::uint16_t>()>;

class PictureSource {
public:
  // `largestReply`: the most bytes a reply may have.
  PictureSource(picserver::client::ServerAddress server, std::size_t slots,
                std::uint64_t largestReply);
  // A server announced under `name`, found by `locate` on `lookups` before each connection.
  PictureSource(picserver::client::ServerAddress server, std::size_t slots,
                std::uint64_t largestReply, std::string name, Locator locate,
                asio::thread_pool& lookups);

  // Sends one request line and waits for the reply's first byte (or its end).  Throws
  // ProtocolError as picserver::client::Exchange does; within kServerPause of a refusal or a
  // connection not taken, and within kFailingLine of this line's own failure, throws that failure
  // again at once.
  asio::awaitable<PictureReply> Ask(std::string_view line);
  // Whether `line` fails at once now for a failure of its own (see kFailingLine).
  bool Failing(std::string_view line);

  const picserver::client::ServerAddress& Server() const noexcept { return server_; }
  // "HOST:PORT", or the announced name, as pages name the server.
  const std::string& Name() const noexcept { return name_; }

private:
  friend class PictureReply;
  // A refusal or a connection not taken in time: the next requests within kServerPause fail with
  // it at once.
  [[noreturn]] void failed(const ProtocolError& failure);
  void pausedFailure();
  // No answer in time, or one longer than the bound: requests of `line` within kFailingLine fail
  // with it at once.
  [[noreturn]] void lineFailed(const std::string& line, const ProtocolError& failure);
  void failingLine(const std::string& line);
  // One request of a line at a time waits for the server's answer.
  struct AskedLine {
    SlotGate turn{1};
    std::size_t users = 0; // requests of the line under way
  };
  class LineUse;

  const picserver::client::ServerAddress server_;
  const std::string name_;
  const Locator locate_;             // none: the server is at server_'s host and port
  asio::thread_pool* const lookups_; // where locate_ runs
  const std::uint64_t largestReply_;
  SlotGate slots_;
  // A failure is kept as its kind and an own copy of its text: an exception object's message is
  // a reference-counted buffer shared by its copies, which threads must not share.
  struct Pause {
    ProtocolError::Kind kind;
    std::string text;
  };
  picserver::Mutex pauseMutex_; // guards pausedUntil_ and pause_
  std::chrono::steady_clock::time_point pausedUntil_ GUARDED_BY(pauseMutex_);
  std::optional<Pause> pause_ GUARDED_BY(pauseMutex_);
  struct LineFailure {
    Pause failure;
    std::chrono::steady_clock::time_point until;
  };
  picserver::Mutex failingMutex_; // guards failing_
  std::unordered_map<std::string, LineFailure> failing_ GUARDED_BY(failingMutex_);
  picserver::Mutex askedMutex_; // guards asked_
  std::unordered_map<std::string, std::shared_ptr<AskedLine>> asked_ GUARDED_BY(askedMutex_);
};

} // namespace picgallery
