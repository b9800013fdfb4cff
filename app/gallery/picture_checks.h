// When the gallery last checked each picture's content, for as long as the check is trusted
// (Options::thumbnailTrust): within it a picture's thumbnail or preview is shown from the caches
// without fetching the picture again, and its details name why its image was refused.
#pragma once

#include "base/mutex.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace picgallery {

// One check of a picture's content: the thumbnail key its content gave, when, and why the gallery
// refused to make its image, if it did.
struct Checked {
  std::string key;
  std::chrono::steady_clock::time_point at;
  std::string refused;
};

// The recent checks, by the pictures' wire names.  Thread safe.
class PictureChecks {
public:
  // Names whose last check is remembered, at most (a name is a few dozen bytes).
  static constexpr std::size_t kMaxChecked = 100000;

  // `trust`: how long a check stands; none (zero) keeps none.
  explicit PictureChecks(std::chrono::steady_clock::duration trust) : trust_(trust) {}

  // The picture's last check, while it stands.
  std::optional<Checked> Recent(const std::string& wire);
  void Remember(const std::string& wire, Checked check);

private:
  const std::chrono::steady_clock::duration trust_;
  picserver::Mutex mutex_; // guards checked_
  std::unordered_map<std::string, Checked> checked_ GUARDED_BY(mutex_);
};

} // namespace picgallery
