// The gallery's documents: the page of pictures, the error page, and the picture list as JSON.
// Markup comes only from the templates under web/ filled with escaped text (html.h).
#pragma once

#include "app/gallery/catalogue.h"
#include "app/gallery/html.h"
#include "app/gallery/picture_details.h"

#include <cstdint>
#include <optional>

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

// Listed names in an order: `names` as they are, or names[order[0]], names[order[1]] ... (the
// order of another language than the one `names` are in, Listing::InOrder).
class OrderedNames {
public:
  OrderedNames(const std::vector<ListedName>& names) : names_(&names) {} // NOLINT: as they are
  OrderedNames(const std::vector<ListedName>& names, const std::vector<std::uint32_t>& order)
      : names_(&names), order_(&order) {}

  std::size_t size() const noexcept { return names_->size(); }
  bool empty() const noexcept { return names_->empty(); }
  const ListedName& operator[](std::size_t i) const {
    return order_ == nullptr ? (*names_)[i] : (*names_)[(*order_)[i]];
  }

private:
  const std::vector<ListedName>* names_;
  const std::vector<std::uint32_t>* order_ = nullptr;
};

// The picture server as one visitor's pages name it (ServerNaming, server_naming.h).
struct ServerName {
  std::string text;       // "Pictures on hosta", "192.168.1.7:5050", "hosta:5050"
  bool announced = false; // text is the name it is announced under
};

// The cards of the page's first response, at most: the first screens of a large screen, and no
// more than kFirstCardBytes of their markup (some 70 KB for names of 30 characters), so that
// the page of a folder of any size comes at once.  The page's script fetches the rest from
// /api/pictures as the visitor scrolls; without script a link leads to the next cards.
inline constexpr std::size_t kFirstCards = 120;
inline constexpr std::size_t kFirstCardBytes = 128 * 1024;

// The gallery document for the names in the order given, on the picture server as this visitor's
// pages name it (its title: the name it is announced under, else "Pictures on HOST:PORT"): the
// number of pictures, and the cards from `from` on, kFirstCards at most, with a link to the next
// ones (/?from=N) when there are more.  A name the picture server can be asked for
// (picserver::client::CanBeAsked) is a link to /pictures/<address> with the thumbnail
// /thumbnails/<address> (web_text.h); any other is an unavailable item in the same card look: no
// link, the picture /static/unavailable.svg and the name.  `listingId` (Listing::id) tells the
// script's pages of the list the same listing.  `share` is the ShareDialog of the gallery's address
// for other devices, or nothing.
// In the language of `texts`, whose catalogue the page's script gets inlined, with the switch to
// the other language (/?lang=TAG).
Html GalleryPage(const ServerName& server, OrderedNames names, const Html& share = Html(),
                 std::size_t from = 0, std::string_view listingId = "",
                 const Catalogue& texts = Catalogue::Of(Language::English));
Html GalleryPage(const ServerName& server, const std::vector<ListedName>& names,
                 const Html& share = Html(), std::size_t from = 0, std::string_view listingId = "",
                 const Catalogue& texts = Catalogue::Of(Language::English));

// The button "Open on another device" and its dialog: the address as a link and as a QR code
// (inline SVG, made here).  Throws std::length_error for an address too long for a QR code.
Html ShareDialog(std::string_view url, const Catalogue& texts = Catalogue::Of(Language::English));

// The error document for an HTTP status: the heading "404 Not found" and so on, and the text
// (UTF-8) with its bidirectional control characters shown as marks such as "[U+202E]", so that none
// of them can turn the text around.
Html ErrorPage(int status, std::string_view text,
               const Catalogue& texts = Catalogue::Of(Language::English));

// The page of a private gallery for a visitor without its key (401): it says so and to ask the
// gallery's owner for the link, and names nothing the gallery shows.  `wrongKey`: the visitor
// came with a key that is not (or no longer) the gallery's.
Html PrivatePage(bool wrongKey, const Catalogue& texts = Catalogue::Of(Language::English));

// The heading of the error page for a status: "Not found" for 404 and so on.
std::string StatusHeading(int status, const Catalogue& texts = Catalogue::Of(Language::English));

// The image shown in place of a picture's thumbnail or preview when the gallery refuses to make
// one: the placeholder's look, "Not shown:" and the reason (UTF-8), in lines of at most 26
// characters, at most three.
Html RefusedImage(std::string_view reason,
                  const Catalogue& texts = Catalogue::Of(Language::English));

// The image the page shows in place of an image that did not load (/static/not-loaded.svg), and
// the one of a name the picture server cannot be asked for (/static/unavailable.svg).
Html NotLoadedImage(const Catalogue& texts);
Html UnavailableImage(const Catalogue& texts);

// Serialized JSON made safe inside a <script> element or a JS source: < > & U+2028 U+2029 as \u
// escapes.
std::string ScriptSafeJson(std::string_view json);

// The /api/pictures document: {"server": serverText, "pictures": [{"name": shown, "picture":
// "/pictures/<address>", "thumbnail": "/thumbnails/<address>"}, ...]}, one picture to a line; a
// name the picture server cannot be asked for has "available": false as well.  < > & U+2028 U+2029
// in the strings are \u escapes, so the text is safe inside a <script> or a JS source too.  Made
// of PictureListBegin, PictureListEntries for all the names and PictureListEnd, which a large
// listing's answer sends a part at a time.
std::string PictureListJson(std::string_view serverText, const std::vector<ListedName>& names);
// The document's beginning up to its first picture; for a page of the list (/api/pictures?from=
// F&count=C) with "total": the listing's names, "listing": its id and "from": F as well.
struct ListPage {
  std::size_t total = 0;
  std::string_view listing;
  std::size_t from = 0;
};
std::string PictureListBegin(std::string_view serverText,
                             const std::optional<ListPage>& page = std::nullopt);
// The pictures of names[from, from + count), each on a line of its own; `first`: they begin the
// document's pictures.
std::string PictureListEntries(OrderedNames names, std::size_t from, std::size_t count, bool first);
std::string PictureListEnd();

// The /api/pictures/<name> document: {"name": shown, "bytes": size, "width": .., "height": ..,
// "taken": .., "make": .., "model": .., "exposure": .., "aperture": .., "focalLength": .., "iso":
// .., "problem": ..}, leaving out a size of 0 and the empty texts; as safe as PictureListJson.
std::string PictureDetailsJson(std::string_view shown, std::uint64_t bytes,
                               const PictureDetails& details);

} // namespace picgallery
