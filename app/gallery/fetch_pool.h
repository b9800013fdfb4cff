// Requests to the picture server, at most a given number at once.
#pragma once

#include "client/exchange.h"
#include "service/mutex.h"

#include <condition_variable>
#include <cstddef>
#include <string>
#include <string_view>

namespace picgallery {

class FetchPool {
public:
  FetchPool(picserver::client::ServerAddress server, std::size_t slots);

  using Reply = picserver::client::Reply;

  // Sends one request line on a connection of its own once a slot is free (callers beyond the
  // slots wait their turn) and returns the whole reply.  Throws picserver::client::ProtocolError
  // when the server refuses, cannot be reached or does not answer within the timeout.  Thread safe.
  Reply Fetch(std::string_view line);

  const picserver::client::ServerAddress& Server() const noexcept { return server_; }

private:
  const picserver::client::ServerAddress server_;
  const std::size_t slots_;
  picserver::Mutex mutex_; // guards busy_
  std::condition_variable freed_;
  std::size_t busy_ GUARDED_BY(mutex_) = 0;
};

} // namespace picgallery
