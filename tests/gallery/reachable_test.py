"""picgallery names the addresses other machines reach it under, and offers the first as a QR code.

In a network namespace of the test's own (loopback, and one address on a veth pair whose other
end is down): listening on every interface, picgallery names that address alone, prints its QR
code (--qr: standard error is no terminal here), and its page offers the same code as an inline
SVG; both codes are read back with zbarimg.  Listening on loopback, it names none and offers none.
A private gallery (--private) on a terminal (a pty of the test's own) prints the address with its
key and the code of that, and its page offers the same; off a terminal it prints neither the key
nor a code, even with --qr.

    reachable_test.py --gallery PICGALLERY --server SERVE_FOLDER

Exit code 77 (skipped) where no network namespace can be made or a tool is missing.
"""

import argparse
import http.cookiejar
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

ARGS = None
ADDRESS = "10.231.7.1"
WAIT = 30  # seconds: a wait ends once what it waits for happens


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
    """picgallery over a picture server of an empty folder, both in this namespace; its standard
    error in a file, or on a terminal (terminal=True, a pty whose output goes to the file)."""

    def __init__(self, listen, work, *extra, terminal=False, state=None):
        self.folder = tempfile.mkdtemp(dir=work)
        self.server = subprocess.Popen([ARGS.server, self.folder], stdout=subprocess.PIPE,
                                       text=True)
        port = int(self.server.stdout.readline())
        self.log_path = os.path.join(work, "gallery-%s-%d.log" % (listen.replace(":", "-"),
                                                                   len(os.listdir(work))))
        self.state = state
        env = dict(os.environ, XDG_STATE_HOME=state) if state else None
        command = [ARGS.gallery, "--listen", listen, "--server", "127.0.0.1:%d" % port, "--qr",
                   *extra]
        self.copier = None
        if terminal:
            master, slave = pty.openpty()
            self.gallery = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=slave,
                                            env=env)
            os.close(slave)
            open(self.log_path, "w").close()
            self.copier = threading.Thread(target=self._copy, args=(master,), daemon=True)
            self.copier.start()
        else:
            with open(self.log_path, "w") as log:
                self.gallery = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=log,
                                                env=env)
        try:
            deadline = time.monotonic() + WAIT
            while "picgallery: the pictures of" not in self.log() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.port = int(re.search(r"on http://[\d.]+:(\d+)/", self.log())[1])
            # It answers once it serves, and it writes every line of its start before it serves.
            self.page()
        except BaseException as failure:
            ended = self.gallery.poll()  # None: it still ran
            self.stop()
            state = "still running" if ended is None else "ended with %d" % ended
            raise AssertionError("picgallery did not serve its page (%s); its standard error:\n%s"
                                 % (state, self.log())) from failure

    def _copy(self, master):
        with open(self.log_path, "ab") as log:
            while True:
                try:
                    data = os.read(master, 65536)
                except OSError:  # EIO: the program has ended
                    break
                if not data:
                    break
                log.write(data.replace(b"\r\n", b"\n"))
                log.flush()
        os.close(master)

    def log(self):
        with open(self.log_path, encoding="utf-8") as log:
            return log.read()

    def key(self):
        with open(os.path.join(self.state, "picgallery", "key")) as key:
            return key.read().strip()

    def page(self):
        """The gallery page; a private gallery's through the key's link, which sets the cookie
        that its redirect needs."""
        url = "http://127.0.0.1:%d/" % self.port
        if self.state:
            url += "?key=" + self.key()
        opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        with opener.open(url, timeout=WAIT) as r:
            return r.read().decode()

    def stop(self):
        for process in (self.gallery, self.server):
            process.terminate()
            process.wait(timeout=WAIT)
        if self.copier is not None:
            self.copier.join(WAIT)
        self.server.stdout.close()


class Reachable(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="picgallery-reachable-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def printed_code(self, log):
        """The text the QR code after the "from other machines" line holds; None without one."""
        lines = log.split("\n")
        first = next(i for i, line in enumerate(lines) if "from other machines" in line) + 1
        code = [line for line in lines[first:] if line and not line.startswith("picgallery")]
        if not code:
            return None
        image = os.path.join(self.work, "terminal.pgm")
        write_pgm(terminal_code(code), image)
        return decode(image)

    def offered_code(self, gallery, url):
        """The page's dialog: the address as a link, and its code as inline SVG, read back."""
        page = gallery.page()
        dialog = page[page.index('<div id="share-dialog"'):]
        self.assertIn('<a href="%s">%s</a>' % (url, url), dialog)
        svg = re.search(r"<svg.*?</svg>", dialog, re.S)[0]
        svg_path = os.path.join(self.work, "code.svg")
        with open(svg_path, "w") as f:
            f.write(svg)
        png_path = os.path.join(self.work, "code.png")
        subprocess.run(["rsvg-convert", "-o", png_path, svg_path], check=True, timeout=WAIT)
        return decode(png_path)

    def test_every_interface_names_the_address_and_its_code(self):
        gallery = Gallery("0.0.0.0:0", self.work)
        try:
            url = "http://%s:%d/" % (ADDRESS, gallery.port)
            log = gallery.log()
            self.assertEqual(re.findall(r"from other machines: (\S+)", log), [url])
            # The code on standard error, plain (no terminal): its lines follow the address.
            self.assertNotIn("\x1b", log)
            self.assertEqual(self.printed_code(log), url)
            self.assertEqual(self.offered_code(gallery, url), url)
        finally:
            gallery.stop()

    def test_a_private_gallerys_addresses_and_codes_carry_its_key_on_a_terminal_only(self):
        state = tempfile.mkdtemp(dir=self.work)
        on_terminal = Gallery("0.0.0.0:0", self.work, "--private", terminal=True, state=state)
        try:
            key = on_terminal.key()
            url = "http://%s:%d/?key=%s" % (ADDRESS, on_terminal.port, key)
            log = on_terminal.log()
            self.assertEqual(re.findall(r"from other machines: (\S+)", log), [url])
            # The terminal's code, in black on white: its colours set at each line's ends.
            self.assertEqual(self.printed_code(re.sub(r"\x1b\[[\d;]*m", "", log)), url)
            self.assertEqual(self.offered_code(on_terminal, url), url)
        finally:
            on_terminal.stop()
        # Off a terminal, with --qr: the address without the key, and no code at all.
        logged = Gallery("0.0.0.0:0", self.work, "--private", state=state)
        try:
            log = logged.log()
            self.assertEqual(re.findall(r"from other machines: (\S+)", log),
                             ["http://%s:%d/" % (ADDRESS, logged.port)])
            self.assertIsNone(self.printed_code(log))
            self.assertNotIn(key, log)
            # The page, which only the key's holders see, offers the key all the same.
            url = "http://%s:%d/?key=%s" % (ADDRESS, logged.port, key)
            self.assertEqual(self.offered_code(logged, url), url)
        finally:
            logged.stop()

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
