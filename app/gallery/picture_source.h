// The picture server as the gallery's handlers ask it: one request per connection, through the
// protocol client's asynchronous way (client/async_exchange.h) on the handler's own event loop,
// with its rules for replies, its failures and texts, every wait bounded.  What is the gallery's
// own policy around it:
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
// - After the server refused a connection, or did not take one in time, or could not be found
//   under its announced name, every request fails at once for a short while with that failure,
//   instead of queueing behind it.
#pragma once

#include "base/mutex.h"
#include "client/async_exchange.h"
#include "client/exchange.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace picgallery {

struct Options;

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
// The slots that work in the background leaves free for visitors' requests, and how long after
// a visitor's request last asked for a slot it waits: requests that come one after another (a
// browser's thumbnails) take no turn behind it.
inline constexpr std::size_t kSlotsKeptForVisitors = 2;
inline constexpr auto kQuietForBackground = std::chrono::milliseconds(100);
// The receive buffer of a connection in the background, which reads only a picture's beginning:
// the server sends little more than that before the close stops it (the system's buffer would
// take megabytes of each picture).
inline constexpr int kBackgroundReceiveBuffer = 64 * 1024;

// The longest wait for an announced picture server's address: DNS-SD answers on a network within
// a second, and pages must not wait the whole timeout for a name that is gone.
inline constexpr auto kLookupWait = std::chrono::seconds(3);

// Slots that coroutines on any event loop wait for, each at most a given time.
class SlotGate {
public:
  explicit SlotGate(std::size_t slots) : free_(slots) {}
  // True once a slot is this caller's; false when none came free within `limit`.
  asio::awaitable<bool> Take(std::chrono::steady_clock::duration limit);
  // A slot now, for work that can wait: only while nobody waits, more than `kept` are free, and
  // no Take asked within `quiet`.
  bool TakeSpare(std::size_t kept, std::chrono::steady_clock::duration quiet = {});
  void Give();

private:
  struct Waiter;
  picserver::Mutex mutex_; // guards free_, waiters_ and asked_
  std::size_t free_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point asked_ GUARDED_BY(mutex_); // by Take, last
  std::deque<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mutex_);
};

class PictureSource;

// One reply on its way from the picture server.
class PictureReply {
public:
  // Appends the reply's next bytes to `into`, at most `most` of them; false once the server has
  // ended a reply that is whole for its form.  Throws ProtocolError as the protocol client words
  // it (Stalled: nothing more within the timeout, or the reply is later than its deadline; Io: a
  // reply longer than the bound; CutShort: a listing that ended before its CR LF; ...).
  asio::awaitable<bool> ReadSome(std::string& into, std::size_t most);

private:
  friend class PictureSource;
  PictureReply(PictureSource& source, picserver::client::AsyncRequest request, std::string line)
      : source_(&source), request_(std::move(request)), line_(std::move(line)) {}

  PictureSource* source_;
  picserver::client::AsyncRequest request_;
  std::string line_; // what was asked
};

class PictureSource {
public:
  // `server`: where the picture server is (an announced one found by its locator before each
  // connection), `name` as pages name it; `largestReply`: the most bytes a reply may have;
  // `blocking`: where the locator and host name lookups run, away from the event loops.
  PictureSource(picserver::client::ServerAddress server, std::string name, std::size_t slots,
                std::uint64_t largestReply, asio::any_io_executor blocking);
  // The picture server of the gallery's options: at its address, or announced under its name
  // and looked up for every connection within kLookupWait.
  static PictureSource For(const Options& options, asio::any_io_executor blocking);

  // Sends one request line and waits for the reply's first byte (or its end); the reply is
  // checked against `form` as picclient checks it.  Throws ProtocolError as the protocol client
  // words it; within kServerPause of a refusal or a connection not taken, and within
  // kFailingLine of this line's own failure, throws that failure again at once.
  asio::awaitable<PictureReply> Ask(std::string_view line, picserver::client::ReplyForm form);
  // Ask for work in the background (the dates of pictures): it takes a slot only while
  // kSlotsKeptForVisitors others stay free, no request waits for one and none asked within
  // kQuietForBackground, looking again every few milliseconds up to the timeout, so that it never
  // holds a slot a visitor's request waits for.  Its connection has a small receive buffer
  // (kBackgroundReceiveBuffer): it reads a beginning.
  asio::awaitable<PictureReply> AskInBackground(std::string_view line,
                                                picserver::client::ReplyForm form);
  // Whether `line` fails at once now for a failure of its own (see kFailingLine).
  bool Failing(std::string_view line);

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
  asio::awaitable<PictureReply> ask(std::string_view line, picserver::client::ReplyForm form,
                                    bool background);
  // One request of a line at a time waits for the server's answer.
  struct AskedLine {
    SlotGate turn{1};
    std::size_t users = 0; // requests of the line under way
  };
  class LineUse;

  const picserver::client::ServerAddress server_;
  const std::string name_;
  const picserver::client::AsyncOptions options_; // where to block, the bounds of a reply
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

// What a step that asks the picture server gave: its value, or the ProtocolError it threw.  (A
// coroutine cannot wait inside a catch block, so a failure is caught here and answered after.)
template <class T> struct Asked {
  std::optional<T> value;
  std::optional<ProtocolError> failure;
};

template <class T> asio::awaitable<Asked<T>> Catch(asio::awaitable<T> step) {
  Asked<T> asked;
  try {
    asked.value.emplace(co_await std::move(step));
  } catch (const ProtocolError& e) {
    asked.failure = e;
  }
  co_return asked;
}

} // namespace picgallery
