// The page's HTML templates (app/gallery/web/*.html), built into the program by
// cmake/embed_files.cmake; pages.cpp fills them.  Their placeholders are listed beside them.
#pragma once

#include "app/gallery/html.h"

namespace picgallery::templates {

extern const Template kDocument;        // document.html: {{lang}} {{title}} {{body_class}} {{body}}
extern const Template kGallery;         // gallery.html: {{count}} {{server}} {{share}} {{items}}
                                        //   {{none_hidden}} {{none_text}} {{texts}} ... and
                                        //   the catalogue's texts
extern const Template kItem;            // item.html: {{picture}} {{preview}} {{details}}
                                        //   {{thumbnail}} {{name}}
extern const Template kUnavailableItem; // unavailable_item.html: {{name}}
extern const Template kShare;           // share.html: {{url}} {{side}} {{pixels}} {{path}}
extern const Template kError;           // error.html: {{heading}} {{text}}
extern const Template kPrivate;         // private.html: {{text}}
extern const Template kRefused;         // refused.svg: {{lines}}
extern const Template kNotLoaded;       // not_loaded.svg: catalogue texts only
extern const Template kUnavailable;     // unavailable.svg: {{lines}}

} // namespace picgallery::templates
