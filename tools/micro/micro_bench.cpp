// Micro-benchmarks of the service's hot paths: the line reader of a connection and the pictures
// folder (listing and lookup).  Built only when Google Benchmark is installed; not run by CI.
//
//   build/tools/micro_bench [--benchmark_filter=...]
#include "base/socket.h"
#include "service/connection.h"
#include "service/image_folder.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using picserver::Socket;
using picserver::TIdTCPServerConnection;

// ReadLine on a local stream socket while another thread writes lines of range(0) bytes (and
// LF) in chunks of range(1) bytes, so that a line arrives in pieces as over a network.
void BM_ReadLine(benchmark::State& state) {
  const auto lineLength = static_cast<std::size_t>(state.range(0));
  const auto chunk = static_cast<std::size_t>(state.range(1));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  Socket writerSide{picserver::UniqueFd(fds[1])};
  TIdTCPServerConnection connection{Socket(picserver::UniqueFd(fds[0]))};
  std::string line(lineLength, 'x');
  line.push_back('\n');
  std::thread writer([&] {
    for (;;) {
      for (std::size_t off = 0; off < line.size(); off += chunk) {
        const std::size_t n = std::min(chunk, line.size() - off);
        if (writerSide.send(line.data() + off, n) <= 0) {
          return; // the reader has gone
        }
      }
    }
  });
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string got = connection.ReadLine("\n", -1, -1);
    bytes += got.size() + 1;
    benchmark::DoNotOptimize(got.data());
  }
  connection.CutConnection(); // the writer's next send fails
  writer.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadLine)
    ->Args({10, 11})
    ->Args({1000, 100})
    ->Args({1000, 1460})
    ->Args({16000, 1460})
    ->Args({16000, 16001})
    ->UseRealTime();

// A folder of `count` pictures (and a few other files) under the temporary folder.
class PictureFolder {
public:
  explicit PictureFolder(int count) {
    char pattern[] = "/tmp/micro_bench_XXXXXX";
    path_ = ::mkdtemp(pattern);
    for (int i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "picture_%05d.jpg", i);
      // Created empty and closed at once.
      picserver::UniqueFd(::open((path_ / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
  }
  ~PictureFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }

private:
  std::filesystem::path path_;
};

void BM_Listing(benchmark::State& state) {
  PictureFolder folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    picserver::TImageFolder dir(folder.path());
    std::string listing = dir.Listing();
    benchmark::DoNotOptimize(listing.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Listing)->Arg(1000)->Arg(10000);

void BM_Find(benchmark::State& state) {
  PictureFolder folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    picserver::TImageFolder dir(folder.path());
    auto found = dir.Find("PICTURE_00500.JPG");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Find)->Arg(1000)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
