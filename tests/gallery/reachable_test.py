"""picgallery names the addresses other machines reach it under, and offers the first as a QR code.

In a network namespace of the test's own (loopback, and one address on a veth pair whose other
end is down): listening on every interface, picgallery names that address alone, prints its QR
code (--qr: standard error is no terminal here), and its page offers the same code as an inline
SVG; both codes are read back with zbarimg.  Listening on loopback, it names none and offers none.

    reachable_test.py --gallery PICGALLERY --server SERVE_FOLDER

Exit code 77 (skipped) where no network namespace can be made or a tool is missing.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

ARGS = None
ADDRESS = "10.231.7.1"
WAIT = 10


def decode(image_path):
    """The text zbarimg reads from an image, or None."""
    done = subprocess.run(["zbarimg", "--nodbus", "--raw", "-q", image_path],
                          capture_output=True, text=True, timeout=WAIT)
    return done.stdout.rstrip("\n") if done.returncode == 0 else None


def terminal_code(lines):
    """The pixels of a QR code printed with half blocks, two module rows a line (True: dark)."""
    rows = []
    for line in lines:
        top = [c in "\u2580\u2588" for c in line]
        bottom = [c in "\u2584\u2588" for c in line]
        rows += [top, bottom]
    return rows


def write_pgm(rows, path, scale=6):
    width = max(len(r) for r in rows)
    with open(path, "wb") as f:
        f.write(b"P5 %d %d 255\n" % (width * scale, len(rows) * scale))
        for row in rows:
            line = b"".join((b"\x00" if x < len(row) and row[x] else b"\xff") * scale
                            for x in range(width))
            f.write(line * scale)


class Gallery:
    """picgallery over a picture server of an empty folder, both in this namespace."""

    def __init__(self, listen, work):
        self.folder = tempfile.mkdtemp(dir=work)
        self.server = subprocess.Popen([ARGS.server, self.folder], stdout=subprocess.PIPE,
                                       text=True)
        port = int(self.server.stdout.readline())
        self.log_path = os.path.join(work, "gallery-%s.log" % listen.replace(":", "-"))
        with open(self.log_path, "w") as log:
            self.gallery = subprocess.Popen(
                [ARGS.gallery, "--listen", listen, "--server", "127.0.0.1:%d" % port, "--qr"],
                stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.monotonic() + WAIT
        while "picgallery: the pictures of" not in self.log() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.port = int(re.search(r"on http://[\d.]+:(\d+)/", self.log())[1])
        # It answers once it serves, and it writes every line of its start before it serves.
        self.page()

    def log(self):
        with open(self.log_path, encoding="utf-8") as log:
            return log.read()

    def page(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/" % self.port, timeout=WAIT) as r:
            return r.read().decode()

    def stop(self):
        for process in (self.gallery, self.server):
            process.terminate()
            process.wait(timeout=WAIT)
        self.server.stdout.close()


class Reachable(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="picgallery-reachable-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_every_interface_names_the_address_and_its_code(self):
        gallery = Gallery("0.0.0.0:0", self.work)
        try:
            url = "http://%s:%d/" % (ADDRESS, gallery.port)
            log = gallery.log()
            self.assertEqual(re.findall(r"from other machines: (\S+)", log), [url])
            # The code on standard error, plain (no terminal): its lines follow the address.
            lines = log.split("\n")
            first = next(i for i, line in enumerate(lines) if "from other machines" in line) + 1
            code = [line for line in lines[first:] if line and not line.startswith("picgallery")]
            self.assertTrue(code)
            self.assertNotIn("\x1b", "".join(code))
            image = os.path.join(self.work, "terminal.pgm")
            write_pgm(terminal_code(code), image)
            self.assertEqual(decode(image), url)
            # The page's dialog: the same address, and its code as inline SVG.
            page = gallery.page()
            dialog = page[page.index('<div id="share-dialog"'):]
            self.assertIn('<a href="%s">%s</a>' % (url, url), dialog)
            svg = re.search(r"<svg.*?</svg>", dialog, re.S)[0]
            svg_path = os.path.join(self.work, "code.svg")
            with open(svg_path, "w") as f:
                f.write(svg)
            png_path = os.path.join(self.work, "code.png")
            subprocess.run(["rsvg-convert", "-o", png_path, svg_path], check=True, timeout=WAIT)
            self.assertEqual(decode(png_path), url)
        finally:
            gallery.stop()

    def test_loopback_names_no_address_and_offers_no_code(self):
        gallery = Gallery("127.0.0.1:0", self.work)
        try:
            self.assertNotIn("from other machines", gallery.log())
            self.assertNotIn("share-dialog", gallery.page())
        finally:
            gallery.stop()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--gallery", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    ARGS, rest = parser.parse_known_args()
    for tool in ["unshare", "ip", "zbarimg", "rsvg-convert"]:
        if shutil.which(tool) is None:
            print("SKIPPED: %s is missing" % tool)
            return 77
    if not ARGS.inside:
        # Runs itself again in a network namespace of its own.
        if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
            print("SKIPPED: cannot make a network namespace here (needs root and unshare)")
            return 77
        return subprocess.run(["unshare", "--net", sys.executable] + sys.argv + ["--inside"],
                              timeout=120).returncode
    setup = ("ip link set lo up && ip link add pgva type veth peer name pgvb && "
             "ip addr add %s/24 dev pgva && ip link set pgva up && "
             "ip addr add 10.231.8.1/24 dev pgvb" % ADDRESS)
    subprocess.run(["sh", "-c", setup], check=True)
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
