// The files the gallery page needs besides its HTML: app/gallery/web/, built into the program by
// cmake/embed_files.cmake (the definitions are generated at build time).
#pragma once

#include <string_view>

namespace picgallery::assets {

extern const std::string_view kStyleSheet;  // /static/gallery.css
extern const std::string_view kScript;      // /static/gallery.js
extern const std::string_view kIcon;        // /static/icon.svg
extern const std::string_view kPlaceholder; // /static/placeholder.svg, also for thumbnails
extern const std::string_view kUnavailable; // /static/unavailable.svg: a name the picture server
                                            // cannot be asked for (client::CanBeAsked)
extern const std::string_view kNotLoaded;   // /static/not-loaded.svg: what the page shows in
                                            // place of an image that did not load

} // namespace picgallery::assets
