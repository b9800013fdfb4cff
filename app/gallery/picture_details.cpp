#include "app/gallery/picture_details.h"

namespace picgallery {

PictureDetails ReadPictureDetails(std::string_view) {
  return {};
}

} // namespace picgallery
