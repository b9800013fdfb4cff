// Requests to the picture server, at most a given number at once.
#pragma once

#include "app/client/exchange.h"

#include "service/mutex.h"

#include <condition_variable>
#include <cstddef>
#include <string>
#include <string_view>

namespace picgallery {

class FetchPool {
public:
  FetchPool(picclient::ServerAddress server, std::size_t slots);

  struct Reply {
    picclient::ReplyKind kind = picclient::ReplyKind::Data;
    std::string bytes; // the whole reply for Data, empty otherwise
  };

  // Sends one request line on a connection of its own once a slot is free (callers beyond the
  // slots wait their turn) and returns the whole reply.  Throws picclient::ClientError when the
  // server refuses, cannot be reached or does not answer within the timeout.  Thread safe.
  Reply Fetch(std::string_view line);

  const picclient::ServerAddress& Server() const noexcept { return server_; }

private:
  const picclient::ServerAddress server_;
  const std::size_t slots_;
  picserver::Mutex mutex_; // guards busy_
  std::condition_variable freed_;
  std::size_t busy_ GUARDED_BY(mutex_) = 0;
};

} // namespace picgallery
