#include "app/gallery/zip_stream.h"

#include <stdexcept>

namespace picgallery {

struct ZipStream::Impl {};

ZipStream::ZipStream() : impl_(std::make_unique<Impl>()) {}
ZipStream::~ZipStream() = default;
void ZipStream::Begin(std::string_view, std::optional<std::uint64_t>, std::time_t) {
  throw std::runtime_error("not written yet");
}
void ZipStream::Write(std::string_view) {}
void ZipStream::Finish() {}
std::string ZipStream::Take() {
  return {};
}

} // namespace picgallery
