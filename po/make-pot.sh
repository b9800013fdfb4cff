#!/usr/bin/env bash
# Makes the template of the messages' catalogues from the sources: xgettext over every source file
# that includes app/options/messages.h or base/messages.h, for _("..."), N_("...") and ngettext.
#
#   bash po/make-pot.sh [OUTPUT]     (default: po/picserver.pot)
#
# A new or changed message then goes into each po/LANG.po: msgmerge --update po/cs.po
# po/picserver.pot, and translate what it marks untranslated or fuzzy.
set -euo pipefail

source=$(cd "$(dirname "$0")/.." && pwd)
output=$(realpath -m "${1:-$source/po/picserver.pot}")
cd "$source"

version=$(sed -n 's/^project(picserver VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
mapfile -t files < <(grep -rlE --include='*.cpp' --include='*.h' \
  '^#include "(app/options|base)/messages.h"' app client | LC_ALL=C sort)
if [ ${#files[@]} -eq 0 ]; then
  echo "make-pot.sh: no source includes a messages.h" >&2
  exit 1
fi

xgettext --language=C++ --from-code=UTF-8 \
  --keyword=_ --keyword=N_ --keyword=ngettext:1,2 \
  --add-comments=TRANSLATORS: \
  --package-name=picserver --package-version="$version" \
  --msgid-bugs-address="maintainers@picserver.invalid" \
  --copyright-holder="picserver maintainers" \
  --output="$output" "${files[@]}"
