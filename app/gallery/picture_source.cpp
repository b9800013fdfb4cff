#include "app/gallery/picture_source.h"

#include "app/discovery/discovery.h"
#include "app/gallery/gallery.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace picgallery {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = ProtocolError::Kind;
namespace client = picserver::client;
namespace failure = picserver::client::failure;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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

// The locator of a picture server announced under `name`: its address and port now, found
// within `wait`.  Not found (or no Avahi daemon to ask) is a refusal, as is any failure to look.
client::Locator announced(const std::string& name, std::chrono::milliseconds wait) {
  return [name, wait]() -> client::Endpoint {
    namespace discovery = picserver::discovery;
    try {
      discovery::Found found = discovery::Resolve(name, discovery::kPictureServiceType, wait);
      return {std::move(found.address), found.port};
    } catch (const discovery::DiscoveryError& e) {
      throw ProtocolError(Kind::Refused, e.what());
    }
  };
}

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
    asked_ = Clock::now();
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

bool SlotGate::TakeSpare(std::size_t kept, Clock::duration quiet) {
  picserver::MutexLock lock(mutex_);
  if (!waiters_.empty() || free_ <= kept || Clock::now() - asked_ < quiet) {
    return false;
  }
  --free_;
  return true;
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

asio::awaitable<bool> PictureReply::ReadSome(std::string& into, std::size_t most) {
  std::optional<ProtocolError> failure;
  try {
    co_return co_await request_.ReadSome(into, most);
  } catch (const ProtocolError& e) {
    failure = e;
  }
  // What the picture alone fails with is remembered for its line: no answer in time, or more
  // than any picture.
  const bool ownFailure = failure->kind() == Kind::Stalled || failure->kind() == Kind::NoAnswer ||
                          request_.Received() > source_->options_.largest;
  if (ownFailure) {
    source_->lineFailed(line_, *failure);
  }
  throw *failure;
}

PictureSource::PictureSource(client::ServerAddress server, std::string name, std::size_t slots,
                             std::uint64_t largestReply, asio::any_io_executor blocking)
    : server_(std::move(server)),
      name_(std::move(name)), options_{.blocking = std::move(blocking),
                                       .slowestBytesPerSecond = kSlowestServerBytesPerSecond,
                                       .largest = largestReply},
      slots_(std::max<std::size_t>(1, slots)) {}

PictureSource PictureSource::For(const Options& options, asio::any_io_executor blocking) {
  client::ServerAddress server = options.server;
  std::string name = server.host + ":" + std::to_string(server.port);
  if (!options.serverName.empty() && !server.locate) {
    server.locate = announced(options.serverName,
                              std::min<std::chrono::milliseconds>(server.timeout, kLookupWait));
    name = options.serverName;
  }
  return PictureSource(std::move(server), std::move(name), options.fetchSlots,
                       options.largestPicture, std::move(blocking));
}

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

asio::awaitable<PictureReply> PictureSource::Ask(std::string_view line, client::ReplyForm form) {
  co_return co_await ask(line, form, false);
}

asio::awaitable<PictureReply> PictureSource::AskInBackground(std::string_view line,
                                                             client::ReplyForm form) {
  co_return co_await ask(line, form, true);
}

asio::awaitable<PictureReply> PictureSource::ask(std::string_view asked, client::ReplyForm form,
                                                 bool background) {
  const std::string line(asked);
  pausedFailure();
  failingLine(line);
  // Work in the background waits for a slot that no visitor's request needs before it takes
  // the line's turn, and takes the turn only when it is free: it holds up no request.
  std::optional<HeldSlot> slot;
  if (background) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto waited = Clock::now();
    bool spare = false;
    while (!(spare = slots_.TakeSpare(kSlotsKeptForVisitors, kQuietForBackground)) &&
           Clock::now() - waited < server_.timeout) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(kTuple);
    }
    if (!spare) {
      throw failure::NoConnection(server_);
    }
    slot.emplace(slots_);
  }
  // The line's turn: the other requests of it wait for the answer of the one before, and fail
  // with it at once when it failed.
  LineUse use(*this, line);
  // The request before is over within three timeouts: its slot, the lookup of an announced
  // server (within the timeout) and the connection, and its first byte.
  bool ourTurn = false;
  if (background) {
    ourTurn = use.turn().TakeSpare(0);
  } else {
    ourTurn = co_await use.turn().Take(3 * server_.timeout);
  }
  if (!ourTurn) {
    failingLine(line);
    throw failure::NoReply(server_);
  }
  const HeldSlot turn(use.turn());
  failingLine(line);
  const auto started = Clock::now();
  // A slot is held while the server works on the answer: up to its first byte.
  if (!slot) {
    const bool taken = co_await slots_.Take(server_.timeout);
    if (!taken) {
      throw failure::NoConnection(server_);
    }
    slot.emplace(slots_);
  }
  pausedFailure(); // a failure while this request waited for its slot

  // Where the server is now (an announced one is looked up by its name for every connection),
  // the connection, and the line: each step's failure is kept as this source's policy says.  (A
  // coroutine cannot wait inside a catch block.)
  std::optional<ProtocolError> notFound;
  client::ServerAddress where;
  try {
    where = co_await client::AsyncLocate(server_, options_);
  } catch (const ProtocolError& e) {
    notFound = e;
  }
  if (notFound) {
    failed(*notFound);
  }
  std::optional<client::AsyncRequest> request;
  std::optional<ProtocolError> notConnected;
  try {
    // The connection within the timeout of this request's start, its slot's wait included.
    client::AsyncOptions options = options_;
    if (background) {
      options.receiveBuffer = kBackgroundReceiveBuffer;
    }
    request.emplace(co_await client::AsyncRequest::Connect(where, options, started));
  } catch (const ProtocolError& e) {
    notConnected = e;
  }
  if (notConnected) {
    if (notConnected->kind() == Kind::Refused || notConnected->kind() == Kind::NoAnswer) {
      failed(*notConnected);
    }
    throw *notConnected;
  }
  std::optional<ProtocolError> notAnswered;
  try {
    co_await request->Send(line, client::ReplyCheck(form));
  } catch (const ProtocolError& e) {
    notAnswered = e;
  }
  if (notAnswered) {
    if (notAnswered->kind() == Kind::NoAnswer) {
      lineFailed(line, *notAnswered);
    }
    throw *notAnswered;
  }
  co_return PictureReply(*this, std::move(*request), line);
}

} // namespace picgallery
