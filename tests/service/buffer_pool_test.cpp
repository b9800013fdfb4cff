/*
 * Checks which buffers a TBufferPool keeps and when it gives their memory back, watching
 * PooledBytes and the address of the data. A buffer returns to the pool when it goes out of scope,
 * which is why the tests acquire inside inner blocks. The last test puts a connection on top of
 * the pool and compares the pooled bytes after a discarded and a sent collection.
 */
#include "service/buffer_pool.h"

#include "service/connection.h"
#include "service/stream.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace picserver {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLarge = 3 * 1024 * 1024;

TEST(BufferPool, LargeBuffersComeBackForTheNextCollection) {
  TBufferPool pool(10s);
  const char* first = nullptr;
  {
    TCollectionBuffer buffer = pool.Acquire(kLarge);
    ASSERT_GE(buffer.capacity(), kLarge);
    buffer.append("abc", 3);
    first = buffer.data();
  }
  EXPECT_GE(pool.PooledBytes(), kLarge);
  // Asking for a little less than before lets the kept buffer serve the request. The same address
  // shows the memory is reused; it must come back empty and no longer count as pooled.
  TCollectionBuffer again = pool.Acquire(kLarge - 100);
  EXPECT_EQ(again.data(), first);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(pool.PooledBytes(), 0u);
}

TEST(BufferPool, SmallBuffersAreNotKeptAndIdleOnesAreGivenBack) {
  TBufferPool pool(50ms);
  { TCollectionBuffer small = pool.Acquire(1000); }
  EXPECT_EQ(pool.PooledBytes(), 0u);
  { TCollectionBuffer large = pool.Acquire(kLarge); }
  EXPECT_GT(pool.PooledBytes(), 0u);
  pool.TrimIdle(); // not idle long enough yet
  EXPECT_GT(pool.PooledBytes(), 0u);
  std::this_thread::sleep_for(400ms); // past the idle while and TrimIdle's own rate limit
  pool.TrimIdle();
  EXPECT_EQ(pool.PooledBytes(), 0u);
}

TEST(BufferPool, KeepsAtMostItsBound) {
  TBufferPool pool(10s);
  {
    // The vector keeps all buffers alive together, so none can be reused by the next Acquire;
    // leaving the block then returns four more than the pool may keep.
    std::vector<TCollectionBuffer> many;
    for (std::size_t i = 0; i < TBufferPool::kMaxPooledBuffers + 4; ++i) {
      many.push_back(pool.Acquire(TBufferPool::kMinPooled));
    }
  }
  EXPECT_LE(pool.PooledBytes(), TBufferPool::kMaxPooledBuffers * (1u << 20));
  EXPECT_LE(pool.PooledBytes(), TBufferPool::kMaxPooledBytes);
}

// A collection on a pooled connection sends the picture's bytes exactly, and its memory is back
// in the pool once the collection has ended, sent or discarded.
TEST(BufferPool, ConnectionCollectsIntoPooledMemoryAndGivesItBack) {
  TBufferPool pool(10s);
  test::SocketPair pair;
  TIdTCPServerConnection conn(std::move(pair.accepted), nullptr, &pool);
  const std::string bytes = test::patternBytes(kLarge + 12345);

  TMemoryStream discarded(bytes);
  conn.BeginWriteBuffer(-1);
  conn.SendStream(discarded, true, false, 0);
  conn.DiscardWriteBuffer();
  const std::size_t pooled = pool.PooledBytes();
  EXPECT_GE(pooled, bytes.size());

  TMemoryStream stream(bytes);
  // The collection is larger than the socket may hold, so sending needs its own thread while this
  // one reads. readAll ends once the connection is closed.
  std::thread sender([&] {
    conn.BeginWriteBuffer(-1);
    conn.WriteLine("head");
    conn.SendStream(stream, true, false, 0);
    conn.EndWriteBuffer();
    conn.CloseConnection();
  });
  const auto got = pair.client->readAll();
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == "head\r\n" + bytes);
  // An unchanged total shows that the second collection took the first one's memory and returned
  // it.
  EXPECT_EQ(pool.PooledBytes(), pooled);
}

} // namespace
} // namespace picserver
