#include "app/gallery/picture_source.h"

#include "app/gallery/http/timed_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace picgallery {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using http::TimedSocket;
namespace failure = picserver::client::failure;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A reply that went on past the largest picture taken.
ProtocolError longerThanAnyPicture(const picserver::client::ServerAddress& server,
                                   std::uint64_t largest) {
  return ProtocolError(ProtocolError::Kind::Io,
                       "the reply from " + server.host + ":" + std::to_string(server.port) +
                           " is longer than the largest picture the gallery takes (" +
                           std::to_string(largest >> 20) + " MiB)");
}

// A slot taken, given back when the holder is done.
class HeldSlot {
public:
  explicit HeldSlot(SlotGate& gate) : gate_(gate) {}
  ~HeldSlot() { gate_.Give(); }
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;

private:
  SlotGate& gate_;
};

} // namespace

// A coroutine waiting for a slot.  granted is set under the gate's mutex; timer is touched only
// on the waiter's own event loop (the grant's cancel is posted there).
struct SlotGate::Waiter {
  explicit Waiter(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  asio::steady_timer* timer = nullptr;
  bool granted = false; // under SlotGate::mutex_
};

asio::awaitable<bool> SlotGate::Take(Clock::duration limit) {
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  {
    picserver::MutexLock lock(mutex_);
    if (free_ > 0) {
      --free_;
      co_return true;
    }
    waiters_.push_back(waiter);
  }
  // A waiter whose coroutine ends before its wait does (its event loop is shut down) leaves the
  // queue, so that no grant is posted to a loop that is gone.
  struct Leave {
    SlotGate& gate;
    std::shared_ptr<Waiter>& waiter;
    ~Leave() {
      picserver::MutexLock lock(gate.mutex_);
      if (!waiter->granted) {
        std::erase(gate.waiters_, waiter);
      }
    }
  } leave{*this, waiter};
  asio::steady_timer timer(executor, limit);
  waiter->timer = &timer;
  co_await timer.async_wait(kTuple); // ends at the limit, or cancelled by Give()
  waiter->timer = nullptr;
  picserver::MutexLock lock(mutex_);
  co_return waiter->granted;
}

void SlotGate::Give() {
  std::shared_ptr<Waiter> next;
  {
    picserver::MutexLock lock(mutex_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  asio::post(next->executor, [next] {
    if (next->timer != nullptr) {
      next->timer->cancel();
    }
  });
}

PictureReply::PictureReply(PictureSource& source, std::shared_ptr<TimedSocket> socket,
                           Clock::time_point started, picserver::client::ServerAddress server,
                           std::string line)
    : source_(&source), socket_(std::move(socket)), started_(started), server_(std::move(server)),
      line_(std::move(line)) {}

PictureReply::PictureReply(PictureReply&&) noexcept = default;

PictureReply& PictureReply::operator=(PictureReply&& other) noexcept {
  if (this != &other) {
    close();
    source_ = other.source_;
    socket_ = std::move(other.socket_);
    started_ = other.started_;
    server_ = std::move(other.server_);
    line_ = std::move(other.line_);
    received_ = other.received_;
    ended_ = other.ended_;
  }
  return *this;
}

PictureReply::~PictureReply() {
  close();
}

void PictureReply::close() noexcept {
  if (socket_) {
    socket_->disarm();
    boost::system::error_code ignored;
    socket_->socket.close(ignored);
    socket_.reset();
  }
}

asio::awaitable<bool> PictureReply::ReadSome(std::string& into, std::size_t most) {
  if (ended_) {
    co_return false;
  }
  TimedSocket& s = *socket_;
  const auto& server = server_;
  // The whole reply's deadline grows with what has come; each read waits at most the timeout.
  const auto whole = started_ + server.timeout +
                     std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         static_cast<double>(received_) / kSlowestServerBytesPerSecond));
  s.arm(std::min(whole, Clock::now() + server.timeout));
  const std::size_t before = into.size();
  into.resize(before + most);
  const auto [ec, n] =
      co_await s.socket.async_read_some(asio::buffer(into.data() + before, most), kTuple);
  into.resize(before + n);
  received_ += n;
  if (received_ > source_->largestReply_) {
    s.disarm();
    source_->lineFailed(line_, longerThanAnyPicture(server, source_->largestReply_));
  }
  if (!ec) {
    co_return true;
  }
  s.disarm();
  if (ec == asio::error::eof) {
    ended_ = true;
    co_return false;
  }
  if (s.timedOut) {
    source_->lineFailed(line_,
                        received_ > 0 ? failure::StoppedSending(server) : failure::NoReply(server));
  }
  throw failure::CannotReceive(server, ec.value());
}

PictureSource::PictureSource(picserver::client::ServerAddress server, std::size_t slots,
                             std::uint64_t largestReply)
    : server_(std::move(server)), name_(server_.host + ":" + std::to_string(server_.port)),
      lookups_(nullptr), largestReply_(largestReply), slots_(std::max<std::size_t>(1, slots)) {}

PictureSource::PictureSource(picserver::client::ServerAddress server, std::size_t slots,
                             std::uint64_t largestReply, std::string name, Locator locate,
                             asio::thread_pool& lookups)
    : server_(std::move(server)), name_(std::move(name)), locate_(std::move(locate)),
      lookups_(&lookups), largestReply_(largestReply), slots_(std::max<std::size_t>(1, slots)) {}

// A request of a line, counted among the line's users while it lasts: the line's turn to wait
// for the server is kept while any request of it is under way.
class PictureSource::LineUse {
public:
  LineUse(PictureSource& source, const std::string& line) : source_(source), line_(line) {
    picserver::MutexLock lock(source_.askedMutex_);
    auto& asked = source_.asked_[line_];
    if (!asked) {
      asked = std::make_shared<AskedLine>();
    }
    ++asked->users;
    asked_ = asked;
  }
  ~LineUse() {
    picserver::MutexLock lock(source_.askedMutex_);
    if (--asked_->users == 0) {
      source_.asked_.erase(line_);
    }
  }
  LineUse(const LineUse&) = delete;
  LineUse& operator=(const LineUse&) = delete;
  SlotGate& turn() { return asked_->turn; }

private:
  PictureSource& source_;
  const std::string& line_;
  std::shared_ptr<AskedLine> asked_;
};

bool PictureSource::Failing(std::string_view line) {
  picserver::MutexLock lock(failingMutex_);
  const auto found = failing_.find(std::string(line));
  return found != failing_.end() && Clock::now() < found->second.until;
}

void PictureSource::lineFailed(const std::string& line, const ProtocolError& failure) {
  {
    picserver::MutexLock lock(failingMutex_);
    const auto now = Clock::now();
    if (failing_.size() >= kMaxFailingLines) {
      std::erase_if(failing_, [now](const auto& entry) { return now >= entry.second.until; });
      if (failing_.size() >= kMaxFailingLines) {
        failing_.clear();
      }
    }
    failing_.insert_or_assign(line,
                              LineFailure{{failure.kind(), failure.what()}, now + kFailingLine});
  }
  throw failure;
}

void PictureSource::failingLine(const std::string& line) {
  picserver::MutexLock lock(failingMutex_);
  const auto found = failing_.find(line);
  if (found == failing_.end()) {
    return;
  }
  if (Clock::now() >= found->second.until) {
    failing_.erase(found);
    return;
  }
  throw ProtocolError(found->second.failure.kind, found->second.failure.text);
}

void PictureSource::failed(const ProtocolError& failure) {
  {
    picserver::MutexLock lock(pauseMutex_);
    pausedUntil_ = Clock::now() + kServerPause;
    pause_ = Pause{failure.kind(), failure.what()};
  }
  throw failure;
}

void PictureSource::pausedFailure() {
  picserver::MutexLock lock(pauseMutex_);
  if (pause_ && Clock::now() < pausedUntil_) {
    throw ProtocolError(pause_->kind, pause_->text);
  }
}

asio::awaitable<PictureReply> PictureSource::Ask(std::string_view asked) {
  const std::string line(asked);
  pausedFailure();
  failingLine(line);
  const std::string request = line + "\r\n";
  // The line's turn: the other requests of it wait for the answer of the one before, and fail
  // with it at once when it failed.
  LineUse use(*this, line);
  // The request before is over within three timeouts: its slot, the lookup of an announced
  // server (within the timeout) and the connection, and its first byte.
  const bool ourTurn = co_await use.turn().Take(3 * server_.timeout);
  if (!ourTurn) {
    failingLine(line);
    throw failure::NoReply(server_);
  }
  const HeldSlot turn(use.turn());
  failingLine(line);
  const auto started = Clock::now();
  // A slot is held while the server works on the answer: up to its first byte.
  const bool taken = co_await slots_.Take(server_.timeout);
  if (!taken) {
    throw failure::NoConnection(server_);
  }
  const HeldSlot slot(slots_);
  pausedFailure(); // a failure while this request waited for its slot

  const auto executor = co_await asio::this_coro::executor;
  // Where the server is now: an announced one is looked up by its name for every connection.
  picserver::client::ServerAddress where = server_;
  if (locate_) {
    std::optional<ProtocolError> notFound;
    try {
      const auto found = co_await asio::co_spawn(
          *lookups_,
          [](const Locator& locate) -> asio::awaitable<std::pair<std::string, std::uint16_t>> {
            co_return locate();
          }(locate_),
          asio::use_awaitable);
      where.host = found.first;
      where.port = found.second;
    } catch (const ProtocolError& e) {
      notFound = e;
    }
    if (notFound) {
      failed(*notFound);
    }
  }
  tcp::endpoint endpoint;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(where.host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, where.port);
  } else {
    // Picture servers listen on IPv4 only: look up IPv4 addresses alone.
    tcp::resolver resolver(executor);
    auto [error, found] =
        co_await resolver.async_resolve(tcp::v4(), where.host, std::to_string(where.port), kTuple);
    if (error || found.empty()) {
      throw failure::UnknownHost(where, error ? error.message() : "no address");
    }
    endpoint = *found.begin();
  }

  auto s = std::make_shared<TimedSocket>(tcp::socket(executor));
  s->arm(started + server_.timeout);
  {
    auto [error] = co_await s->socket.async_connect(endpoint, kTuple);
    if (error) {
      s->disarm();
      if (s->timedOut) {
        failed(failure::NoConnection(where));
      }
      const ProtocolError refusal = failure::CannotConnect(where, error.value());
      if (refusal.kind() == ProtocolError::Kind::Refused) {
        failed(refusal);
      }
      throw refusal;
    }
  }
  s->arm(server_.timeout);
  {
    auto [error, n] = co_await asio::async_write(s->socket, asio::buffer(request), kTuple);
    if (error) {
      s->disarm();
      if (s->timedOut) {
        lineFailed(line, failure::NoReply(where));
      }
      throw failure::CannotSend(where, error.value());
    }
  }
  {
    auto [error] = co_await s->socket.async_wait(tcp::socket::wait_read, kTuple);
    s->disarm();
    if (error) {
      if (s->timedOut) {
        lineFailed(line, failure::NoReply(where));
      }
      throw failure::CannotReceive(where, error.value());
    }
  }
  co_return PictureReply(*this, std::move(s), started, std::move(where), line);
}

} // namespace picgallery
