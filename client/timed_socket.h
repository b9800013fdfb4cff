// A TCP socket whose operations are cut when a deadline passes: the deadline cancels whatever
// operation is under way then, and the one that waited sees timedOut.  One deadline at a time;
// arming a new one voids the last.  Used on one event loop only: by the asynchronous exchange
// for its connection to a picture server, and by the gallery for its browsers' connections.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace picserver::client {

class TimedSocket : public std::enable_shared_from_this<TimedSocket> {
public:
  using Clock = std::chrono::steady_clock;

  explicit TimedSocket(boost::asio::ip::tcp::socket s)
      : socket(std::move(s)), timer_(socket.get_executor()) {}
  virtual ~TimedSocket() = default;
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;

  void arm(Clock::time_point deadline) {
    timedOut = false;
    timer_.expires_at(deadline);
    // The wait holds the socket alive: a deadline that passes as the socket's owner lets go of
    // it still finds it.
    timer_.async_wait(
        [self = shared_from_this(), generation = ++armed_](const boost::system::error_code& ec) {
          if (!ec && generation == self->armed_) {
            self->timedOut = true;
            boost::system::error_code ignored;
            self->socket.cancel(ignored);
          }
        });
  }
  void arm(Clock::duration limit) { arm(Clock::now() + limit); }
  void disarm() {
    ++armed_;
    timer_.cancel();
  }

  boost::asio::ip::tcp::socket socket;
  bool timedOut = false;

private:
  boost::asio::steady_timer timer_;
  unsigned armed_ = 0; // the generation of the latest deadline; older ones are void
};

} // namespace picserver::client
