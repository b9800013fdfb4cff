// The messages of picserverd, picclient and picgallery in the user's language, with GNU gettext:
// their own sentences and --help come from the catalogue of the text domain "picserver" of the
// language the environment names (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), and are English where no
// catalogue is found (po/cs.po is the Czech one).
//
// What machines read or compare never goes through it (base/messages.h says what); the protocol
// client's failures, which the programs show, come from the same catalogue.
#pragma once

#include "base/messages.h"

#include <string>

namespace picserver::options {

using picserver::Format;
using picserver::kTextDomain;

// Takes the locale from the environment (setlocale(LC_ALL, "")), except for numbers, which are
// read from command lines and written into replies the same way in every language (LC_NUMERIC
// stays "C"), and binds the text domain to the folder "locale" beside the executable when there is
// one (a build tree), else to PICSERVER_LOCALE_DIR, where the package installs the catalogues.
// Call it first in main(), before any thread starts.
void SetUpMessages();

// The folder SetUpMessages binds the text domain to.
std::string CatalogueFolder();

} // namespace picserver::options
