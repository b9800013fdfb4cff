// loadgen: a closed-loop load generator for the picture service and for an HTTP/1.0 server.
//
// Many client threads run against 127.0.0.1:PORT for a bounded time; each request goes on a
// connection of its own and is read to the end of the stream.  At the end one line of
// "key=value" pairs reports requests/s, MB/s of payload, p50/p99 latency, errors, the client's
// own CPU use and, for the given server processes, their CPU use and peak resident memory.
//
//   loadgen --port N --request lst|pic [--name FILE] [--expect BYTES] [--http]
//           [--concurrency C] [--seconds S] [--drop] [--server-pids PID[,PID...]]
//
// --http   speaks HTTP/1.0 ("GET /NAME", "GET /" for the list) instead of "PIC NAME" / "LST".
// --drop   lets the kernel drop the payload (recv with MSG_TRUNC) instead of copying it out.
// --expect the exact payload size of a picture; any other size counts as an error.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::uint16_t port = 0;
  bool list = false;
  std::string name;
  long long expect = -1;
  bool http = false;
  int concurrency = 1;
  double seconds = 3;
  bool drop = false;
  std::vector<int> serverPids;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "loadgen: %s\nusage: loadgen --port N --request lst|pic [--name FILE] "
               "[--expect BYTES] [--http] [--concurrency C] [--seconds S] [--drop] "
               "[--server-pids PID,...]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage(("missing value for " + arg).c_str());
      }
      return argv[++i];
    };
    if (arg == "--port") {
      o.port = static_cast<std::uint16_t>(std::stoi(value()));
    } else if (arg == "--request") {
      const std::string r = value();
      if (r != "lst" && r != "pic") {
        usage("--request is lst or pic");
      }
      o.list = r == "lst";
    } else if (arg == "--name") {
      o.name = value();
    } else if (arg == "--expect") {
      o.expect = std::stoll(value());
    } else if (arg == "--http") {
      o.http = true;
    } else if (arg == "--concurrency") {
      o.concurrency = std::max(1, std::stoi(value()));
    } else if (arg == "--seconds") {
      o.seconds = std::stod(value());
    } else if (arg == "--drop") {
      o.drop = true;
    } else if (arg == "--server-pids") {
      std::stringstream list(value());
      std::string pid;
      while (std::getline(list, pid, ',')) {
        if (!pid.empty()) {
          o.serverPids.push_back(std::stoi(pid));
        }
      }
    } else {
      usage(("unknown argument " + arg).c_str());
    }
  }
  if (o.port == 0 || (!o.list && o.name.empty())) {
    usage("--port and, for pic, --name are needed");
  }
  return o;
}

// CPU seconds (user + system) that a process has used so far, from /proc/PID/stat.
double processCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')'); // the command name may hold blanks
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14 || n == 15) {
      ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm...:  N kB" value of /proc/PID/status, in KiB; 0 when missing.
long statusKiB(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return 0;
}

// Resets the peak resident size of a process to its current one, so that VmHWM afterwards is the
// peak of this run.  Needs the right to write the process's clear_refs; silently skipped without.
void resetPeak(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

struct Result {
  long long requests = 0;
  long long errors = 0;
  long long busy = 0;
  long long payload = 0;
  std::vector<double> latenciesUs;
};

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// One request on a fresh connection.  Returns the payload size, kBusy for the empty reply of a
// picture request to the service (it had the picture open for another request), or -1 on any
// other failure.
constexpr long long kBusy = -2;

long long oneRequest(const Options& o, const std::string& request, std::vector<char>& buf) {
  const int fd = connectLoopback(o.port);
  if (fd < 0) {
    return -1;
  }
  long long total = 0;
  long long headerEnd = o.http ? -1 : 0;
  std::string head; // the start of an HTTP reply, kept until its header has ended
  // The request is all the client has to say.  To the service the client also ends its stream:
  // that ends a request that the service fails silently (a picture that another request holds
  // open), since the service's next read meets the end of stream and closes, so the reply is
  // empty instead of never coming.  (nginx takes such an end as the client giving up.)
  bool ok = sendAll(fd, request) && (o.http || ::shutdown(fd, SHUT_WR) == 0);
  while (ok) {
    // The header (or the whole reply of a text command) is always read; with --drop the rest of
    // a picture is dropped by the kernel without being copied out.
    const bool dropNow = o.drop && headerEnd >= 0 && !o.list;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), dropNow ? MSG_TRUNC : 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      ok = false;
      break;
    }
    if (n == 0) {
      break;
    }
    if (headerEnd < 0) {
      head.append(buf.data(), static_cast<std::size_t>(std::min<ssize_t>(n, 65536)));
      if (headerEnd < 0) {
        const auto end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
          headerEnd = static_cast<long long>(end + 4);
        }
      }
    }
    total += n;
  }
  ::close(fd);
  if (!ok || headerEnd < 0) {
    return -1;
  }
  if (o.http && head.compare(0, 12, "HTTP/1.1 200") != 0 &&
      head.compare(0, 12, "HTTP/1.0 200") != 0) {
    return -1;
  }
  const long long payload = total - headerEnd;
  if (o.list) {
    return payload > 0 ? payload : -1;
  }
  if (!o.http && payload == 0 && o.expect != 0) {
    return kBusy;
  }
  if (o.expect >= 0 && payload != o.expect) {
    return -1;
  }
  return payload;
}

void clientThread(const Options& o, Clock::time_point end, Result& result) {
  const std::string request =
      o.http ? (o.list ? "GET / HTTP/1.0\r\n\r\n" : "GET /" + o.name + " HTTP/1.0\r\n\r\n")
             : (o.list ? "LST\r\n" : "PIC " + o.name + "\r\n");
  std::vector<char> buf(256 * 1024);
  result.latenciesUs.reserve(1 << 16);
  while (Clock::now() < end) {
    const auto start = Clock::now();
    const long long payload = oneRequest(o, request, buf);
    const auto took = Clock::now() - start;
    if (payload == kBusy) {
      ++result.busy;
      continue;
    }
    if (payload < 0) {
      ++result.errors;
      std::this_thread::sleep_for(std::chrono::milliseconds(1)); // no busy loop on a dead server
      continue;
    }
    ++result.requests;
    result.payload += payload;
    result.latenciesUs.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) {
    return 0;
  }
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

double selfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

} // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  for (int pid : o.serverPids) {
    resetPeak(pid);
  }
  double serverCpu0 = 0;
  for (int pid : o.serverPids) {
    serverCpu0 += processCpuSeconds(pid);
  }
  const double selfCpu0 = selfCpuSeconds();
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<Result> results(static_cast<std::size_t>(o.concurrency));
  {
    std::vector<std::thread> threads;
    for (auto& r : results) {
      threads.emplace_back(clientThread, std::cref(o), end, std::ref(r));
    }
    for (auto& t : threads) {
      t.join();
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double selfCpu = selfCpuSeconds() - selfCpu0;
  double serverCpu = 0;
  long peakKiB = 0;
  long rssKiB = 0;
  for (int pid : o.serverPids) {
    serverCpu += processCpuSeconds(pid);
    peakKiB += statusKiB(pid, "VmHWM");
    rssKiB += statusKiB(pid, "VmRSS");
  }
  serverCpu -= serverCpu0;

  Result all;
  for (auto& r : results) {
    all.requests += r.requests;
    all.errors += r.errors;
    all.busy += r.busy;
    all.payload += r.payload;
    all.latenciesUs.insert(all.latenciesUs.end(), r.latenciesUs.begin(), r.latenciesUs.end());
  }
  const double clientCores = selfCpu / wall;
  std::printf("requests=%lld rps=%.1f mbps=%.2f p50_us=%.0f p99_us=%.0f errors=%lld busy=%lld "
              "client_cpu=%.0f%% server_cpu=%.0f%% server_peak_kib=%ld server_rss_kib=%ld "
              "client_bound=%s\n",
              all.requests, static_cast<double>(all.requests) / wall,
              static_cast<double>(all.payload) / wall / 1e6, percentile(all.latenciesUs, 0.50),
              percentile(all.latenciesUs, 0.99), all.errors, all.busy, clientCores * 100,
              serverCpu / wall * 100, peakKiB, rssKiB, clientCores >= 0.9 ? "yes" : "no");
  return all.requests > 0 ? 0 : 1;
}
