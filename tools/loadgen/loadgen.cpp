// loadgen: a closed-loop load generator for the picture service and for an HTTP/1.0 server.
//
// Many client threads run against 127.0.0.1:PORT for a bounded time.  Each behaves like an
// ordinary client: every request goes on a connection of its own, the client sends its line and
// reads until the end of the stream, and gives up after --timeout seconds (connect included).  A
// request that gets no whole reply in that time counts as a timeout.  At the end one line of
// "key=value" pairs reports requests/s and MB/s of payload (of the requests that ended within
// --seconds), p50/p99/max latency (of all requests served), errors, timeouts, the
// client's own CPU use and, for the given server processes, their CPU use, their CPU time per
// request and their resident memory: before the run, at its end and at its peak.
//
// The measured window is the --seconds from the start: the requests counted in requests/s are the
// ones that ended within it, and the CPU figures are the deltas over that same window (the server
// processes' utime + stime from /proc/PID/stat, threads included, summed over the PIDs), taken at
// its end; requests still running then finish (or time out) afterwards, outside the window.
//   server_cpu                   % of one core over the window
//   server_cpu_us_per_req        server CPU µs over the window / requests ended within it
//                                ("-" when none did)
//   server_rss_before_kib        resident memory before the run (VmRSS)
//   server_peak_kib              peak resident memory during the run (VmHWM, reset at the start
//                                by writing 5 to /proc/PID/clear_refs)
//   server_peak_above_idle_kib   server_peak_kib - server_rss_before_kib
//   server_rss_kib               resident memory when the last client has ended
// All memory figures are sums over the PIDs.  A proxy between the clients and the servers (its
// PIDs given with --proxy-pids) is measured apart from them, over the same window:
//   proxy_cpu                    % of one core
//   proxy_cpu_us_per_req         proxy CPU µs / requests ended within the window
//
//   loadgen --port N --request lst|pic|gallery|stalled [--name FILE] [--expect BYTES]
//           [--names LIST] [--http] [--concurrency C] [--seconds S] [--timeout S] [--drop]
//           [--sources N] [--hold S] [--server-pids PID[,PID...]] [--proxy-pids PID[,PID...]]
//
// --http    speaks HTTP/1.0 ("GET /NAME", "GET /" for the list) instead of "PIC NAME" / "LST".
// --drop    lets the kernel drop the payload (recv with MSG_TRUNC) instead of copying it out.
// --expect  the exact payload size of a picture; any other size counts as an error.
// gallery   each request asks for the next picture of LIST (lines "NAME SIZE"; any other size
//           counts as an error); client thread i starts at the i-th of C equal parts of the list
//           and walks on from there, wrapping round at its end.
// stalled   clients that stop reading: C connections at once, connection i from 127.0.0.(2 + i %
//           --sources) (127.0.0.1 without --sources), each asking for the i-th picture of LIST
//           and reading nothing for --hold seconds (default 3); then each reads its reply to the
//           end (any other size counts as an error), within --timeout from then.  The measured
//           window is the whole run, --seconds is not used; the servers' peak memory covers the
//           stall and the reading after it.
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
#include <poll.h>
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
  bool gallery = false;
  std::string name;
  long long expect = -1;
  std::vector<std::pair<std::string, long long>> names; // the gallery: name and size
  bool http = false;
  int concurrency = 1;
  double seconds = 3;
  double timeout = 10;
  bool drop = false;
  bool stalled = false;
  int sources = 0;
  double hold = 3;
  std::vector<int> serverPids;
  std::vector<int> proxyPids;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "loadgen: %s\nusage: loadgen --port N --request lst|pic|gallery|stalled "
               "[--name FILE] [--expect BYTES] [--names LIST] [--http] [--concurrency C] "
               "[--seconds S] [--timeout S] [--drop] [--sources N] [--hold S] "
               "[--server-pids PID,...] [--proxy-pids PID,...]\n",
               why);
  std::exit(2);
}

// "PID,PID,...": the numbers, empty items skipped.
std::vector<int> pidList(const std::string& text) {
  std::vector<int> pids;
  std::stringstream list(text);
  std::string pid;
  while (std::getline(list, pid, ',')) {
    if (!pid.empty()) {
      pids.push_back(std::stoi(pid));
    }
  }
  return pids;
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
      if (r != "lst" && r != "pic" && r != "gallery" && r != "stalled") {
        usage("--request is lst, pic, gallery or stalled");
      }
      o.list = r == "lst";
      o.gallery = r == "gallery";
      o.stalled = r == "stalled";
    } else if (arg == "--name") {
      o.name = value();
    } else if (arg == "--names") {
      std::ifstream in(value());
      std::string name;
      long long size = 0;
      while (in >> name >> size) {
        o.names.emplace_back(name, size);
      }
    } else if (arg == "--expect") {
      o.expect = std::stoll(value());
    } else if (arg == "--http") {
      o.http = true;
    } else if (arg == "--concurrency") {
      o.concurrency = std::max(1, std::stoi(value()));
    } else if (arg == "--seconds") {
      o.seconds = std::stod(value());
    } else if (arg == "--timeout") {
      o.timeout = std::stod(value());
    } else if (arg == "--drop") {
      o.drop = true;
    } else if (arg == "--sources") {
      o.sources = std::max(0, std::stoi(value()));
    } else if (arg == "--hold") {
      o.hold = std::stod(value());
    } else if (arg == "--server-pids") {
      o.serverPids = pidList(value());
    } else if (arg == "--proxy-pids") {
      o.proxyPids = pidList(value());
    } else {
      usage(("unknown argument " + arg).c_str());
    }
  }
  const bool named = o.gallery || o.stalled;
  if (o.port == 0 || (!o.list && !named && o.name.empty()) || (named && o.names.empty())) {
    usage("--port and, for pic, --name and, for gallery and stalled, a non-empty --names are "
          "needed");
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

// The CPU seconds of all the given processes together.
double cpuSeconds(const std::vector<int>& pids) {
  double sum = 0;
  for (int pid : pids) {
    sum += processCpuSeconds(pid);
  }
  return sum;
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
  long long inTime = 0; // requests that ended within the measured time
  long long inTimePayload = 0;
  long long errors = 0;
  long long timeouts = 0;
  long long payload = 0;
  std::vector<double> latenciesUs;
};

// How much of the request's time is left, in whole milliseconds (at least 1 while any is left).
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// An IPv4 address (host byte order) and port.
sockaddr_in ipv4(std::uint32_t address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(address);
  return addr;
}

// Closes fd after a failed call and returns -1 with that call's errno.
int closeFailed(int fd) {
  const int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

// Connects within the request's time: connect() waits at most the socket's send timeout.  From
// the address `source` of 127.0.0.0/8 (host byte order), or 127.0.0.1 when it is 0.
int connectLoopback(std::uint16_t port, Clock::time_point deadline, std::uint32_t source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const sockaddr_in from = ipv4(source, 0);
  if (source != 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    return closeFailed(fd);
  }
  const int ms = std::max(1, msLeft(deadline));
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const sockaddr_in to = ipv4(INADDR_LOOPBACK, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return closeFailed(fd);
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

// One request on a fresh connection, as an ordinary client makes it: the line is sent, the
// sending direction stays open, and the reply is read until the server ends the stream.  Returns
// the payload size, kTimedOut when the reply has not ended within the client's time, or -1 on any
// other failure.  A client that stalls (readFrom later than now) reads nothing before readFrom,
// and has the client's time from then on.
constexpr long long kTimedOut = -2;

long long oneRequest(const Options& o, const std::string& request, long long expect,
                     std::vector<char>& buf, std::uint32_t source = 0,
                     Clock::time_point readFrom = {}) {
  const auto timeout =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));
  auto deadline = Clock::now() + timeout;
  const int fd = connectLoopback(o.port, deadline, source);
  if (fd < 0) {
    return errno == EINPROGRESS || errno == EAGAIN || errno == ETIMEDOUT ? kTimedOut : -1;
  }
  long long total = 0;
  long long headerEnd = o.http ? -1 : 0;
  std::string head; // the start of an HTTP reply, kept until its header has ended
  bool ok = sendAll(fd, request);
  if (ok && readFrom > Clock::now()) {
    std::this_thread::sleep_until(readFrom);
    deadline = readFrom + timeout;
  }
  while (ok) {
    pollfd readable{fd, POLLIN, 0};
    const int ms = msLeft(deadline);
    const int ready = ms > 0 ? ::poll(&readable, 1, ms) : 0;
    if (ready == 0) {
      ::close(fd);
      return kTimedOut;
    }
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      ok = false;
      break;
    }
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
  if (expect >= 0 && payload != expect) {
    return -1;
  }
  return payload;
}

std::string requestLine(const Options& o, const std::string& name) {
  if (o.http) {
    return o.list ? "GET / HTTP/1.0\r\n\r\n" : "GET /" + name + " HTTP/1.0\r\n\r\n";
  }
  return o.list ? "LST\r\n" : "PIC " + name + "\r\n";
}

void clientThread(const Options& o, std::size_t index, Clock::time_point end, Result& result) {
  // The gallery's requests, made once; a single picture or the list is one request.
  std::vector<std::pair<std::string, long long>> requests;
  if (o.gallery) {
    for (const auto& [name, size] : o.names) {
      requests.emplace_back(requestLine(o, name), size);
    }
  } else {
    requests.emplace_back(requestLine(o, o.name), o.expect);
  }
  std::size_t next = index * requests.size() / static_cast<std::size_t>(o.concurrency);
  std::vector<char> buf(256 * 1024);
  result.latenciesUs.reserve(1 << 16);
  while (Clock::now() < end) {
    const auto& [request, expect] = requests[next];
    next = (next + 1) % requests.size();
    const auto start = Clock::now();
    const long long payload = oneRequest(o, request, expect, buf);
    const auto took = Clock::now() - start;
    if (payload == kTimedOut) {
      ++result.timeouts;
      continue;
    }
    if (payload < 0) {
      ++result.errors;
      std::this_thread::sleep_for(std::chrono::milliseconds(1)); // no busy loop on a dead server
      continue;
    }
    ++result.requests;
    result.payload += payload;
    if (start + took <= end) {
      ++result.inTime;
      result.inTimePayload += payload;
    }
    result.latenciesUs.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
}

// One stalled client (see --request stalled): its request, made at once, read from readFrom on.
void stalledClient(const Options& o, std::size_t index, Clock::time_point readFrom,
                   Result& result) {
  const auto& [name, size] = o.names[index % o.names.size()];
  const std::uint32_t source =
      o.sources > 0 ? (127u << 24) + 2 +
                          static_cast<std::uint32_t>(index) % static_cast<std::uint32_t>(o.sources)
                    : 0;
  std::vector<char> buf(256 * 1024);
  const auto start = Clock::now();
  const long long payload = oneRequest(o, requestLine(o, name), size, buf, source, readFrom);
  if (payload == kTimedOut) {
    ++result.timeouts;
  } else if (payload < 0) {
    ++result.errors;
  } else {
    ++result.requests;
    ++result.inTime;
    result.payload += payload;
    result.inTimePayload += payload;
    result.latenciesUs.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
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
  long rssBeforeKiB = 0;
  for (int pid : o.serverPids) {
    resetPeak(pid);
    rssBeforeKiB += statusKiB(pid, "VmRSS");
  }
  const double serverCpu0 = cpuSeconds(o.serverPids);
  const double proxyCpu0 = cpuSeconds(o.proxyPids);
  const double selfCpu0 = selfCpuSeconds();
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<Result> results(static_cast<std::size_t>(o.concurrency));
  double seconds = o.seconds; // the measured window
  double serverCpu = 0;       // over the measured window
  double proxyCpu = 0;
  double selfCpu = 0;
  const auto measure = [&] {
    serverCpu = cpuSeconds(o.serverPids) - serverCpu0;
    proxyCpu = cpuSeconds(o.proxyPids) - proxyCpu0;
    selfCpu = selfCpuSeconds() - selfCpu0;
  };
  if (o.stalled) {
    const auto readFrom =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.hold));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back(stalledClient, std::cref(o), i, readFrom, std::ref(results[i]));
    }
    for (auto& t : threads) {
      t.join();
    }
    measure();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } else {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back(clientThread, std::cref(o), i, end, std::ref(results[i]));
    }
    std::this_thread::sleep_until(end);
    measure();
    for (auto& t : threads) {
      t.join();
    }
  }
  long peakKiB = 0;
  long rssKiB = 0;
  for (int pid : o.serverPids) {
    peakKiB += statusKiB(pid, "VmHWM");
    rssKiB += statusKiB(pid, "VmRSS");
  }

  Result all;
  for (auto& r : results) {
    all.requests += r.requests;
    all.inTime += r.inTime;
    all.inTimePayload += r.inTimePayload;
    all.errors += r.errors;
    all.timeouts += r.timeouts;
    all.payload += r.payload;
    all.latenciesUs.insert(all.latenciesUs.end(), r.latenciesUs.begin(), r.latenciesUs.end());
  }
  const double clientCores = selfCpu / seconds;
  auto perRequest = [&](double cpu) {
    char text[32] = "-";
    if (all.inTime > 0) {
      std::snprintf(text, sizeof text, "%.1f", cpu * 1e6 / static_cast<double>(all.inTime));
    }
    return std::string(text);
  };
  std::printf("requests=%lld rps=%.1f mbps=%.2f p50_us=%.0f p99_us=%.0f max_us=%.0f errors=%lld "
              "timeouts=%lld "
              "client_cpu=%.0f%% server_cpu=%.0f%% server_cpu_us_per_req=%s "
              "server_rss_before_kib=%ld server_peak_kib=%ld server_peak_above_idle_kib=%ld "
              "server_rss_kib=%ld client_bound=%s",
              all.requests, static_cast<double>(all.inTime) / seconds,
              static_cast<double>(all.inTimePayload) / seconds / 1e6,
              percentile(all.latenciesUs, 0.50), percentile(all.latenciesUs, 0.99),
              percentile(all.latenciesUs, 1.0), all.errors, all.timeouts, clientCores * 100,
              serverCpu / seconds * 100, perRequest(serverCpu).c_str(), rssBeforeKiB, peakKiB,
              std::max(0L, peakKiB - rssBeforeKiB), rssKiB, clientCores >= 0.9 ? "yes" : "no");
  if (!o.proxyPids.empty()) {
    std::printf(" proxy_cpu=%.0f%% proxy_cpu_us_per_req=%s", proxyCpu / seconds * 100,
                perRequest(proxyCpu).c_str());
  }
  std::printf("\n");
  return all.requests > 0 ? 0 : 1;
}
