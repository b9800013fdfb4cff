/*
 * Draws a one-line transfer display on standard error with a label, the bytes so far, the average
 * rate and a moving marker. Add counts bytes and redraws when enough time has passed. Clear wipes
 * the line so that other messages start clean, and Restart also zeroes the count and the clock for
 * a repeated transfer. When standard error is not a terminal, nothing is drawn.
 */
#include "app/client/progress.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace picclient {
namespace {

std::string humanBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // 1536 becomes "1.5 KiB"; the bound on `unit` leaves anything larger in TiB.
  while (bytes >= 1024.0 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

std::size_t terminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

// The first `columns` characters of UTF-8 text, never cutting a character in two.
std::string firstColumns(const std::string& text, std::size_t columns) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so they are not counted, and the cut falls
    // just before the first character too many.
    if ((static_cast<unsigned char>(text[i]) & 0xC0u) != 0x80u && chars++ == columns) {
      return text.substr(0, i);
    }
  }
  return text;
}

} // namespace

Progress::Progress(std::string label)
    : enabled_(::isatty(STDERR_FILENO) == 1), label_(std::move(label)), start_(Clock::now()) {}

void Progress::Add(std::size_t bytes) {
  bytes_ += bytes;
  if (!enabled_) {
    return;
  }
  const auto now = Clock::now();
  // The first drawing waits for kDelay; later ones are at least kInterval apart.
  if (now - start_ >= kDelay && (!drawn_ || now - lastDraw_ >= kInterval)) {
    draw(now);
  }
}

void Progress::draw(Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const std::string figures = "  " + humanBytes(static_cast<double>(bytes_)) + "  " +
                              humanBytes(static_cast<double>(bytes_) / elapsed) + "/s ";
  // A marker that travels to and fro inside the brackets while bytes come in.
  static constexpr std::size_t kTrack = 20;
  const auto step = static_cast<std::size_t>(elapsed * 10.0) % (2 * (kTrack - 3));
  // `step` runs from 0 to 33 and is mirrored from 17 on: 20 gives 34 - 20 = 14, so the marker
  // turns back at the bracket.
  const std::size_t at = step < kTrack - 3 ? step : 2 * (kTrack - 3) - step;
  std::string bar(kTrack, ' ');
  bar.replace(at, 3, "<=>");

  const std::size_t columns = terminalColumns();
  const std::size_t fixed = figures.size() + kTrack + 3;
  const std::string label = columns > fixed + 8 ? firstColumns(label_, columns - fixed) : "";
  std::fprintf(stderr, "\r\033[K%s%s[%s]", label.c_str(), figures.c_str(), bar.c_str());
  std::fflush(stderr);
  drawn_ = true;
  lastDraw_ = now;
}

void Progress::Clear() {
  if (drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }
}

void Progress::Restart() {
  Clear();
  bytes_ = 0;
  start_ = Clock::now();
}

} // namespace picclient
