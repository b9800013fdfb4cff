// The files the gallery page needs besides its HTML: app/gallery/web/, built into the program by
// cmake/embed_files.cmake (the definitions are generated at build time).
#pragma once

#include <string_view>

namespace picgallery::assets {

extern const std::string_view kStyleSheet;      // /static/gallery.css
extern const std::string_view kScript;          // /static/gallery.js
extern const std::string_view kIcon;            // /static/icon.svg
extern const std::string_view kPlaceholder;     // /static/placeholder.svg, also for thumbnails
extern const std::string_view kMessagesEnglish; // web/messages/en.json (catalogue.h)
extern const std::string_view kMessagesCzech;   // web/messages/cs.json

} // namespace picgallery::assets
