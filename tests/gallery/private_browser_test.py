"""A private gallery (picgallery --private) in a real browser: Debian's chromium, headless, in a
desktop and a phone window, driven by chromedriver.

picgallery runs with its standard error on a terminal of the test's own (a pty), as its owner
would start it, so that it prints its addresses with the key; the test opens the printed link and
checks what a visitor sees: the gallery, an address bar without the key, a reload and a picture's
own address that work without it; a fresh browser profile refused on every route with the
private gallery's page; --new-key refusing the old cookie and the old link; and no key in any
line of the access log of a whole session.  Off a terminal the start names no key at all, and a
key file that others can read stops the start.

    private_browser_test.py --gallery PICGALLERY --server SERVE_FOLDER
"""

import argparse
import os
import pty
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import WAIT, browser, photo, start, stop  # noqa: E402

ARGS = None
NAMES = ["beach.jpg", "family.jpg", "grandma-birthday.jpg"]
# Every route that shows a name, a picture, a thumbnail, a preview, details, the list or the ZIP.
ROUTES = ["", "?q=beach", "api/pictures", "api/pictures/family.jpg", "download.zip",
          "download.zip?filter=beach", "pictures/family.jpg", "thumbnails/family.jpg",
          "thumbnails/family.jpg?size=640", "previews/family.jpg", "previews/family.jpg?size=1280",
          "no/such/page"]
ACCESS_LINE = re.compile(r'"(\w+|-) (\S+) HTTP/[\d.]+" (\d+) (\d+)$')


def quiet_port():
    """A free port of 127.0.0.1 below the system's local port range, where no other test's client
    or port-0 listener takes it between this pick and the gallery's bind (the gallery is started
    twice on it)."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
        ephemeral = int(ports.read().split()[0])
    for _ in range(1000):
        port = random.randrange(10000, max(ephemeral, 11000))
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port below the local port range")


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def fetch(url, cookie=None):
    """(status, headers, body) of a GET, redirects not followed."""
    request = urllib.request.Request(url, headers={"Cookie": cookie} if cookie else {})
    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(request, timeout=WAIT) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


class Gallery:
    """picgallery --private in front of a picture server, its standard error on a pty (a
    terminal, as its owner's) or in a file; everything it writes there is kept in `log_path`."""

    def __init__(self, work, server_port, port, state, *extra, terminal=True):
        self.log_path = os.path.join(work, "picgallery-%d.log" % len(os.listdir(work)))
        env = dict(os.environ, XDG_STATE_HOME=state)
        command = [ARGS.gallery, "--private", "--listen", "127.0.0.1:%d" % port,
                   "--server", "127.0.0.1:%d" % server_port, "--timeout", "5", *extra]
        self.copier = None
        if terminal:
            master, slave = pty.openpty()
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=slave, env=env)
            os.close(slave)
            self.copier = threading.Thread(target=self._copy, args=(master,), daemon=True)
            self.copier.start()
        else:
            with open(self.log_path, "wb") as log:
                self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL, stderr=log, env=env)

    def _copy(self, master):
        # Whatever the terminal shows, its line ends as the program wrote them.
        with open(self.log_path, "wb") as log:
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

    def text(self):
        if not os.path.exists(self.log_path):
            return ""
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def wait_for(self, pattern):
        """The first match of pattern in what the gallery wrote, waited for."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            found = re.search(pattern, self.text())
            if found:
                return found
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("picgallery wrote no %r: %s" % (pattern, self.text()))

    def link(self):
        """The link with the key that the first line prints: (the link, the base address)."""
        found = self.wait_for(r"on (http://127\.0\.0\.1:\d+/)(\?key=[\w-]+)\n")
        return found[1] + found[2], found[1]

    def access_lines(self):
        return [line for line in self.text().splitlines() if ACCESS_LINE.search(line)]

    def stop(self):
        stop(self.process)
        if self.copier is not None:
            self.copier.join(WAIT)


class PrivateCase(unittest.TestCase):
    """A picture server over a folder of three pictures, and a state folder for the key."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="picgallery-private-")
        cls.folder = os.path.join(cls.work, "pictures")
        cls.state = os.path.join(cls.work, "state")
        cls.logs = os.path.join(cls.work, "logs")
        os.mkdir(cls.folder)
        os.mkdir(cls.logs)
        for seed, name in enumerate(NAMES):
            photo(os.path.join(cls.folder, name), (1200, 900), seed)
        cls.server = start([ARGS.server, cls.folder])
        cls.server_port = int(cls.server.stdout.readline())
        cls.galleries = []
        cls.drivers = []

    @classmethod
    def tearDownClass(cls):
        for driver in cls.drivers:
            driver.quit()
        for gallery in cls.galleries:
            gallery.stop()
        stop(cls.server)
        cls.server.stdout.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def gallery(cls, port, *extra, terminal=True, state=None):
        made = Gallery(cls.logs, cls.server_port, port, state or cls.state, *extra,
                       terminal=terminal)
        cls.galleries.append(made)
        return made

    @classmethod
    def browser(cls, phone):
        driver = browser(tempfile.mkdtemp(dir=cls.work), phone=phone)
        cls.drivers.append(driver)
        return driver

    def key(self, state=None):
        with open(os.path.join(state or self.state, "picgallery", "key")) as key:
            return key.read().strip()

    def assert_private_page(self, driver, wrong_key=False):
        wait = WebDriverWait(driver, WAIT)
        wait.until(lambda d: d.find_elements(By.TAG_NAME, "h1"))
        self.assertEqual(driver.find_element(By.TAG_NAME, "h1").text, "Private gallery")
        self.assertEqual(driver.title, "Private gallery")
        text = driver.find_element(By.TAG_NAME, "body").text
        self.assertIn("This gallery is private", text)
        self.assertIn("Ask the gallery's owner for its link", text)
        self.assertEqual("is not this gallery's" in text, wrong_key, text)
        source = driver.page_source
        for shown in [n.split(".")[0] for n in NAMES] + ["3 pictures", "127.0.0.1:"]:
            self.assertNotIn(shown, source)
        # The page's style sheet applies (a static file, answered without the key).
        self.assertNotEqual(driver.execute_script(
            "return getComputedStyle(document.body).backgroundColor"), "rgba(0, 0, 0, 0)")

    def assert_no_policy_refusal(self, driver):
        problems = [entry["message"] for entry in driver.get_log("browser")
                    if "Content Security Policy" in entry["message"]
                    or "Uncaught" in entry["message"]]
        self.assertEqual(problems, [])

    def shown_names(self, driver):
        return [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#grid .item .name")]


class PrivateInBrowser(PrivateCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.running = cls.gallery(quiet_port())
            cls.link, cls.base = cls.running.link()
        except BaseException:
            cls.tearDownClass()
            raise

    def tearDown(self):
        # No line of the access log so far holds the key.
        key = self.key()
        for line in self.running.access_lines():
            self.assertNotIn(key, line)

    def test_the_printed_link_opens_the_gallery_and_leaves_no_key_behind(self):
        for phone in (False, True):
            with self.subTest(phone=phone):
                driver = self.browser(phone)
                wait = WebDriverWait(driver, WAIT)
                driver.get(self.link)
                wait.until(lambda d: self.shown_names(d) == NAMES)
                self.assertEqual(driver.current_url, self.base)
                history = driver.execute_cdp_cmd("Page.getNavigationHistory", {})["entries"]
                self.assertFalse([e["url"] for e in history if "key=" in e["url"]], history)
                # The cookie: for every route, out of the scripts' reach, sent from elsewhere.
                [cookie] = driver.get_cookies()
                self.assertEqual(cookie["name"], "picgallery-key-%s" % self.base.split(":")[-1]
                                 .strip("/"))
                self.assertEqual((cookie["path"], cookie["httpOnly"], cookie["sameSite"]),
                                 ("/", True, "Lax"))
                self.assertEqual(driver.execute_script("return document.cookie"), "")
                for img in driver.find_elements(By.CSS_SELECTOR, "#grid .item img"):
                    driver.execute_script("arguments[0].scrollIntoView()", img)
                    wait.until(lambda d: d.execute_script(
                        "return arguments[0].complete && arguments[0].naturalWidth > 0", img))
                # A reload, a picture's own address and the viewer's, all without the key.
                driver.refresh()
                wait.until(lambda d: self.shown_names(d) == NAMES)
                driver.get(self.base + "pictures/family.jpg")
                wait.until(lambda d: d.execute_script(
                    "const i = document.querySelector('img'); return i && i.naturalWidth > 0"))
                driver.get(self.base + "#/beach.jpg")
                wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#viewer .title").text
                           == "beach.jpg")
                # A link to one picture, as shared: the viewer opens it, the key gone.
                driver.get(self.link + "#/family.jpg")
                wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#viewer .title").text
                           == "family.jpg")
                self.assertEqual(driver.current_url, self.base + "#/family.jpg")
                self.assert_no_policy_refusal(driver)

    def test_a_fresh_profile_gets_the_private_page_on_every_route(self):
        for route in ROUTES:
            with self.subTest(route=route):
                status, headers, body = fetch(self.base + route)
                self.assertEqual(status, 401)
                self.assertIsNone(headers.get("Set-Cookie"))
                for name in NAMES:
                    self.assertNotIn(name.encode(), body)
        for phone in (False, True):
            driver = self.browser(phone)
            for route in ROUTES:
                with self.subTest(phone=phone, route=route):
                    driver.get(self.base + route)
                    self.assert_private_page(driver)
                    self.assertEqual(driver.get_cookies(), [])
            # A key that is not the gallery's: the same page, saying so; no cookie, no redirect.
            wrong = self.base + "?key=" + "x" * 43
            driver.get(wrong)
            self.assert_private_page(driver, wrong_key=True)
            self.assertEqual(driver.current_url, wrong)
            self.assertEqual(driver.get_cookies(), [])
            self.assert_no_policy_refusal(driver)

    def test_a_whole_session_writes_the_key_in_no_line_of_the_log(self):
        driver = self.browser(False)
        wait = WebDriverWait(driver, WAIT)
        first = len(self.running.access_lines())
        driver.get(self.link + "#/beach.jpg")
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#viewer .title").text
                   == "beach.jpg")
        driver.find_element(By.CSS_SELECTOR, "#viewer .next").click()
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#viewer .title").text
                   == "family.jpg")
        driver.get(self.base + "?q=fam")
        wait.until(lambda d: [e.text for e in driver.find_elements(
            By.CSS_SELECTOR, "#grid .item .name") if e.is_displayed()] == ["family.jpg"])
        driver.get(self.link)  # once more, with the cookie held
        wait.until(lambda d: self.shown_names(d) == NAMES)
        lines = self.running.access_lines()[first:]
        requests = [ACCESS_LINE.search(line)[2] for line in lines]
        self.assertIn("/?key=\u2026", requests)
        self.assertTrue([r for r in requests if r.startswith("/previews/")], requests)
        key = self.key()
        for line in lines:
            self.assertNotIn(key, line)
        # The start, on its terminal, gave the key with the address.
        self.assertIn(key, self.running.text().splitlines()[0])


class NewKeyInBrowser(PrivateCase):
    def test_a_new_key_refuses_the_old_cookie_and_the_old_link(self):
        port = quiet_port()
        first = self.gallery(port)
        old_link, base = first.link()
        old_key = self.key()
        driver = self.browser(True)
        wait = WebDriverWait(driver, WAIT)
        driver.get(old_link)
        wait.until(lambda d: self.shown_names(d) == NAMES)
        [old_cookie] = driver.get_cookies()
        first.stop()

        # A restart keeps the key; the browser still sees the gallery.
        second = self.gallery(port)
        self.assertEqual(second.link()[0], old_link)
        driver.get(base)
        wait.until(lambda d: self.shown_names(d) == NAMES)
        second.stop()

        renewed = self.gallery(port, "--new-key")
        new_link, _ = renewed.link()
        self.assertNotEqual(new_link, old_link)
        self.assertNotEqual(self.key(), old_key)
        renewed.wait_for("made a new key in .*: every earlier link and cookie is refused")
        # The old cookie, on every route.  (What the browser holds in its cache, it may show
        # for as long as the gallery let it keep it, a minute at most: those bytes it had.)
        driver.execute_cdp_cmd("Network.clearBrowserCache", {})
        for route in ROUTES:
            with self.subTest(route=route):
                driver.get(base + route)
                self.assert_private_page(driver, wrong_key=True)
        # The old link: the page, no redirect, the old cookie left as it was.
        driver.get(old_link)
        self.assert_private_page(driver, wrong_key=True)
        self.assertEqual(driver.current_url, old_link)
        self.assertEqual(driver.get_cookies(), [old_cookie])
        # The new link opens it again.
        driver.get(new_link)
        wait.until(lambda d: self.shown_names(d) == NAMES)
        self.assertEqual(driver.current_url, base)
        for line in renewed.access_lines():
            self.assertNotIn(old_key, line)
            self.assertNotIn(self.key(), line)


class PrivateStart(PrivateCase):
    def setUp(self):
        self.own_state = tempfile.mkdtemp(dir=self.work)

    def test_off_a_terminal_nothing_it_writes_holds_the_key(self):
        gallery = self.gallery(quiet_port(), "--qr", terminal=False, state=self.own_state)
        found = gallery.wait_for(r"on (http://127\.0\.0\.1:\d+/)\n")
        gallery.wait_for("private: only visitors with the key see the pictures; the addresses "
                         "with the key are printed on a terminal only")
        key = self.key(self.own_state)
        status, headers, _ = fetch(found[1] + "?key=" + key)
        self.assertEqual(status, 303)
        status, _, body = fetch(found[1], cookie=headers["Set-Cookie"].split(";")[0])
        self.assertEqual(status, 200)
        self.assertIn(b"family.jpg", body)
        gallery.wait_for(r'"GET / HTTP/1.1" 200')
        gallery.stop()
        text = gallery.text()
        self.assertNotIn(key, text)
        self.assertIn(os.path.join(self.own_state, "picgallery", "key"), text)
        self.assertIn('"GET /?key=\u2026 HTTP/1.1" 303 0', text)

    def test_a_key_file_others_can_read_stops_the_start(self):
        path = os.path.join(self.own_state, "picgallery", "key")
        made = self.gallery(quiet_port(), terminal=False, state=self.own_state)
        made.wait_for("private: only visitors")
        made.stop()
        key = self.key(self.own_state)
        os.chmod(path, 0o644)
        refused = self.gallery(quiet_port(), terminal=False, state=self.own_state)
        self.assertEqual(refused.process.wait(WAIT), 1)
        self.assertEqual(refused.text(), "picgallery: the key file %s can be read or written by "
                         "others (mode 0644); a key others may read is no secret: if it has not "
                         "been read, make the file its owner's alone (chmod 600 %s); else start "
                         "once with --new-key for a new key\n" % (path, path))
        self.assertNotIn(key, refused.text())
        with open(path) as kept:
            self.assertEqual(kept.read(), key + "\n")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--gallery", required=True)
    parser.add_argument("--server", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
