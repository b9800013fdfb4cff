// A progress line on standard error for long transfers.  The reply carries no length, so it shows
// the bytes received so far, the rate and a moving marker.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace picclient {

class Progress {
public:
  // Enabled only when standard error is a terminal; draws nothing until the transfer has lasted
  // kDelay, then redraws at most every kInterval.
  static constexpr std::chrono::milliseconds kDelay{300};
  static constexpr std::chrono::milliseconds kInterval{100};

  explicit Progress(std::string label);
  ~Progress() { Clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Add(std::size_t bytes);
  // Erases the line if one was drawn.
  void Clear();
  // Erases the line and counts from nothing again, for a transfer that starts over.
  void Restart();

private:
  using Clock = std::chrono::steady_clock;
  void draw(Clock::time_point now);

  bool enabled_;
  bool drawn_ = false;
  std::string label_;
  std::size_t bytes_ = 0;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
};

} // namespace picclient
