// The messages of picserverd, picclient and picgallery in the user's language, with GNU gettext:
// their own sentences and --help come from the catalogue of the text domain "picserver" of the
// language the environment names (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), and are English where no
// catalogue is found (po/cs.po is the Czech one).
//
// What machines read or compare never goes through it: exit codes, option names, the protocol's
// wire texts, listings and JSON, the access log, and the failure texts of the libraries below the
// programs.
#pragma once

#include <libintl.h>
#include <string>

// _("text"): the text in the user's language.  N_("text") only marks a constant for xgettext; it is
// looked up where it is used (_(constant)).
#define _(text) ::gettext(text)
#define N_(text) text

namespace picserver::options {

// The text domain of every program's catalogue: LOCALE_DIR/LANG/LC_MESSAGES/picserver.mo.
inline constexpr const char* kTextDomain = "picserver";

// Takes the locale from the environment (setlocale(LC_ALL, "")), except for numbers, which are
// read from command lines and written into replies the same way in every language (LC_NUMERIC
// stays "C"), and binds the text domain to the folder "locale" beside the executable when there is
// one (a build tree), else to PICSERVER_LOCALE_DIR, where the package installs the catalogues.
// Call it first in main(), before any thread starts.
void SetUpMessages();

// The folder SetUpMessages binds the text domain to.
std::string CatalogueFolder();

// printf's formatting into a string.  The format is usually _("..."): gettext keeps the
// compiler's check of the arguments against the English text.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace picserver::options
