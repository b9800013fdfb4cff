// The gallery's documents: the page of pictures, the error page, and the picture list as JSON.
// Markup comes only from the templates under web/ filled with escaped text (html.h).
#pragma once

#include "app/gallery/html.h"
#include "app/gallery/picture_details.h"

#include <cstdint>

#include <string>
#include <string_view>
#include <vector>

namespace picgallery {

// A listed picture name: its bytes as the picture server listed them, and its UTF-8 form
// (picserver::client::LocalName) as the page shows it.
struct ListedName {
  std::string wire;
  std::string shown;
};

// The picture server as one visitor's pages name it (ServerNaming, server_naming.h).
struct ServerName {
  std::string text;       // "Pictures on hosta", "192.168.1.7:5050", "hosta:5050"
  bool announced = false; // text is the name it is announced under
};

// The gallery document for the names in the order given, on the picture server as this visitor's
// pages name it (its title: the name it is announced under, else "Pictures on HOST:PORT").  A name
// the picture server can be asked for (picserver::client::CanBeAsked) is a link to /pictures/<wire>
// with the thumbnail /thumbnails/<wire>; any other is an unavailable item in the same card look: no
// link, the picture /static/unavailable.svg and the name. `share` is the ShareDialog of the
// gallery's address for other devices, or nothing.
Html GalleryPage(const ServerName& server, const std::vector<ListedName>& names,
                 const Html& share = Html());

// The button "Open on another device" and its dialog: the address as a link and as a QR code
// (inline SVG, made here).  Throws std::length_error for an address too long for a QR code.
Html ShareDialog(std::string_view url);

// The error document for an HTTP status: the heading "404 Not found" and so on, and the text
// (UTF-8) with its bidirectional control characters shown as marks such as "[U+202E]", so that none
// of them can turn the text around.
Html ErrorPage(int status, std::string_view text);

// The page of a private gallery for a visitor without its key (401): it says so and to ask the
// gallery's owner for the link, and names nothing the gallery shows.  `wrongKey`: the visitor
// came with a key that is not (or no longer) the gallery's.
Html PrivatePage(bool wrongKey);

// The heading of the error page for a status: "Not found" for 404 and so on.
std::string_view StatusHeading(int status);

// The image shown in place of a picture's thumbnail or preview when the gallery refuses to make
// one: the placeholder's look, "Not shown:" and the reason (UTF-8), in lines of at most 26
// characters, at most three.
Html RefusedImage(std::string_view reason);

// The /api/pictures document: {"server": serverText, "pictures": [{"name": shown, "picture":
// "/pictures/<wire>", "thumbnail": "/thumbnails/<wire>"}, ...]}, one picture to a line; a name the
// picture server cannot be asked for has "available": false as well.  < > & U+2028 U+2029 in the
// strings are \u escapes, so the text is safe inside a <script> or a JS source too.
std::string PictureListJson(std::string_view serverText, const std::vector<ListedName>& names);

// The /api/pictures/<name> document: {"name": shown, "bytes": size, "width": .., "height": ..,
// "taken": .., "make": .., "model": .., "exposure": .., "aperture": .., "focalLength": .., "iso":
// .., "problem": ..}, leaving out a size of 0 and the empty texts; as safe as PictureListJson.
std::string PictureDetailsJson(std::string_view shown, std::uint64_t bytes,
                               const PictureDetails& details);

} // namespace picgallery
