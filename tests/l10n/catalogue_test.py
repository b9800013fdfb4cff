#!/usr/bin/python3
"""The messages' catalogues are whole and current, and keep what must not be translated.

Each po/LANG.po passes msgfmt --check with every message translated and none fuzzy; the template
made anew from the sources (po/make-pot.sh) has no message that a catalogue lacks, and is the
template po/ holds; and every translation keeps the option names, the protocol's replies and
requests, and the paths of the message it translates, with its help texts' lines within 100
columns.

    catalogue_test.py SOURCE_DIR
"""

import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(".")

# What a translation keeps as it is: options, the protocol's wire texts and requests, the
# gallery's paths and the services' DNS-SD types.
KEPT = [
    re.compile(r"(?<![\w-])--?[A-Za-z][\w-]*"),
    re.compile(r"Sobor neexistuje!!|neznámý příkaz!!|\bLST\b|\bPIC\b"),
    re.compile(r"(?<![\w.~$/])/(?:[a-z][\w.-]*/?)+"),
    re.compile(r"_[a-z]+\._tcp"),
]


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, timeout=60, cwd=SOURCE)


def catalogues():
    return sorted((SOURCE / "po").glob("*.po"))


def entries(path):
    """(msgid, [msgstr...]) of every message but the header, through msgcat's plain form."""
    done = run("msgcat", "--no-wrap", "--no-location", str(path))
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    found = []
    field = None
    current = None
    for line in done.stdout.split("\n"):
        match = re.match(r'^(msgid|msgid_plural|msgstr(?:\[\d+\])?) (".*")$', line)
        if match:
            field = match.group(1)
            text = eval(match.group(2))  # a C string literal that msgcat wrote
            if field == "msgid":
                current = {"msgid": text, "msgstr": []}
                found.append(current)
            elif field.startswith("msgstr"):
                current["msgstr"].append(text)
            else:
                current["msgid_plural"] = text
        elif line.startswith('"') and field:
            text = eval(line)
            if field == "msgid":
                current["msgid"] += text
            elif field.startswith("msgstr"):
                current["msgstr"][-1] += text
            else:
                current["msgid_plural"] += text
        else:
            field = None
    return [(e["msgid"], e["msgstr"]) for e in found if e["msgid"]]


class CatalogueTest(unittest.TestCase):
    def setUp(self):
        missing = [tool for tool in ("msgfmt", "msgcmp", "msgcat", "xgettext")
                   if shutil.which(tool) is None]
        if missing:
            self.skipTest(f"{', '.join(missing)} missing (package gettext)")
        self.assertTrue(catalogues(), "po/ holds no catalogue")

    def test_every_message_is_translated_and_none_fuzzy(self):
        for po in catalogues():
            with self.subTest(po.name):
                done = run("msgfmt", "--check", "--statistics", "-o", "/dev/null", str(po))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertRegex(done.stderr, r"^\d+ translated messages?\.\n$")

    def test_the_sources_have_no_message_a_catalogue_lacks(self):
        with tempfile.TemporaryDirectory() as folder:
            fresh = pathlib.Path(folder) / "picserver.pot"
            made = run("bash", "po/make-pot.sh", str(fresh))
            self.assertEqual(made.returncode, 0, made.stderr)
            for po in catalogues():
                with self.subTest(po.name):
                    # Every msgid of the sources, translated and not fuzzy, in the catalogue.
                    done = run("msgcmp", str(po), str(fresh))
                    self.assertEqual(done.returncode, 0, done.stderr)
            # The template po/ holds is the one the sources make (the same messages).
            held = SOURCE / "po" / "picserver.pot"
            for one, other in ((held, fresh), (fresh, held)):
                done = run("msgcmp", "--use-untranslated", str(one), str(other))
                self.assertEqual(done.returncode, 0,
                                 "po/picserver.pot is not the sources' (bash po/make-pot.sh):\n"
                                 + done.stderr)

    def test_translations_keep_options_wire_texts_and_paths(self):
        for po in catalogues():
            for msgid, msgstrs in entries(po):
                for msgstr in msgstrs:
                    with self.subTest(po=po.name, msgid=msgid[:60]):
                        for pattern in KEPT:
                            self.assertEqual(sorted(set(pattern.findall(msgstr))),
                                             sorted(set(pattern.findall(msgid))), msgstr)
                        if "\n" in msgid:
                            for line in msgstr.split("\n"):
                                self.assertLessEqual(len(line), 100, line)


if __name__ == "__main__":
    SOURCE = pathlib.Path(sys.argv.pop(1))
    unittest.main()
