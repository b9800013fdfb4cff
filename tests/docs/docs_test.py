#!/usr/bin/python3
"""The documentation agrees with the programs and with the source tree.

For every program, the options its --help lists, the OPTIONS of its manual page (docs/man/), the
"## Options" table of its page in docs/ and the options its bash completion offers are the same
names, and the usage line the page shows is the one --help prints.  Every path of the repository
that README.md, ARCHITECTURE.md or a page in docs/ cites (`service/foo.h`, `tools/bar.sh`, a
link to `docs/x.md`) exists.

    docs_test.py SOURCE_DIR NAME=EXECUTABLE...   (one NAME=EXECUTABLE for each program built)

A new option goes into the program's row of the places below: its --help, its manual page, its
page in docs/ and its completion; this test names what is missing where.
"""

import os
import pathlib
import re
import subprocess
import sys
import unittest

# Where each program is documented, relative to the source folder.  "help": whether the program
# has a --help (the window takes no arguments at all).
PROGRAMS = {
    "picserverd": dict(man="docs/man/picserverd.8.scd", page="docs/picserverd.md",
                       completion="packaging/bash-completion/picserverd", help=True),
    "picclient": dict(man="docs/man/picclient.1.scd", page="docs/picclient.md",
                      completion="packaging/bash-completion/picclient", help=True),
    "picgallery": dict(man="docs/man/picgallery.1.scd", page="docs/picgallery.md",
                       completion="packaging/bash-completion/picgallery", help=True),
    "picserver": dict(man="docs/man/picserver.1.scd", page="docs/picserver.md",
                      completion=None, help=False),
}

# The top-level folders of the source: a cited path that starts with one of them is checked.
TREE = ("service", "app", "client", "tools", "tests", "docs", "packaging", "data", "cmake", ".ci",
        "po")

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")

SOURCE = pathlib.Path(".")
EXECUTABLES = {}


def options_in(text):
    return set(OPTION.findall(text))


def section(text, heading, level):
    """The lines under the heading (of that many #) up to the next heading of that level."""
    marker = "#" * level + " "
    lines = text.split("\n")
    try:
        start = lines.index(marker + heading)
    except ValueError:
        return None
    body = []
    for line in lines[start + 1:]:
        if line.startswith(marker):
            break
        body.append(line)
    return body


def help_text(name):
    """The English --help, whatever language the session speaks: the pages show its usage line."""
    environment = {key: value for key, value in os.environ.items()
                   if key != "LANGUAGE" and not key.startswith("LC_")}
    environment["LANG"] = "C"
    done = subprocess.run([EXECUTABLES[name], "--help"], capture_output=True, text=True,
                          timeout=30, check=True, env=environment)
    return done.stdout


def help_options(text):
    """The options of the lines that describe one: two spaces, then the option, then its words
    after a run of spaces."""
    found = set()
    for line in text.split("\n"):
        match = re.match(r"^  (-\S.*?)(?:\s{2,}|$)", line)
        if match:
            found |= options_in(match.group(1))
    return found


def man_options(text):
    body = section(text, "OPTIONS", 1)
    if body is None:
        return set()
    found = set()
    for line in body:
        if line.startswith("*-"):
            found |= options_in(line.replace("*", " ").replace("_", " "))
    return found


def page_options(text):
    body = section(text, "Options", 2)
    if body is None:
        return set()
    found = set()
    for line in body:
        if line.startswith("| `"):
            found |= options_in(line.split("|")[1])
    return found


def completion_options(text):
    match = re.search(r'^\s*local options="([^"]*)"', text, re.M)
    return set(match.group(1).split()) if match else set()


def read(path):
    return (SOURCE / path).read_text(encoding="utf-8")


class OptionsAgree(unittest.TestCase):
    def test_every_program_has_a_manual_page_and_a_page(self):
        for name, where in PROGRAMS.items():
            with self.subTest(program=name):
                self.assertTrue((SOURCE / where["man"]).is_file(), where["man"])
                self.assertTrue((SOURCE / where["page"]).is_file(), where["page"])
                self.assertIn(name.upper() + "(", read(where["man"]).split("\n")[0])

    def test_help_manual_page_docs_page_and_completion_name_the_same_options(self):
        for name, where in PROGRAMS.items():
            with self.subTest(program=name):
                if not where["help"]:
                    # The window takes no options: nothing may document one.
                    self.assertEqual(man_options(read(where["man"])), set(), where["man"])
                    self.assertEqual(page_options(read(where["page"])), set(), where["page"])
                    continue
                if name not in EXECUTABLES:
                    self.skipTest(name + " is not part of this build")
                helped = help_options(help_text(name))
                self.assertTrue(helped, name + " --help lists no option")
                places = {where["man"]: man_options(read(where["man"])),
                          where["page"] + " (## Options)": page_options(read(where["page"])),
                          where["completion"]: completion_options(read(where["completion"]))}
                problems = []
                for place, documented in places.items():
                    problems += [f"{option}: in {name} --help, not in {place}"
                                 for option in sorted(helped - documented)]
                    problems += [f"{option}: in {place}, not in {name} --help"
                                 for option in sorted(documented - helped)]
                self.assertEqual(problems, [])

    def test_the_usage_line_of_each_page_is_the_programs(self):
        for name, where in PROGRAMS.items():
            if not where["help"] or name not in EXECUTABLES:
                continue
            with self.subTest(program=name):
                usage = help_text(name).split("\n")[0]
                shown = [line.strip() for line in read(where["page"]).split("\n")
                         if line.strip().startswith("usage: " + name)]
                self.assertEqual(shown, [usage], where["page"])


# A path of the tree, cited in text: starts at a word boundary with one of the top-level folders
# (not inside a longer path such as build/app/... or /usr/share/...) and ends before
# punctuation.  A path with * (`service/server.*`) must match at least one file.
CITED = re.compile(r"(?<![\w./~-])((?:%s)/[\w./+*-]*)" % "|".join(re.escape(t) for t in TREE))
LINK = re.compile(r"\]\(([^)\s]+)\)|<img src=\"([^\"]+)\"")


def cited_paths(path):
    """(the path as cited, the path it names relative to the source folder) of one file."""
    text = read(path)
    base = pathlib.PurePosixPath(path).parent
    for match in CITED.finditer(text):
        cited = match.group(1).rstrip(".,;:")
        yield cited, cited
    for match in LINK.finditer(text):
        target = (match.group(1) or match.group(2)).split("#")[0]
        if not target or re.match(r"^[a-z]+:", target) or target.startswith("/"):
            continue
        yield target, str(base / target)


class CitedPathsExist(unittest.TestCase):
    def test_every_cited_path_exists(self):
        files = ["README.md", "ARCHITECTURE.md"] + sorted(
            str(p.relative_to(SOURCE)) for p in (SOURCE / "docs").glob("*.md"))
        for path in files:
            missing = []
            for cited, relative in cited_paths(path):
                if "*" in relative:
                    if not any(SOURCE.glob(relative)):
                        missing.append(cited)
                elif not (SOURCE / relative).exists():
                    missing.append(cited)
            with self.subTest(file=path):
                self.assertEqual(missing, [], "paths cited in " + path + " that do not exist")


if __name__ == "__main__":
    SOURCE = pathlib.Path(sys.argv[1])
    for argument in sys.argv[2:]:
        program, _, executable = argument.partition("=")
        EXECUTABLES[program] = executable
    unittest.main(argv=sys.argv[:1], verbosity=2)
