/*
 * Passes request lines to the picture server, counting the busy slots under a mutex; a caller
 * beyond the limit blocks its thread until another call ends.
 */
#include "app/gallery/fetch_pool.h"

namespace picgallery {

FetchPool::FetchPool(picserver::client::ServerAddress server, std::size_t slots)
    : server_(std::move(server)), slots_(slots == 0 ? 1 : slots) {}

FetchPool::Reply FetchPool::Fetch(std::string_view line) {
  {
    picserver::MutexLock lock(mutex_);
    while (busy_ >= slots_) {
      lock.Wait(freed_);
    }
    ++busy_;
  }
  // Gives the slot back when the fetch throws, too.
  struct Release {
    FetchPool& pool;
    ~Release() {
      {
        picserver::MutexLock lock(pool.mutex_);
        --pool.busy_;
      }
      pool.freed_.notify_one();
    }
  } release{*this};

  return picserver::client::Fetch(server_, line);
}

} // namespace picgallery
