/*
 * Gives the tests a scratch folder, TCP peers, a recorder for reports and a running service to
 * talk to. ServedFolder starts the service on a folder of pictures, and its request() goes through
 * a fresh Client, which sends and then reads until the stream ends. Setup failures become
 * exceptions, while the timed reads tell a timeout in their result. One mutex guards the
 * recorder's lists, since reports may come from other threads than the test's. A process-wide flag
 * makes thread starts fail on demand.
 */
#include "test_support.h"

#include <atomic>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include <fstream>

namespace picserver::test {

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so templ holds the real folder name only after the
  // call.
  std::string templ = (std::filesystem::temp_directory_path() / "picserver-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failures there instead of throwing a filesystem error
  // out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& bytes) const {
  const auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary: it closes at the end of this statement, so the bytes have left its
  // buffer before the path is returned.
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

// Delegating first means the object counts as constructed when connect fails, so the throw still
// runs the destructor.
Client::Client(std::uint16_t port) : Client() {
  if (!connect(port)) {
    throw std::runtime_error("connect failed: errno " + std::to_string(errno));
  }
}

Client::Client() : socket_(Socket::createTCP()) {
  if (!socket_.valid()) {
    throw std::runtime_error("socket failed: errno " + std::to_string(errno));
  }
}

bool Client::bindSource(const std::string& address) {
  return socket_.bindIPv4(address, 0) == 0;
}

// Call it before connect(): TCP settles the window scale in the handshake, from the buffer size of
// that moment.
void Client::setReceiveBuffer(int bytes) {
  ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool Client::connect(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(socket_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

void Client::send(std::string_view bytes) {
  if (!sendAll(bytes)) {
    throw std::runtime_error("send failed: errno " + std::to_string(errno));
  }
}

// One send may take only part of the bytes, so the rest is offered again. On false, a first part
// may already be out.
bool Client::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = socket_.send(bytes.data(), bytes.size());
    if (n < 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A timeout drops whatever had arrived; readFor() returns those bytes instead.
std::optional<std::string> Client::readAll(std::chrono::milliseconds timeout) {
  std::string all;
  if (!receiveUntil(all, timeout)) {
    return std::nullopt;
  }
  return all;
}

std::string Client::readFor(std::chrono::milliseconds wait) {
  std::string got;
  receiveUntil(got, wait);
  return got;
}

// The wait covers the whole read, not each chunk: with 10 s given and data after 9 s, 1 s is left
// for the rest. Less than a whole millisecond left counts as a timeout. The bytes received so far
// stay in got either way.
bool Client::receiveUntil(std::string& got, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || socket_.waitReadable(static_cast<int>(left.count())) <= 0) {
      return false;
    }
    const ssize_t n = socket_.receive(buf, sizeof buf);
    if (n <= 0) {
      return true; // end of stream (or a reset after it)
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Here the wait starts afresh with each chunk, so a slow but steady sender can take longer than
// quiet in total. The result is shorter than n after silence, an end or an error.
std::string Client::readUpTo(std::size_t n, std::chrono::milliseconds quiet) {
  std::string got(n, '\0');
  std::size_t have = 0;
  while (have < n && socket_.waitReadable(static_cast<int>(quiet.count())) == 1) {
    const ssize_t r = socket_.receive(got.data() + have, n - have);
    if (r <= 0) {
      break;
    }
    have += static_cast<std::size_t>(r);
  }
  got.resize(have);
  return got;
}

// Timeout stands unless a receive says otherwise: 0 is the orderly end, and a negative result
// counts as a reset.
Client::Reply Client::readToEnding(std::chrono::milliseconds quiet) {
  Reply reply{{}, Ending::Timeout};
  char buf[65536];
  while (socket_.waitReadable(static_cast<int>(quiet.count())) == 1) {
    const ssize_t n = socket_.receive(buf, sizeof buf);
    if (n > 0) {
      reply.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    reply.ending = n == 0 ? Ending::End : Ending::Reset;
    break;
  }
  return reply;
}

// FIONREAD only counts the bytes that wait in the receive queue; they remain there for a later
// read.
std::size_t Client::queuedBytes() const {
  int queued = 0;
  if (::ioctl(socket_.fd(), FIONREAD, &queued) != 0 || queued < 0) {
    return 0;
  }
  return static_cast<std::size_t>(queued);
}

// GoogleTest finds this overload by the type's namespace and prints these words in a failed
// expectation.
void PrintTo(Client::Ending ending, std::ostream* out) {
  switch (ending) {
  case Client::Ending::End:
    *out << "the end of the stream";
    return;
  case Client::Ending::Reset:
    *out << "a reset";
    return;
  case Client::Ending::Timeout:
    *out << "nothing more within the wait";
    return;
  }
}

// Readable means data or an end, and only receiving tells which. If data was waiting, the answer
// is false and one byte of it is consumed.
bool Client::closedWithin(std::chrono::milliseconds wait) {
  if (socket_.waitReadable(static_cast<int>(wait.count())) <= 0) {
    return false;
  }
  char c;
  return socket_.receive(&c, 1) <= 0;
}

void Client::reset() {
  // Lingering switched on with zero seconds makes close drop unsent data and send a reset instead
  // of the orderly end.
  linger l{1, 0};
  ::setsockopt(socket_.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  socket_.close();
}

// Only the sending half closes: the peer reads an end of stream, and its reply can still be
// received.
void Client::shutdownSending() {
  ::shutdown(socket_.fd(), SHUT_WR);
}

Listener::Listener(const Options& options) : socket_(Socket::createTCP()) {
  std::string ip;
  if (!socket_.valid() || socket_.bindIPv4(options.ip, 0) != 0 ||
      (options.listen && socket_.listen(options.backlog) != 0) ||
      socket_.localAddress(ip, port_) != 0) {
    throw std::runtime_error("listener failed: errno " + std::to_string(errno));
  }
}

// The kernel completes the handshake into the backlog, so connecting before accept() does not
// block this single thread. The listener closes on return; the accepted connection lives on.
SocketPair::SocketPair() {
  Listener listener({.backlog = 1});
  client.emplace(listener.port());
  accepted = listener.accept();
}

// Both lists grow under the same lock, so entry i of threads_ belongs to entry i of reports_.
void RecordingReporter::PictureSent(const std::string& path) {
  MutexLock lock(mutex_);
  reports_.push_back({false, path});
  threads_.push_back(::gettid());
  changed_.notify_all();
}

void RecordingReporter::Failure(const std::string& text) {
  MutexLock lock(mutex_);
  reports_.push_back({true, text});
  threads_.push_back(::gettid());
  changed_.notify_all();
}

pid_t RecordingReporter::threadOf(std::size_t i) const {
  MutexLock lock(mutex_);
  return i < threads_.size() ? threads_[i] : 0;
}

std::vector<RecordingReporter::Report> RecordingReporter::reports() const {
  MutexLock lock(mutex_);
  return reports_;
}

std::vector<std::string> RecordingReporter::failures() const {
  MutexLock lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& r : reports_) {
    if (r.failure) {
      texts.push_back(r.text);
    }
  }
  return texts;
}

// The count is looked at again after a timeout, as the last report may have come just as the wait
// ran out.
bool RecordingReporter::waitFor(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  while (reports_.size() < n) {
    if (!lock.WaitUntil(changed_, deadline)) {
      return reports_.size() >= n;
    }
  }
  return true;
}

// SIOCOUTQ counts what the peer has not acknowledged yet, whether already sent or still queued.
std::size_t unacknowledgedBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
    return 0;
  }
  return static_cast<std::size_t>(queued);
}

namespace {
std::atomic<bool> failThreadStarts{false};
} // namespace

// EAGAIN is what pthread_create itself returns when resources run out, so callers take their
// ordinary failure path.
int StartThreadUnlessFailing(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*),
                             void* arg) {
  return failThreadStarts.load() ? EAGAIN : pthread_create(thread, attr, run, arg);
}

void FailThreadStarts(bool fail) {
  failThreadStarts.store(fail);
}

ServedFolder::ServedFolder(const std::filesystem::path& images,
                           TWorkerThreadCache::ThreadStart startThread)
    : service(reports, images.string(), startThread), handler(service.Handler()),
      server(service.Server()) {
  service.Start("127.0.0.1", 0);
}

ServedFolder::~ServedFolder() {
  // An exception that leaves a destructor would end the whole test program.
  try {
    service.Stop();
  } catch (...) {
  }
}

// The reply is complete only when the service closes the connection, so the bytes must be a
// request that leads to that.
std::string ServedFolder::request(const std::string& bytes) {
  Client client(port());
  client.send(bytes);
  auto reply = client.readAll();
  if (!reply) {
    throw std::runtime_error("no reply within the wait");
  }
  return *reply;
}

// Linux stamps files from the coarse clock, which stands still between ticks. Once it is strictly
// past both times, a new change gets a later stamp: a file stamped 10.004 is ready when the clock
// shows 10.008, not while it still shows 10.004.
bool waitPastLastChange(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return false;
  }
  const auto nanos = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  return eventually(
      [&] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return nanos(now) > std::max(nanos(st.st_mtim), nanos(st.st_ctim));
      },
      timeout);
}

// The standard fixes this generator's output, so a seed gives the same bytes in every run; the
// cast keeps the low 8 bits of each number.
std::string patternBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(n, '\0');
  for (auto& c : bytes) {
    c = static_cast<char>(gen());
  }
  return bytes;
}

} // namespace picserver::test
