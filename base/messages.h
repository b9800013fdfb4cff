// Texts in the user's language, with GNU gettext, for every part that writes sentences for people:
// the programs' own messages and --help, and the protocol client's failures.  They come from the
// catalogue of the text domain "picserver" of the language the environment names, and are English
// where no catalogue is found (po/cs.po is the Czech one).  A program binds the domain at its start
// (app/options/messages.h); until then, and in a program that never does, every text is English.
//
// What machines read or compare never goes through it: exit codes, option names, the protocol's
// wire texts, listings and JSON, the access log, and the service's own failure texts.
#pragma once

#include <libintl.h>
#include <string>

// _("text"): the text in the user's language.  N_("text") only marks a constant for xgettext; it is
// looked up where it is used (_(constant)).
#define _(text) ::dgettext(::picserver::kTextDomain, text)
#define N_(text) text

namespace picserver {

// The text domain of every catalogue: LOCALE_DIR/LANG/LC_MESSAGES/picserver.mo.
inline constexpr const char* kTextDomain = "picserver";

// printf's formatting into a string.  The format is usually _("..."): gettext keeps the
// compiler's check of the arguments against the English text.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace picserver
