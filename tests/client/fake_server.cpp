/*
 * Runs a one-connection-at-a-time server on its own thread and reads back what a client left on
 * disk. The thread waits until the port listens, then accepts, reads one line, records it under
 * the mutex and calls the test's answer. Each wait is short or watches the stop flag, because the
 * destructor sets that flag and then joins the thread.
 */
#include "fake_server.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace picclient::test {

using namespace std::chrono_literals;

FakeServer::FakeServer(Answer answer, bool refusing)
    : answer_(std::move(answer)),
      listener_(picserver::test::Listener::Options{.listen = !refusing}), listening_(!refusing) {
  thread_ = std::thread([this] { serve(); });
}

void FakeServer::Listen() {
  if (!listening_) {
    listener_.socket().listen(16);
    listening_ = true;
  }
}

FakeServer::~FakeServer() {
  stop_ = true;
  thread_.join();
}

std::vector<std::string> FakeServer::requests() {
  picserver::MutexLock lock(mutex_);
  return requests_;
}

void FakeServer::pause(std::chrono::milliseconds wait) const {
  for (auto waited = 0ms; waited < wait && !stop_; waited += 10ms) {
    std::this_thread::sleep_for(10ms);
  }
}

void FakeServer::serve() {
  while (!listening_ && !stop_) {
    std::this_thread::sleep_for(5ms);
  }
  while (!stop_) {
    if (listener_.socket().waitReadable(20) <= 0) {
      continue;
    }
    picserver::Socket client = listener_.accept();
    std::string line;
    char c = 0;
    // Reading byte by byte stops exactly at the LF. A closed connection or 5 s of silence ends the
    // line too, and what came so far is still recorded and answered.
    while (!stop_ && client.waitReadable(5000) > 0 && client.receive(&c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    if (line.ends_with('\r')) {
      line.pop_back();
    }
    {
      picserver::MutexLock lock(mutex_);
      requests_.push_back(line);
    }
    answer_(line, client);
    if (client.valid()) {
      client.shutdownBoth();
    }
  }
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace picclient::test
