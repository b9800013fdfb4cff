"""The gallery page in a real browser: Debian's chromium, headless, driven by chromedriver.

Starts a picture server over a temporary folder (serve_folder) and picgallery in front of it,
both on ephemeral loopback ports, and checks what a person would: one thumbnail per picture,
the filter, the viewer with its keys, and names that hold markup or non-ASCII letters.

    browser_test.py --gallery PICGALLERY --server SERVE_FOLDER --sample JPEG
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
import io
import json
import random
import zipfile

from PIL import Image
from PIL.TiffImagePlugin import IFDRational

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

ARGS = None
WAIT = 20  # seconds: the longest wait for anything on the page

XSS_NAME = "<img src=x onerror=alert(1)>.jpg"
CZECH_NAME = "\u017elu\u0165ou\u010dk\u00fd k\u016f\u0148.jpg"  # žluťoučký kůň.jpg
NAMES = ["img10.jpg", "img2.jpg", "img1.jpg", "beach.jpg", XSS_NAME, CZECH_NAME]
ORDER = [XSS_NAME, "beach.jpg", "img1.jpg", "img2.jpg", "img10.jpg", CZECH_NAME]


def start(command):
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def browser(profile, script=True, phone=False, lang=None):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--window-size=1200,900", "--user-data-dir=" + profile]:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    if phone:
        options.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": 390, "height": 844, "pixelRatio": 3.0, "touch": True},
            "userAgent": "Mozilla/5.0 (Linux; Android 13) Mobile"})
    prefs = {}
    if not script:
        prefs["profile.managed_default_content_settings.javascript"] = 2
    if lang is not None:
        # The browser's language, as its visitor would have set it: its Accept-Language.
        options.add_argument("--lang=" + lang)
        prefs["intl.accept_languages"] = lang
    if prefs:
        options.add_experimental_option("prefs", prefs)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    return driver


class VisitorProxy:
    """A proxy in front of the gallery as HAProxy would be, on a port of its own: it connects to
    the gallery from 127.0.0.2 (which the gallery trusts: --trusted-proxy 127.0.0.2) and begins
    every connection with a PROXY header naming `visitor` as the client."""

    def __init__(self, gallery_port, visitor):
        self.gallery_port = gallery_port
        self.visitor = visitor
        self.listening = socket.create_server(("127.0.0.1", 0))
        self.port = self.listening.getsockname()[1]
        self.closing = False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.closing:
            try:
                browser_side, _ = self.listening.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(browser_side,), daemon=True).start()

    def serve(self, browser_side):
        with browser_side, socket.create_connection(("127.0.0.1", self.gallery_port),
                                                    source_address=("127.0.0.2", 0)) as gallery:
            gallery.sendall(b"PROXY TCP4 %s 127.0.0.1 40000 %d\r\n"
                            % (self.visitor.encode(), self.gallery_port))
            back = threading.Thread(target=self.pass_on, args=(gallery, browser_side))
            back.start()
            self.pass_on(browser_side, gallery)
            back.join()

    @staticmethod
    def pass_on(source, target):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                target.sendall(data)
        except OSError:
            pass
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.closing = True
        self.listening.close()


class BrowserCase(unittest.TestCase):
    """A picture server over a folder of the class's names, the gallery, and a browser."""

    names = []
    browser_options = {}
    gallery_args = []
    # The browser's address as the gallery sees it, given by a proxy in front of the gallery
    # (VisitorProxy); None: the browser's own, 127.0.0.1.
    visitor = None
    proxy = None

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="picgallery-browser-")
        cls.profile = tempfile.mkdtemp(prefix="picgallery-chromium-")
        cls.processes = []
        cls.driver = None
        try:
            cls._start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        for name in cls.names:
            shutil.copyfile(ARGS.sample, os.path.join(cls.folder, name))
        cls.make_pictures()
        server = start([ARGS.server, cls.folder])
        cls.processes.append(server)
        port = int(server.stdout.readline())
        # Its standard error (the access log) goes to a file that the tests read.
        cls.log_path = os.path.join(cls.profile, "picgallery.log")
        with open(cls.log_path, "w") as log:
            gallery = subprocess.Popen(
                [ARGS.gallery, "--listen", "127.0.0.1:0", "--server", "127.0.0.1:%d" % port,
                 "--timeout", "5"] + cls.gallery_args, stdout=subprocess.DEVNULL, stderr=log)
        cls.processes.append(gallery)
        deadline = time.monotonic() + WAIT
        line = ""
        while not line.endswith("\n") and time.monotonic() < deadline and gallery.poll() is None:
            time.sleep(0.05)
            with open(cls.log_path) as log:
                line = log.readline()  # "picgallery: the pictures of … on http://H:P/"
        cls.base = line.strip().rsplit(" ", 1)[-1]
        if not cls.base.startswith("http://127.0.0.1:"):
            raise RuntimeError("picgallery did not start: " + line)
        if cls.visitor is not None:
            gallery_port = int(cls.base.rstrip("/").rsplit(":", 1)[1])
            cls.proxy = VisitorProxy(gallery_port, cls.visitor)
            cls.base = "http://127.0.0.1:%d/" % cls.proxy.port

        cls.driver = browser(cls.profile, **cls.browser_options)

    @classmethod
    def make_pictures(cls):
        """Writes what the folder holds besides the copies of the sample."""

    def requests(self):
        """The access log's requests so far: (method, path, status, body bytes)."""
        found = []
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            for line in log:
                match = re.search(r'"(\w+) (\S+) HTTP/[\d.]+" (\d+) (\d+)$', line.strip())
                if match:
                    found.append((match[1], match[2], int(match[3]), int(match[4])))
        return found

    @classmethod
    def tearDownClass(cls):
        if cls.driver is not None:
            cls.driver.quit()
        if cls.proxy is not None:
            cls.proxy.close()
        for process in reversed(cls.processes):
            stop(process)
        shutil.rmtree(cls.folder, ignore_errors=True)
        shutil.rmtree(cls.profile, ignore_errors=True)

    def setUp(self):
        self.driver.get(self.base)
        self.wait = WebDriverWait(self.driver, WAIT)

    def tearDown(self):
        # No script error and no refusal by the page's security policy along the way.
        problems = [entry["message"] for entry in self.driver.get_log("browser")
                    if entry["level"] == "SEVERE" or "Content Security Policy" in entry["message"]]
        self.assertEqual(problems, [])

    def items(self):
        return self.driver.find_elements(By.CSS_SELECTOR, "#grid .item")

    def shown_names(self):
        return [item.find_element(By.CLASS_NAME, "name").text
                for item in self.items() if item.is_displayed()]

    def wait_until_loaded(self, img):
        self.driver.execute_script("arguments[0].scrollIntoView()", img)
        self.wait.until(lambda d: d.execute_script(
            "return arguments[0].complete && arguments[0].naturalWidth > 0", img))

    def viewer_src(self):
        return self.driver.find_element(By.CSS_SELECTOR, "#viewer .stage img").get_attribute("src")

    def picture_url(self, name):
        return self.base + "pictures/" + self.wire_quoted(name)

    def shows(self, name):
        """Whether the viewer shows the preview of the picture of that name."""
        return ((self.viewer_src() or "").split("?")[0]
                == self.base + "previews/" + self.wire_quoted(name))

    @staticmethod
    def wire_quoted(name):
        # A picture's address holds its name in UTF-8.
        return urllib.parse.quote(name.encode("utf-8"), safe="-._~")

    def viewer(self):
        return self.driver.find_element(By.ID, "viewer")

    def open_picture(self, name):
        """Opens a picture from the grid with a click and waits for its image."""
        index = self.shown_names().index(name)
        link = self.items()[index].find_element(By.TAG_NAME, "a")
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", link)
        link.click()
        self.wait.until(lambda d: self.viewer().is_displayed())
        self.wait_for_picture(name)

    def wait_for_picture(self, name):
        self.wait.until(lambda d: self.viewer().find_element(By.CLASS_NAME, "title").text == name)
        self.wait.until(lambda d: d.execute_script(
            "const i = document.querySelector('#viewer .stage img');"
            "return i.getAttribute('src') && i.complete && i.naturalWidth > 0"))

    def press(self, *keys):
        ActionChains(self.driver).send_keys(*keys).perform()


def photo(path, size, seed, exif=None):
    """A JPEG with a photo's texture (gradients under fine noise), EXIF as given."""
    random.seed(seed)
    width, height = size
    ramp = Image.linear_gradient("L").resize(size)
    noise = Image.effect_noise(size, 24 + seed % 7)
    channels = (ramp, noise, ramp.transpose(Image.Transpose.ROTATE_180))
    image = Image.merge("RGB", channels)
    options = {"quality": 90}
    if exif is not None:
        options["exif"] = exif.tobytes()
    image.save(path, "JPEG", **options)


class ViewerInBrowser(BrowserCase):
    """The viewer: addresses, focus, previews, details, slideshow, the ZIP, long names."""

    LONG = "A very long name of a picture taken on the last day of the holiday at the lake 01.jpg"
    PHOTOS = ["a.jpg", "b.jpg", "c.jpg", "d.jpg", "exif.jpg", "notjpeg.jpg", LONG]
    TAKEN = "2021:07:14 18:30:05"

    @classmethod
    def make_pictures(cls):
        for seed, name in enumerate(cls.PHOTOS):
            path = os.path.join(cls.folder, name)
            if name == "notjpeg.jpg":
                with open(path, "wb") as f:
                    f.write(os.urandom(300000))
            elif name == "exif.jpg":
                exif = Image.Exif()
                exif[0x010F] = "Testmaker"
                exif[0x0110] = "Model 1"
                exif[0x8769] = {0x9003: cls.TAKEN, 0x829A: IFDRational(1, 250),
                                0x829D: IFDRational(28, 10)}
                photo(path, (1600, 1200), seed, exif)
            else:
                photo(path, (1600, 1200), seed)

    def test_each_picture_has_an_address_back_closes_and_reload_keeps_it(self):
        self.open_picture("a.jpg")
        self.assertEqual(self.driver.current_url, self.base + "#/a.jpg")
        self.press(Keys.ARROW_RIGHT)
        self.wait_for_picture("b.jpg")
        self.assertEqual(self.driver.current_url, self.base + "#/b.jpg")
        self.driver.back()  # closes the viewer, stays on the gallery
        self.wait.until(lambda d: not self.viewer().is_displayed())
        self.assertEqual(self.driver.current_url, self.base)
        # A shared address opens its picture, and so does a reload.
        self.driver.get(self.base + "#/c.jpg")
        self.driver.refresh()
        self.wait_for_picture("c.jpg")
        self.assertTrue(self.viewer().is_displayed())
        self.press(Keys.ESCAPE)
        self.wait.until(lambda d: not self.viewer().is_displayed())
        self.assertEqual(self.driver.current_url, self.base)
        # The filter's text is kept in the address too.
        self.driver.find_element(By.ID, "filter").send_keys("EXIF")
        self.wait.until(lambda d: d.current_url == self.base + "?q=EXIF")
        self.driver.refresh()
        self.wait.until(lambda d: self.shown_names() == ["exif.jpg"])
        self.assertEqual(self.driver.find_element(By.ID, "filter").get_attribute("value"), "EXIF")

    def test_focus_stays_in_the_viewer_and_returns_to_its_card(self):
        link = self.items()[self.shown_names().index("b.jpg")].find_element(By.TAG_NAME, "a")
        link.send_keys(Keys.ENTER)
        self.wait_for_picture("b.jpg")
        for _ in range(12):
            self.press(Keys.TAB)
            self.assertTrue(self.driver.execute_script(
                "return document.getElementById('viewer').contains(document.activeElement)"))
        before = self.driver.execute_script("return document.activeElement")
        ActionChains(self.driver).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(
            Keys.SHIFT).perform()
        self.assertTrue(self.driver.execute_script(
            "return document.getElementById('viewer').contains(document.activeElement)"))
        # (Shift+Tab goes back: from the one the twelfth Tab reached to the one before it.)
        self.assertTrue(self.driver.execute_script(
            "const order = [...document.querySelectorAll('#viewer button, #viewer a[href],"
            " #viewer select')].filter(e => e.offsetParent !== null);"
            "return order.indexOf(arguments[0]) === "
            "(order.indexOf(document.activeElement) + 1) % order.length", before))
        self.assertEqual(self.viewer().get_attribute("role"), "dialog")
        self.assertEqual(self.viewer().get_attribute("aria-label"), "b.jpg")
        # "?" lists the keys; Esc hides the list, then the viewer.
        self.press("?")
        keys = self.viewer().find_element(By.CLASS_NAME, "keys")
        self.wait.until(lambda d: keys.is_displayed())
        self.press(Keys.ESCAPE)
        self.wait.until(lambda d: not keys.is_displayed())
        self.assertTrue(self.viewer().is_displayed())
        self.press(Keys.ESCAPE)
        self.wait.until(lambda d: not self.viewer().is_displayed())
        self.assertTrue(self.driver.execute_script(
            "return document.activeElement === arguments[0]", link))

    def test_the_viewer_fetches_previews_never_originals_unasked(self):
        self.driver.execute_cdp_cmd("Network.clearBrowserCache", {})
        self.driver.refresh()
        start = len(self.requests())
        self.open_picture("c.jpg")
        self.press(Keys.ARROW_RIGHT)
        self.wait_for_picture("d.jpg")
        self.press(Keys.ARROW_RIGHT)
        self.wait_for_picture("exif.jpg")
        # The next one is no JPEG: its placeholder shows, and it is not fetched ahead again.
        self.press(Keys.ARROW_RIGHT)
        self.wait_for_picture("notjpeg.jpg")
        self.assertFalse(self.viewer().find_element(By.CLASS_NAME, "failed").is_displayed())
        self.assertFalse(self.viewer().find_element(By.CLASS_NAME, "spinner").is_displayed())
        paths = [path for _, path, _, _ in self.requests()[start:]]
        self.assertFalse([p for p in paths if p.startswith("/pictures/")], paths)
        self.assertTrue([p for p in paths if p.startswith("/previews/c.jpg")], paths)
        self.assertEqual(len([p for p in paths if p.startswith("/previews/notjpeg.jpg")]), 1,
                         paths)
        # The original only when asked for; this one the browser cannot show, and the viewer goes
        # back to the gallery's image of it.
        self.viewer().find_element(By.CLASS_NAME, "original").click()
        self.wait.until(lambda d: [p for _, p, _, _ in self.requests()[start:]
                                   if p == "/pictures/notjpeg.jpg"])
        self.wait.until(lambda d: self.shows("notjpeg.jpg"))
        self.assertEqual(self.viewer().find_element(By.CLASS_NAME, "original")
                         .get_attribute("aria-pressed"), "false")

    def test_details_show_the_exif(self):
        self.open_picture("exif.jpg")
        self.press("i")
        panel = self.viewer().find_element(By.CLASS_NAME, "details")
        # The date taken as the page's language writes it (British English).
        taken = self.driver.execute_script(
            "return new Intl.DateTimeFormat('en-GB', {dateStyle: 'long', timeStyle: 'medium'})"
            ".format(new Date(2021, 6, 14, 18, 30, 5))")
        self.assertIn("2021", taken)
        self.wait.until(lambda d: taken in panel.text)
        text = panel.text
        for expected in ["Testmaker Model 1", "1/250 s", "f/2.8", "1600 × 1200", " bytes"]:
            self.assertIn(expected, text)
        # The same as JSON.
        with urllib.request.urlopen(self.base + "api/pictures/exif.jpg", timeout=WAIT) as r:
            details = json.load(r)
        self.assertEqual(details["taken"], "2021-07-14 18:30:05")
        self.assertEqual(details["make"], "Testmaker")
        self.assertEqual(details["bytes"], os.path.getsize(os.path.join(self.folder, "exif.jpg")))
        self.assertEqual((details["width"], details["height"]), (1600, 1200))

    def test_slideshow_advances_and_pauses_on_input(self):
        self.open_picture("a.jpg")
        self.driver.execute_script(
            "const s = document.querySelector('#viewer .interval');"
            "s.value = '3'; s.dispatchEvent(new Event('change'))")
        self.press(" ")
        self.wait.until(lambda d: d.current_url == self.base + "#/a.jpg?slideshow=3")
        WebDriverWait(self.driver, 12).until(lambda d: self.shows("b.jpg"))
        self.wait.until(lambda d: d.current_url == self.base + "#/b.jpg?slideshow=3")
        # Any input pauses it.
        ActionChains(self.driver).move_to_element(
            self.viewer().find_element(By.CLASS_NAME, "stage")).click().perform()
        self.wait.until(lambda d: d.current_url == self.base + "#/b.jpg")
        time.sleep(4)
        self.assertTrue(self.shows("b.jpg"))

    def test_the_zip_holds_the_folder_and_the_filter_narrows_it(self):
        zip_link = self.driver.find_element(By.ID, "zip")
        self.assertEqual(zip_link.get_attribute("href"), self.base + "download.zip")
        self.driver.find_element(By.ID, "filter").send_keys("éxif")  # as the grid matches
        self.wait.until(lambda d: zip_link.get_attribute("href")
                        == self.base + "download.zip?filter=%C3%A9xif")
        for link, expected in [(self.base + "download.zip", sorted(self.PHOTOS)),
                               (zip_link.get_attribute("href"), ["exif.jpg"])]:
            with self.subTest(link=link):
                unpacked = tempfile.mkdtemp(dir=self.profile)
                archive = os.path.join(unpacked, "all.zip")
                urllib.request.urlretrieve(link, archive)
                with zipfile.ZipFile(archive) as z:
                    entries = z.infolist()
                    self.assertEqual(sorted(e.filename for e in entries), expected)
                    for e in entries:
                        self.assertEqual(e.compress_type, zipfile.ZIP_STORED)
                self.assertEqual(subprocess.run(["unzip", "-q", archive, "-d", unpacked],
                                                timeout=WAIT).returncode, 0)
                for name in expected:
                    with open(os.path.join(unpacked, name), "rb") as got, \
                            open(os.path.join(self.folder, name), "rb") as want:
                        self.assertEqual(got.read(), want.read(), name)

    def test_the_zip_is_named_after_the_filter_a_note_tells_it_is_prepared_none_for_nothing(self):
        zip_link = self.driver.find_element(By.ID, "zip")
        box = self.driver.find_element(By.ID, "filter")
        box.send_keys("exif  ")  # words are matched one by one, in any order
        self.wait.until(lambda d: self.shown_names() == ["exif.jpg"])
        self.assertEqual(zip_link.get_attribute("download"), "pictures-exif.zip")
        # The server names it the same.
        request = urllib.request.Request(zip_link.get_attribute("href"), method="HEAD")
        with urllib.request.urlopen(request, timeout=WAIT) as r:
            self.assertIn("filename*=UTF-8''pictures-exif.zip", r.headers["Content-Disposition"])
        # A click: the note while it is prepared, then that it has begun.
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.profile})
        note = self.driver.find_element(By.ID, "zip-note")
        self.assertFalse(note.is_displayed())
        zip_link.click()
        self.wait.until(lambda d: note.is_displayed())
        self.assertTrue(note.text.startswith("Preparing the ZIP of 1 picture"), note.text)
        self.wait.until(lambda d: note.text == "The download of the ZIP has begun.")
        self.assertIn("token=", [p for _, p, _, _ in self.requests()
                                 if p.startswith("/download.zip")][-1])
        # Two words in any order; and no download of nothing.
        box.clear()
        box.send_keys("lake very")
        self.wait.until(lambda d: self.shown_names() == [self.LONG])
        self.assertTrue(zip_link.is_displayed())
        box.send_keys(" zzz")
        self.wait.until(lambda d: self.shown_names() == [])
        self.assertFalse(zip_link.is_displayed())
        self.assertTrue(self.driver.find_element(By.ID, "none").is_displayed())

    def test_thumbnails_have_the_names_as_their_text_and_the_viewer_says_the_new_picture(self):
        alts = self.driver.execute_script(
            "return [...document.querySelectorAll('#grid .item img')].map(i => i.alt)")
        self.assertEqual(alts, self.shown_names())
        self.open_picture("a.jpg")
        announce = self.viewer().find_element(By.CLASS_NAME, "announce")
        self.assertEqual(announce.get_attribute("aria-live"), "polite")
        self.assertEqual(announce.get_attribute("textContent"), "a.jpg, 2 of 7")  # after the long name
        self.press(Keys.ARROW_RIGHT)
        self.wait.until(lambda d: announce.get_attribute("textContent") == "b.jpg, 3 of 7")

    def focus_ring(self):
        """The focused element's outline: its width, and its contrast with what is behind it."""
        return self.driver.execute_script("""
            const luminance = (colour) => {
              const [r, g, b] = colour.match(/[\\d.]+/g).slice(0, 3).map(Number).map((v) => {
                v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); });
              return 0.2126 * r + 0.7152 * g + 0.0722 * b;
            };
            const e = document.activeElement;
            const style = getComputedStyle(e);
            let behind = e.parentElement;
            while (behind && /rgba\\(.*, 0\\)|transparent/.test(getComputedStyle(behind).backgroundColor)) {
              behind = behind.parentElement;
            }
            const back = behind ? getComputedStyle(behind).backgroundColor : "rgb(255, 255, 255)";
            const [hi, lo] = [luminance(style.outlineColor), luminance(back)].sort((a, b) => b - a);
            return [style.outlineStyle, parseFloat(style.outlineWidth), (hi + 0.05) / (lo + 0.05),
                    e.className || e.id];
        """)

    def test_the_focus_ring_is_of_three_to_one_at_least_in_light_and_dark(self):
        for scheme in ("light", "dark"):
            with self.subTest(scheme=scheme):
                self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                    "features": [{"name": "prefers-color-scheme", "value": scheme}]})
                self.driver.get(self.base)
                rings = []
                for _ in range(5):  # the filter, the order, the ZIP, the language, the first card
                    self.press(Keys.TAB)
                    rings.append(self.focus_ring())
                self.press(Keys.ENTER)  # the first card opens
                self.wait.until(lambda d: self.viewer().is_displayed())
                for _ in range(3):
                    self.press(Keys.TAB)
                    rings.append(self.focus_ring())
                self.press(Keys.ESCAPE)
                for style, width, contrast, what in rings:
                    self.assertEqual(style, "solid", what)
                    self.assertGreaterEqual(width, 2, what)
                    self.assertGreaterEqual(contrast, 3, what)
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

    def test_a_picture_opened_on_its_own_is_centred_on_dark(self):
        self.driver.get(self.picture_url("a.jpg"))
        self.wait.until(lambda d: d.execute_script(
            "const i = document.querySelector('img'); return i && i.naturalWidth > 0"))
        background = self.driver.execute_script(
            "return getComputedStyle(document.body).backgroundColor")
        self.assertNotIn(background, ["rgba(0, 0, 0, 0)", "rgb(255, 255, 255)"])
        # (tearDown: no refusal by a security policy in the console.)

    def test_long_names_take_two_lines_in_the_grid_and_all_in_the_viewer(self):
        item = self.items()[self.shown_names().index(self.LONG)]
        name = item.find_element(By.CLASS_NAME, "name")
        lines = self.driver.execute_script(
            "const s = getComputedStyle(arguments[0]);"
            "return arguments[0].getBoundingClientRect().height / parseFloat(s.lineHeight)", name)
        self.assertLessEqual(lines, 2.05)
        self.assertEqual(item.find_element(By.TAG_NAME, "a").get_attribute("title"), self.LONG)
        self.open_picture(self.LONG)
        title = self.viewer().find_element(By.CLASS_NAME, "title")
        self.assertTrue(self.driver.execute_script(
            "return arguments[0].scrollWidth <= arguments[0].clientWidth", title))


class PhoneInBrowser(BrowserCase):
    """A phone-sized window viewing twenty camera-sized pictures."""

    browser_options = {"phone": True}
    COUNT = 20

    @classmethod
    def make_pictures(cls):
        first = os.path.join(cls.folder, "photo01.jpg")
        photo(first, (4000, 3000), 1)
        for i in range(2, cls.COUNT + 1):
            shutil.copyfile(first, os.path.join(cls.folder, "photo%02d.jpg" % i))

    def test_viewing_every_picture_takes_a_tenth_of_the_originals(self):
        originals = sum(os.path.getsize(os.path.join(self.folder, n))
                        for n in os.listdir(self.folder))
        start = len(self.requests())
        self.open_picture("photo01.jpg")
        for i in range(2, self.COUNT + 1):
            self.press(Keys.ARROW_RIGHT)
            self.wait_for_picture("photo%02d.jpg" % i)
        taken = self.requests()[start:]
        sent = sum(size for _, _, _, size in taken)
        self.assertFalse([p for _, p, _, _ in taken if p.startswith("/pictures/")])
        print("\n  %d of the originals' %d bytes (%.1f %%)" % (sent, originals,
                                                           100.0 * sent / originals),
              file=sys.stderr)
        self.assertLessEqual(sent, originals / 10,
                             "%d of %d bytes: %s" % (sent, originals, [p for _, p, _, _ in taken]))


    def tap_element(self, element):
        r = self.driver.execute_script(
            "const r = arguments[0].getBoundingClientRect();"
            "return [r.left + r.width / 2, r.top + r.height / 2]", element)
        for kind, points in (("touchStart", [{"x": r[0], "y": r[1]}]), ("touchEnd", [])):
            self.driver.execute_cdp_cmd("Input.dispatchTouchEvent",
                                        {"type": kind, "touchPoints": points})

    def header_box(self):
        return self.driver.execute_script(
            "const r = document.querySelector('header').getBoundingClientRect();"
            "return [r.top, r.bottom]")

    def test_the_header_gives_way_while_scrolling_down_and_comes_back_up(self):
        self.assertEqual(self.header_box()[0], 0)
        # Down a step at a time, a frame for each, as a finger scrolls.
        self.driver.execute_async_script(
            "const done = arguments[0]; let y = 0;"
            "const step = () => { y += 100; scrollTo(0, y);"
            "  if (y < 900) requestAnimationFrame(step); else done(); };"
            "requestAnimationFrame(step);")
        self.wait.until(lambda d: self.header_box()[1] <= 0)
        self.driver.execute_script("window.scrollTo(0, 750)")
        self.wait.until(lambda d: self.header_box()[0] == 0)

    def test_the_viewer_bar_is_one_row_with_the_rarer_actions_in_a_menu(self):
        self.open_picture("photo03.jpg")
        bar = self.driver.execute_script(
            "const bar = document.querySelector('#viewer .bar');"
            "const shown = [...bar.children].filter(e => e.offsetParent !== null);"
            "return {height: bar.getBoundingClientRect().height,"
            "        middles: shown.map(e => { const r = e.getBoundingClientRect();"
            "                                  return r.top + r.height / 2; }),"
            "        names: [...bar.querySelectorAll('button')].filter(e => e.offsetParent)"
            "          .map(e => (e.getAttribute('aria-label') || e.textContent)"
            "            .replace(/[^A-Za-z ]/g, '').trim())}")
        self.assertLess(bar["height"], 64)
        self.assertLess(max(bar["middles"]) - min(bar["middles"]), 4, bar)
        self.assertEqual(bar["names"], ["Play", "Details", "More", "Back to the grid"])
        original = self.viewer().find_element(By.CLASS_NAME, "original")
        self.assertFalse(original.is_displayed())
        self.tap_element(self.viewer().find_element(By.CLASS_NAME, "more"))
        self.wait.until(lambda d: original.is_displayed())
        self.assertTrue(self.viewer().find_element(By.CLASS_NAME, "download").is_displayed())
        self.tap_element(original)
        self.wait.until(lambda d: original.get_attribute("aria-pressed") == "true")
        self.assertFalse(original.is_displayed())  # the menu closes once used

    def test_a_tapped_card_keeps_no_hover_look(self):
        links = self.driver.find_elements(By.CSS_SELECTOR, "#grid .item a")
        self.wait_until_loaded(links[0].find_element(By.TAG_NAME, "img"))
        look = ("const s = getComputedStyle(arguments[0]);"
                "return [s.borderColor, s.boxShadow]")
        untouched = self.driver.execute_script(look, links[1])
        self.tap_element(links[0])
        self.wait.until(lambda d: self.viewer().is_displayed())
        # The browser keeps the tapped card hovered (under the viewer); it looks as any other.
        self.assertTrue(self.driver.execute_script("return arguments[0].matches(':hover')",
                                                   links[0]))
        self.assertEqual(self.driver.execute_script(look, links[0]), untouched)
        self.tap_element(self.viewer().find_element(By.CLASS_NAME, "close"))
        self.wait.until(lambda d: not self.viewer().is_displayed())
        self.assertEqual(self.driver.execute_script(look, links[0]), untouched)

class CameraFolderInBrowser(BrowserCase):
    """A camera's folder as it comes: pictures of three days (their dates in their EXIF, or only
    in their names), a damaged one, a PNG named .jpg, an empty file and a Czech name."""

    DAYS = {  # name: EXIF DateTimeOriginal
        "dsc_0001.jpg": "2021:07:12 09:15:00", "dsc_0002.jpg": "2021:07:12 17:40:10",
        "dsc_0003.jpg": "2021:07:13 08:00:00", "dsc_0004.jpg": "2021:07:14 07:30:00",
        "dsc_0005.jpg": "2021:07:14 19:05:30", CZECH_NAME: "2021:07:13 21:00:00",
    }
    BY_NAME = {"IMG_20210713_120000.jpg": "2021-07-13 12:00:00"}  # no EXIF date
    UNDATED = ["cut.jpg", "empty.jpg", "png.jpg"]
    HEADINGS = ["Wednesday, 14 July 2021", "Tuesday, 13 July 2021", "Monday, 12 July 2021",
                "Date not known"]
    IN_DATE_ORDER = [["dsc_0005.jpg", "dsc_0004.jpg"],
                     [CZECH_NAME, "IMG_20210713_120000.jpg", "dsc_0003.jpg"],
                     ["dsc_0002.jpg", "dsc_0001.jpg"], UNDATED]

    @classmethod
    def make_pictures(cls):
        for seed, (name, taken) in enumerate(sorted(cls.DAYS.items())):
            exif = Image.Exif()
            exif[0x8769] = {0x9003: taken}
            photo(os.path.join(cls.folder, name), (1600, 1200), seed, exif)
        photo(os.path.join(cls.folder, "IMG_20210713_120000.jpg"), (1200, 1600), 9)
        with open(os.path.join(cls.folder, "IMG_20210713_120000.jpg"), "rb") as f:
            whole = f.read()  # (no EXIF date: the cut copy has none)
        with open(os.path.join(cls.folder, "cut.jpg"), "wb") as f:
            f.write(whole[:len(whole) // 2])
        Image.new("RGB", (300, 200), (40, 160, 90)).save(os.path.join(cls.folder, "png.jpg"),
                                                          "PNG")
        open(os.path.join(cls.folder, "empty.jpg"), "wb").close()

    def all_names(self):
        return sorted(list(self.DAYS) + list(self.BY_NAME) + self.UNDATED)

    def grid_in_days(self):
        """The grid as headings, each with the names under it."""
        return self.driver.execute_script(
            "const days = [];"
            "for (const e of document.querySelectorAll('#grid > li')) {"
            "  if (e.classList.contains('day')) days.push([e.textContent, []]);"
            "  else if (days.length) days[days.length - 1][1].push("
            "    e.querySelector('.name').textContent);"
            "}"
            "return days;")

    def test_every_picture_shows_once(self):
        self.assertEqual(sorted(self.shown_names()), self.all_names())
        for img in self.driver.find_elements(By.CSS_SELECTOR, "#grid .item img"):
            self.wait_until_loaded(img)

    def test_date_order_with_a_heading_per_day_kept_across_a_reload(self):
        order = self.driver.find_element(By.ID, "order")
        self.assertTrue(order.is_displayed())
        Select(order).select_by_value("date")
        self.wait.until(lambda d: d.current_url == self.base + "?order=date")
        expected = [list(pair) for pair in zip(self.HEADINGS, self.IN_DATE_ORDER)]
        self.wait.until(lambda d: self.grid_in_days() == expected)
        self.driver.refresh()
        self.wait.until(lambda d: self.grid_in_days() == expected)
        self.assertEqual(Select(self.driver.find_element(By.ID, "order"))
                         .first_selected_option.get_attribute("value"), "date")
        # The viewer goes through them in that order.
        self.open_picture("dsc_0005.jpg")
        self.press(Keys.ARROW_RIGHT)
        self.wait_for_picture("dsc_0004.jpg")
        self.press(Keys.ARROW_RIGHT)
        self.wait_for_picture(CZECH_NAME)
        self.press(Keys.ESCAPE)
        # The filter within the order.
        self.driver.find_element(By.ID, "filter").send_keys("dsc")
        self.wait.until(lambda d: self.grid_in_days() == [
            [self.HEADINGS[0], ["dsc_0005.jpg", "dsc_0004.jpg"]],
            [self.HEADINGS[1], ["dsc_0003.jpg"]],
            [self.HEADINGS[2], ["dsc_0002.jpg", "dsc_0001.jpg"]]])
        self.assertEqual(self.driver.current_url, self.base + "?order=date&q=dsc")
        Select(self.driver.find_element(By.ID, "order")).select_by_value("name")
        self.wait.until(lambda d: self.grid_in_days() == [] and self.shown_names() == [
            "dsc_0001.jpg", "dsc_0002.jpg", "dsc_0003.jpg", "dsc_0004.jpg", "dsc_0005.jpg"])

    def test_the_zip_entries_carry_the_date_taken(self):
        archive = os.path.join(self.profile, "dated.zip")
        urllib.request.urlretrieve(self.base + "download.zip", archive)
        with zipfile.ZipFile(archive) as z:
            dates = {e.filename: "%04d-%02d-%02d %02d:%02d:%02d" % e.date_time
                     for e in z.infolist()}
        for name, taken in self.DAYS.items():
            self.assertEqual(dates[name], taken.replace(":", "-", 2), name)
        for name, taken in self.BY_NAME.items():
            self.assertEqual(dates[name], taken, name)


    def rect(self, selector):
        return self.driver.execute_script(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return {x: r.left, y: r.top, w: r.width, h: r.height}", selector)

    def point_in_picture(self, x, y):
        """The pixel of the original (1600 x 1200) under a point of the window."""
        r = self.rect("#viewer .stage img")
        return ((x - r["x"]) / r["w"] * 1600, (y - r["y"]) / r["h"] * 1200)

    def at_full_size(self):
        return abs(self.rect("#viewer .stage img")["w"] - 1600) < 1

    def shows_the_original(self, name):
        return self.driver.execute_script(
            "return document.querySelector('#viewer .stage img').currentSrc") \
            == self.picture_url(name)

    def originals_asked(self):
        return [p for _, p, _, _ in self.requests() if p.startswith("/pictures/")]

    def tap(self, x, y):
        for kind, points in (("touchStart", [{"x": x, "y": y}]), ("touchEnd", [])):
            self.driver.execute_cdp_cmd("Input.dispatchTouchEvent",
                                        {"type": kind, "touchPoints": points})

    def pinch(self, x, y, start, end, steps=8):
        """Two fingers at (x ± distance / 2, y), from `start` apart to `end`."""
        def fingers(distance):
            return [{"x": x - distance / 2, "y": y, "id": 1}, {"x": x + distance / 2, "y": y, "id": 2}]
        self.driver.execute_cdp_cmd("Input.dispatchTouchEvent",
                                    {"type": "touchStart", "touchPoints": fingers(start)})
        for i in range(1, steps + 1):
            self.driver.execute_cdp_cmd(
                "Input.dispatchTouchEvent",
                {"type": "touchMove", "touchPoints": fingers(start + (end - start) * i / steps)})
        self.driver.execute_cdp_cmd("Input.dispatchTouchEvent",
                                    {"type": "touchEnd", "touchPoints": []})

    def zoom_at(self, x, y):
        """A double click, or on a phone a double tap, at a point of the window."""
        if self.browser_options.get("phone"):
            self.tap(x, y)
            self.tap(x, y)
        else:
            actions = ActionBuilder(self.driver)
            actions.pointer_action.move_to_location(int(x), int(y)).double_click()
            actions.perform()

    def test_the_viewer_zooms_to_full_size_at_the_point_and_pans_with_the_arrows(self):
        self.open_picture("dsc_0004.jpg")
        stage = self.rect("#viewer .stage")
        x, y = stage["x"] + 0.3 * stage["w"], stage["y"] + 0.45 * stage["h"]
        before = self.point_in_picture(x, y)
        self.assertFalse(self.at_full_size())
        self.zoom_at(x, y)
        self.wait.until(lambda d: self.at_full_size())
        after = self.point_in_picture(x, y)
        self.assertAlmostEqual(after[0], before[0], delta=3)
        self.assertAlmostEqual(after[1], before[1], delta=3)
        # The preview's pixels do not reach 100 %: the original comes, and then shows.
        self.wait.until(lambda d: self.shows_the_original("dsc_0004.jpg"))
        self.assertTrue(self.at_full_size())
        # The arrows move it, within its edges, and go to no other picture.
        left = self.rect("#viewer .stage img")["x"]
        self.press(Keys.ARROW_RIGHT)
        self.wait.until(lambda d: self.rect("#viewer .stage img")["x"] < left)
        for _ in range(40):
            self.press(Keys.ARROW_RIGHT)
        moved = self.rect("#viewer .stage img")
        self.assertAlmostEqual(moved["x"] + moved["w"], stage["x"] + stage["w"], delta=1)
        top = moved["y"]
        self.press(Keys.ARROW_UP)
        self.wait.until(lambda d: self.rect("#viewer .stage img")["y"] > top or top >= stage["y"])
        self.assertEqual(self.viewer().find_element(By.CLASS_NAME, "title").text, "dsc_0004.jpg")
        # Back to the screen's size, where the arrows go to the next picture again.
        self.zoom_at(x, y)
        self.wait.until(lambda d: not self.at_full_size())
        self.press(Keys.ARROW_RIGHT)
        self.wait_for_picture("dsc_0005.jpg")

    def test_pinch_zooms_and_the_original_comes_only_past_the_previews_pixels(self):
        if not self.browser_options.get("phone"):
            self.skipTest("fingers on a phone's screen")
        self.open_picture("dsc_0003.jpg")
        stage = self.rect("#viewer .stage")
        x, y = stage["x"] + stage["w"] / 2, stage["y"] + stage["h"] / 2
        fitted = self.rect("#viewer .stage img")["w"]
        preview = self.driver.execute_script(
            "return document.querySelector('#viewer .stage img').naturalWidth")
        asked = len(self.originals_asked())
        # Within the preview's pixels (3 of the phone's for each of the page's).
        little = 0.97 * preview / 3 / fitted
        self.assertGreater(little, 1.01)
        self.pinch(x, y, 100, 100 * little)
        self.wait.until(lambda d: self.rect("#viewer .stage img")["w"] > fitted * 1.01)
        # (A thumbnail fetched after it: an original asked for before would be in the log.)
        self.driver.execute_async_script(
            "const done = arguments[0]; const i = new Image(); i.onload = i.onerror = () => done();"
            "i.src = '/thumbnails/dsc_0001.jpg?after-the-pinch'")
        self.wait.until(lambda d: [p for _, p, _, _ in self.requests()
                                   if "after-the-pinch" in p])
        self.assertEqual(self.originals_asked()[asked:], [])
        # Past them: the original.
        self.pinch(x, y, 100, 200)
        self.wait.until(lambda d: self.shows_the_original("dsc_0003.jpg"))
        self.assertEqual(self.originals_asked()[asked:], ["/pictures/dsc_0003.jpg"])


class CameraFolderOnPhone(CameraFolderInBrowser):
    browser_options = {"phone": True}


class BigFolderInBrowser(BrowserCase):
    """A folder of 1500 pictures: the page comes with its first cards and fetches the rest of the
    list as the visitor scrolls, or all of it for the filter and for a shared address."""

    COUNT = 1500
    names = ["pic%04d.jpg" % i for i in range(1, COUNT + 1)]

    def card_names(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#grid .item .name')].map(n => n.textContent)")

    def scroll_to_the_end(self, count):
        deadline = time.monotonic() + 3 * WAIT
        while len(self.card_names()) < count and time.monotonic() < deadline:
            self.driver.execute_script("window.scrollTo(0, document.body.scrollHeight)")
            time.sleep(0.05)
        return self.card_names()

    def list_requests(self):
        return [path for _, path, _, _ in self.requests() if path.startswith("/api/pictures?")]

    def test_scrolling_to_the_end_shows_every_name_once(self):
        start = len(self.list_requests())
        self.assertEqual(len(self.card_names()), 120)
        self.assertIn("1500 pictures", self.driver.find_element(By.CLASS_NAME, "summary").text)
        self.assertEqual(self.list_requests()[start:], [])  # nothing asked before scrolling
        self.assertEqual(self.scroll_to_the_end(self.COUNT), self.names)
        self.assertTrue(self.list_requests()[start:])
        # A picture added meanwhile: the list starts over, and still every name shows once.
        self.driver.get("about:blank")
        self.driver.get(self.base)
        self.wait.until(lambda d: len(self.card_names()) == 120)
        self.driver.execute_script("window.scrollTo(0, document.body.scrollHeight)")
        self.wait.until(lambda d: len(self.card_names()) > 120)
        shutil.copyfile(ARGS.sample, os.path.join(self.folder, "pic0000.jpg"))
        try:
            self.wait.until(lambda d: self.listed() == self.COUNT + 1)
            self.assertEqual(self.scroll_to_the_end(self.COUNT + 1), ["pic0000.jpg"] + self.names)
            self.wait.until(lambda d: "1501 pictures" in d.find_element(
                By.CLASS_NAME, "summary").text)
        finally:
            os.remove(os.path.join(self.folder, "pic0000.jpg"))
            self.wait.until(lambda d: self.listed() == self.COUNT)

    def listed(self):
        """The number of pictures in the listing the gallery holds now."""
        with urllib.request.urlopen(self.base + "api/pictures?from=0&count=1", timeout=WAIT) as r:
            return json.load(r)["total"]

    def test_the_filter_and_a_shared_address_look_through_the_whole_list(self):
        self.driver.find_element(By.ID, "filter").send_keys("pic1499")
        self.wait.until(lambda d: self.shown_names() == ["pic1499.jpg"])
        self.driver.get(self.base + "#/pic1234.jpg")
        self.wait_for_picture("pic1234.jpg")
        self.press(Keys.ESCAPE)
        self.wait.until(lambda d: not self.viewer().is_displayed())
        self.assertTrue(self.driver.execute_script(
            "return document.activeElement.getAttribute('href') === '/pictures/pic1234.jpg'"))

    def test_without_script_a_link_leads_to_the_next_cards(self):
        profile = tempfile.mkdtemp(prefix="picgallery-chromium-")
        plain = browser(profile, script=False)
        try:
            plain.get(self.base)
            seen = []
            for _ in range(20):
                seen += [n.text for n in plain.find_elements(By.CSS_SELECTOR, "#grid .name")]
                links = plain.find_elements(By.CSS_SELECTOR, "#more a")
                if not links or not links[0].is_displayed():
                    break
                links[0].click()
            self.assertEqual(seen, self.names)
        finally:
            plain.quit()
            shutil.rmtree(profile, ignore_errors=True)


class GalleryInBrowser(BrowserCase):
    names = NAMES

    def assert_no_alert(self):
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text

    def test_one_thumbnail_per_picture_in_name_order(self):
        self.assertEqual(self.shown_names(), ORDER)
        summary = self.driver.find_element(By.CLASS_NAME, "summary").text
        self.assertIn("6 pictures", summary)
        self.assertIn("127.0.0.1:", summary)
        for img in self.driver.find_elements(By.CSS_SELECTOR, "#grid .item img"):
            self.wait_until_loaded(img)
            self.assertEqual(img.get_attribute("loading"), "lazy")
        # Nothing came from anywhere but the gallery.
        sources = self.driver.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name)")
        self.assertTrue(sources)
        for source in sources:
            self.assertTrue(source.startswith(self.base), source)

    def test_filter_narrows_the_grid(self):
        box = self.driver.find_element(By.ID, "filter")
        self.assertTrue(box.is_displayed())
        box.send_keys("img")
        self.wait.until(lambda d: len(self.shown_names()) == 4)
        self.assertEqual(self.shown_names(), [XSS_NAME, "img1.jpg", "img2.jpg", "img10.jpg"])
        box.send_keys("1")
        self.wait.until(lambda d: self.shown_names() == ["img1.jpg", "img10.jpg"])
        box.send_keys("zzz")
        self.wait.until(lambda d: self.shown_names() == [])
        self.assertTrue(self.driver.find_element(By.ID, "none").is_displayed())
        box.clear()
        box.send_keys("K\u016e\u0147")  # upper case finds lower case
        self.wait.until(lambda d: self.shown_names() == [CZECH_NAME])
        box.clear()
        box.send_keys("zlutoucky")  # and letters without their accents the accented ones
        self.wait.until(lambda d: self.shown_names() == [CZECH_NAME])

    def test_click_opens_and_keys_move_and_close(self):
        first = self.items()[0].find_element(By.TAG_NAME, "a")
        first.click()
        viewer = self.driver.find_element(By.ID, "viewer")
        self.wait.until(lambda d: viewer.is_displayed())
        self.assertTrue(self.shows(ORDER[0]), self.viewer_src())
        self.assertEqual(viewer.find_element(By.CLASS_NAME, "title").text, ORDER[0])
        self.wait.until(lambda d: d.execute_script(
            "const i = document.querySelector('#viewer .stage img');"
            "return i.complete && i.naturalWidth > 0"))
        body = self.driver.find_element(By.TAG_NAME, "body")
        body.send_keys(Keys.ARROW_RIGHT)
        self.wait.until(lambda d: self.shows(ORDER[1]))
        body.send_keys(Keys.ARROW_RIGHT)
        self.wait.until(lambda d: self.shows(ORDER[2]))
        body.send_keys(Keys.ARROW_LEFT)
        self.wait.until(lambda d: self.shows(ORDER[1]))
        viewer.find_element(By.CSS_SELECTOR, ".next").click()
        self.wait.until(lambda d: self.shows(ORDER[2]))
        download = viewer.find_element(By.CLASS_NAME, "download")
        self.assertEqual(download.get_attribute("download"), ORDER[2])
        self.assertEqual(download.get_attribute("href"), self.picture_url(ORDER[2]))
        body.send_keys(Keys.ESCAPE)
        self.wait.until(lambda d: not viewer.is_displayed())

    def test_enter_on_a_focused_picture_opens_it(self):
        link = self.items()[3].find_element(By.TAG_NAME, "a")
        link.send_keys(Keys.ENTER)
        self.wait.until(lambda d: d.find_element(By.ID, "viewer").is_displayed())
        self.assertTrue(self.shows(ORDER[3]), self.viewer_src())

    def test_markup_in_a_name_is_text_and_runs_nothing(self):
        item = self.items()[ORDER.index(XSS_NAME)]
        self.assertEqual(item.find_element(By.CLASS_NAME, "name").text, XSS_NAME)
        self.assertEqual(self.driver.execute_script(
            "return document.querySelectorAll('[onerror]').length"), 0)
        self.assert_no_alert()
        item.find_element(By.TAG_NAME, "a").click()
        self.wait.until(lambda d: d.execute_script(
            "const i = document.querySelector('#viewer .stage img');"
            "return i.complete && i.naturalWidth > 0"))
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, "#viewer .title").text,
                         XSS_NAME)
        self.assert_no_alert()

    def test_non_ascii_name_shows_right_and_opens(self):
        item = self.items()[ORDER.index(CZECH_NAME)]
        self.assertEqual(item.find_element(By.CLASS_NAME, "name").text, CZECH_NAME)
        item.find_element(By.TAG_NAME, "a").click()
        self.wait.until(lambda d: d.execute_script(
            "const i = document.querySelector('#viewer .stage img');"
            "return i.complete && i.naturalWidth > 0"))
        self.assertTrue(self.shows(CZECH_NAME), self.viewer_src())
        # Its address reads as its name (the server lists it in Windows-1250).
        self.assertEqual(urllib.parse.unquote(self.driver.current_url, errors="strict"),
                         self.base + "#/" + CZECH_NAME)
        self.driver.get(self.base + "pictures/" + urllib.parse.quote(CZECH_NAME))
        self.assertEqual(urllib.parse.unquote(self.driver.current_url, errors="strict"),
                         self.base + "pictures/" + CZECH_NAME)
        self.assertTrue(self.driver.execute_script(
            "const i = document.querySelector('img'); return i && i.naturalWidth > 0"))

    def test_without_script_the_grid_and_links_still_work(self):
        profile = tempfile.mkdtemp(prefix="picgallery-chromium-")
        plain = browser(profile, script=False)
        try:
            plain.get(self.base)
            items = plain.find_elements(By.CSS_SELECTOR, "#grid .item")
            self.assertEqual([item.text for item in items], ORDER)
            self.assertFalse(plain.find_element(By.ID, "filter").is_displayed())
            hrefs = [item.find_element(By.TAG_NAME, "a").get_attribute("href") for item in items]
            self.assertEqual(hrefs, [self.picture_url(name) for name in ORDER])
            items[ORDER.index(CZECH_NAME)].find_element(By.TAG_NAME, "a").click()
            WebDriverWait(plain, WAIT).until(
                lambda d: d.current_url == self.picture_url(CZECH_NAME))
            # The picture itself, shown by the browser (its image check runs as the test's
            # script, which the page's setting does not stop).
            self.assertTrue(plain.execute_script(
                "const i = document.querySelector('img'); return i && i.naturalWidth > 0"))
        finally:
            plain.quit()
            shutil.rmtree(profile, ignore_errors=True)


class VisitorFromElsewhereInBrowser(BrowserCase):
    """A browser on another machine (as the proxy in front of the gallery says) of a gallery whose
    picture server is on the gallery's machine, at 127.0.0.1."""

    names = ["a.jpg"]
    gallery_args = ["--trusted-proxy", "127.0.0.2"]
    visitor = "192.0.2.50"

    def test_the_server_is_named_without_a_loopback_address(self):
        self.assertEqual(self.shown_names(), ["a.jpg"])
        title = self.driver.title
        summary = self.driver.find_element(By.CLASS_NAME, "summary").text
        for text in (title, summary):
            self.assertNotIn("127.0.0.1", text)
            self.assertIn(socket.gethostname() + ":", text)
        self.assertTrue(title.startswith("Pictures on "), title)


class DamagedInBrowser(BrowserCase):
    """Pictures that are not whole: each shows the gallery's placeholder with its reason, in the
    grid and the viewer, its details say so, and no image anywhere is the browser's broken one."""

    browser_options = {"phone": False}
    DAMAGED = {"cut.jpg": "the file is cut short", "png.jpg": "not a JPEG picture",
               "empty.jpg": "an empty file"}

    @classmethod
    def make_pictures(cls):
        whole = os.path.join(cls.folder, "whole.jpg")
        photo(whole, (800, 600), 3)
        with open(whole, "rb") as f:
            data = f.read()
        with open(os.path.join(cls.folder, "cut.jpg"), "wb") as f:
            f.write(data[:len(data) // 2])
        Image.new("RGB", (300, 200), (40, 160, 90)).save(os.path.join(cls.folder, "png.jpg"),
                                                          "PNG")
        open(os.path.join(cls.folder, "empty.jpg"), "wb").close()

    def image_text(self, img):
        """The text of the SVG an image shows (fetched again, as the browser has it)."""
        return self.driver.execute_async_script(
            "const done = arguments[1];"
            "fetch(arguments[0].currentSrc).then(r => r.text()).then(done, () => done(''))", img)

    def no_broken_image(self):
        return self.driver.execute_script(
            "return [...document.images].filter(i => i.getAttribute('src') && i.complete"
            " && i.naturalWidth === 0).map(i => i.getAttribute('src'))")

    def test_the_grid_and_the_viewer_show_the_placeholder_with_its_reason(self):
        self.assertEqual(self.shown_names(), ["cut.jpg", "empty.jpg", "png.jpg", "whole.jpg"])
        for img in self.driver.find_elements(By.CSS_SELECTOR, "#grid .item img"):
            self.wait_until_loaded(img)
        for name, reason in self.DAMAGED.items():
            with self.subTest(name=name):
                img = self.items()[self.shown_names().index(name)].find_element(By.TAG_NAME, "img")
                text = self.image_text(img)
                self.assertIn("Not shown:", text)
                self.assertIn(reason, text)
        self.assertEqual(self.no_broken_image(), [])
        for name, reason in self.DAMAGED.items():
            with self.subTest(name=name):
                self.driver.get(self.base)
                self.open_picture(name)
                shown = self.viewer().find_element(By.CSS_SELECTOR, ".stage img")
                self.assertIn(reason, self.image_text(shown))
                self.assertFalse(self.viewer().find_element(By.CLASS_NAME, "failed")
                                 .is_displayed())
                self.press("i")
                panel = self.viewer().find_element(By.CLASS_NAME, "details")
                self.wait.until(lambda d: "Not shown" in panel.text)
                self.assertIn(reason, panel.text)
                # The original, which the browser cannot show for two of them: the gallery's image
                # again, never a broken one.
                self.press("o")
                self.wait.until(lambda d: d.execute_script(
                    "const i = document.querySelector('#viewer .stage img');"
                    "return i.complete && i.naturalWidth > 0"))
                self.assertEqual(self.no_broken_image(), [])

    def test_placeholders_are_dark_in_dark_mode(self):
        def ground(name):
            return self.driver.execute_script(
                "const img = [...document.querySelectorAll('#grid .item')]"
                "  .find(i => i.textContent === arguments[0]).querySelector('img');"
                "const c = document.createElement('canvas'); c.width = c.height = 320;"
                "const g = c.getContext('2d'); g.drawImage(img, 0, 0, 320, 320);"
                "return [...g.getImageData(4, 4, 1, 1).data].slice(0, 3)", name)
        for scheme, light in (("light", True), ("dark", False)):
            with self.subTest(scheme=scheme):
                self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                    "features": [{"name": "prefers-color-scheme", "value": scheme}]})
                self.driver.get(self.base)
                for img in self.driver.find_elements(By.CSS_SELECTOR, "#grid .item img"):
                    self.wait_until_loaded(img)
                for name in self.DAMAGED:
                    self.assertEqual(sum(ground(name)) > 3 * 128, light, name)
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

    def test_an_image_that_does_not_load_shows_the_placeholder_that_says_so(self):
        img = self.items()[self.shown_names().index("whole.jpg")].find_element(By.TAG_NAME, "img")
        self.wait_until_loaded(img)
        self.driver.execute_script(
            "arguments[0].removeAttribute('srcset'); arguments[0].src = '/no/such/image.jpg'",
            img)
        self.wait.until(lambda d: img.get_attribute("src") == self.base + "static/not-loaded.svg")
        self.wait_until_loaded(img)
        self.assertIn("could not be loaded", self.image_text(img))
        # The browser reports the failed load itself; nothing else.
        problems = [entry["message"] for entry in self.driver.get_log("browser")
                    if entry["level"] == "SEVERE"]
        self.assertTrue(all("/no/such/image.jpg" in p for p in problems), problems)


class UnfetchableNamesInBrowser(BrowserCase):
    # "a:b.jpg" is listed but cannot be asked for; "x.jpg,y.jpg" is listed as "x.jpg" and
    # "y.jpg" (a name in which ".jpg," occurs cannot be told from two), which the server does not
    # give.
    names = ["a:b.jpg", "x.jpg,y.jpg", "ok.jpg"]

    def test_what_cannot_be_fetched_shows_a_placeholder_not_a_broken_image(self):
        self.assertEqual(self.shown_names(), ["a:b.jpg", "ok.jpg", "x.jpg", "y.jpg"])
        unaskable = self.items()[0]
        self.assertEqual(unaskable.find_elements(By.TAG_NAME, "a"), [])
        self.assertTrue(unaskable.find_element(By.TAG_NAME, "img").get_attribute("src")
                        .endswith("/static/unavailable.svg"))
        for img in self.driver.find_elements(By.CSS_SELECTOR, "#grid .item img"):
            self.wait_until_loaded(img)
        # (tearDown: no failed load or script error in the console.)

    def test_the_zip_names_what_it_left_out(self):
        archive = os.path.join(self.profile, "all.zip")
        urllib.request.urlretrieve(self.base + "download.zip", archive)
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(sorted(z.namelist()), ["MISSING.txt", "ok.jpg"])
            missing = z.read("MISSING.txt").decode()
            with open(ARGS.sample, "rb") as sample:
                self.assertEqual(z.read("ok.jpg"), sample.read())
        for name in ["a:b.jpg", "x.jpg", "y.jpg"]:
            self.assertIn("\r\n" + name + ": ", missing)


# The names a Czech reader orders differently from an English one, and the order each expects
# (the same table as tests/gallery/collation_test.cpp).
LANGUAGE_NAMES = ["chata", "hrad", "\u010d\u00e1p", "cibule", "img2", "img10", "\u0158\u00edm",
                  "ryba", "\u017datec", "z\u00e1mek"]
LANGUAGE_ORDER = {
    "cs": ["cibule", "\u010d\u00e1p", "hrad", "chata", "img2", "img10", "ryba", "\u0158\u00edm",
           "z\u00e1mek", "\u017datec"],
    "en": ["\u010d\u00e1p", "chata", "cibule", "hrad", "img2", "img10", "\u0158\u00edm", "ryba",
           "z\u00e1mek", "\u017datec"],
}
# Names that fold to ASCII without an accent to drop: Łódź, Straße.
FOLDED_NAMES = ["\u0141\u00f3d\u017a", "Stra\u00dfe"]
# A filter's text and the names (without ".jpg") it leaves, in either language: case and accents
# count for nothing, "ch" is no letter of its own in the filter.
FILTER_TABLE = [
    ("cap", ["\u010d\u00e1p"]),
    ("RIM", ["\u0158\u00edm"]),
    ("\u017e\u00c1", ["z\u00e1mek", "\u017datec"]),
    ("ch", ["chata"]),
    ("c i", ["cibule"]),
    ("img1", ["img10"]),
    ("lodz", ["\u0141\u00f3d\u017a"]),
    ("strasse", ["Stra\u00dfe"]),
]
CATALOGUES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app",
                          "gallery", "web", "messages")


def catalogue(lang):
    with open(os.path.join(CATALOGUES, lang + ".json"), encoding="utf-8") as file:
        return json.load(file)


def message(texts, key, n=None):
    """A catalogue's text, or the form of a count (a count of 5: "other" in English, "many" not
    being a whole number's form in Czech: the test's counts are whole and above 4)."""
    value = texts[key]
    if isinstance(value, dict):
        return value["other"].replace("{n}", str(n))
    return value


class LanguageCase(BrowserCase):
    """The page in the browser's language (`lang`), over the names whose order differs."""

    names = [name + ".jpg" for name in LANGUAGE_NAMES + FOLDED_NAMES]
    lang = "en"

    @classmethod
    def setUpClass(cls):
        cls.browser_options = {"lang": cls.lang}
        cls.texts = catalogue(cls.lang)
        super().setUpClass()

    def setUp(self):
        # No choice of the switch left from another test: the browser's language decides.
        self.driver.get(self.base + "static/icon.svg")
        self.driver.delete_all_cookies()
        super().setUp()

    def page_text(self):
        """Every text the page holds, shown or not (the viewer, its keys and details opened),
        with the texts of its attributes."""
        return self.driver.execute_script("""
            const parts = [document.title, document.body.textContent];
            for (const el of document.querySelectorAll("*")) {
              for (const name of ["title", "alt", "placeholder", "aria-label"]) {
                if (el.hasAttribute(name)) parts.push(el.getAttribute(name));
              }
            }
            return parts.join("\\n");""")

    def open_error_page(self, target):
        """Loads a page the gallery answers with an error status: the browser's report of that
        status is all it logs."""
        self.driver.get(self.base + target)
        problems = [entry["message"] for entry in self.driver.get_log("browser")
                    if "the server responded with a status of" not in entry["message"]]
        self.assertEqual(problems, [])

    def open_viewer_with_keys_and_details(self):
        self.open_picture(self.shown_names()[0])
        body = self.driver.find_element(By.TAG_NAME, "body")
        body.send_keys("?")
        keys = self.driver.find_element(By.CSS_SELECTOR, "#viewer .keys")
        self.wait.until(lambda d: keys.is_displayed())
        body.send_keys("i")
        size = message(self.texts, "detail_size")
        self.wait.until(lambda d: size in self.viewer().find_element(By.CLASS_NAME, "details").text)
        return keys

    def test_the_page_the_viewer_its_keys_and_an_error_page_in_the_language(self):
        t = self.texts
        d = self.driver
        self.assertEqual(d.find_element(By.TAG_NAME, "html").get_attribute("lang"), self.lang)
        self.assertEqual(d.find_element(By.ID, "filter").get_attribute("placeholder"),
                         t["filter_label"])
        self.assertIn(message(t, "pictures_count", len(self.names)),
                      d.find_element(By.CLASS_NAME, "summary").text)
        self.assertEqual(d.find_element(By.ID, "zip").text, t["zip_all"])
        keys = self.open_viewer_with_keys_and_details()
        self.assertEqual(keys.find_element(By.TAG_NAME, "h2").text, t["keys"])
        self.assertIn(t["key_esc_text"], keys.text)
        viewer = self.viewer()
        self.assertEqual(viewer.find_element(By.CSS_SELECTOR, ".play .label").text, t["play"])
        self.assertIn(t["detail_pixels"], viewer.find_element(By.CLASS_NAME, "details").text)
        # The size as the language writes its numbers: "bytes" in its words.
        self.assertIn(t["bytes"]["other"].split("{n}")[1].strip(),
                      viewer.find_element(By.CLASS_NAME, "details").text)
        self.open_error_page("no/such/page")
        self.assertEqual(d.find_element(By.TAG_NAME, "html").get_attribute("lang"), self.lang)
        self.assertEqual(d.find_element(By.TAG_NAME, "h1").text, "404 " + t["status_404"])
        self.assertIn(t["error_no_page"], d.find_element(By.TAG_NAME, "main").text)
        self.assertIn(t["back_to_gallery"], d.find_element(By.TAG_NAME, "main").text)

    def test_the_names_in_the_languages_order_and_the_page_orders_them_alike(self):
        shown = [name[:-len(".jpg")] for name in self.shown_names()]
        self.assertEqual([name for name in shown if name in LANGUAGE_NAMES],
                         LANGUAGE_ORDER[self.lang])
        # The page's own collator of its language (numeric, base letters) finds the gallery's
        # order right: no two names the other way round.
        self.assertEqual(self.driver.execute_script(
            "const c = new Intl.Collator(document.documentElement.lang,"
            " {numeric: true, sensitivity: 'base'});"
            "return arguments[0].slice().sort(c.compare);", shown), shown)
        # The pages of the list the script asks for are in the same order.
        with urllib.request.urlopen(self.base + "api/pictures?from=0&count=100&sort="
                                    + self.lang) as answer:
            listed = [p["name"][:-len(".jpg")] for p in json.load(answer)["pictures"]]
        self.assertEqual(listed, shown)

    def test_the_filter_folds_as_the_gallerys_zip_does(self):
        box = self.driver.find_element(By.ID, "filter")
        for text, expected in FILTER_TABLE:
            box.clear()
            box.send_keys(text)
            self.wait.until(lambda d: sorted(n[:-len(".jpg")] for n in self.shown_names())
                            == sorted(expected), text)
            query = urllib.parse.urlencode({"filter": text})
            with urllib.request.urlopen(self.base + "download.zip?" + query) as answer:
                archive = zipfile.ZipFile(io.BytesIO(answer.read()))
            self.assertEqual(sorted(n[:-len(".jpg")] for n in archive.namelist()),
                             sorted(expected), text)

    def test_the_switch_is_remembered_across_a_reload(self):
        other = "en" if self.lang == "cs" else "cs"
        html = lambda: self.driver.find_element(By.TAG_NAME, "html").get_attribute("lang")
        box = self.driver.find_element(By.ID, "filter")
        box.send_keys("img")
        self.wait.until(lambda d: "q=img" in d.current_url)
        self.driver.find_element(By.ID, "language").click()
        self.wait.until(lambda d: html() == other)
        # The address kept: the filter still applies.
        self.assertIn("q=img", self.driver.current_url)
        self.assertNotIn("lang=", self.driver.current_url)
        self.assertEqual(self.driver.find_element(By.ID, "filter").get_attribute("placeholder"),
                         catalogue(other)["filter_label"])
        self.driver.refresh()
        self.wait.until(lambda d: html() == other)
        self.driver.get(self.base)
        self.assertEqual(html(), other)
        self.driver.find_element(By.ID, "language").click()
        self.wait.until(lambda d: html() == self.lang)


class CzechInBrowser(LanguageCase):
    lang = "cs"

    def test_no_english_left_on_the_czech_page(self):
        self.open_viewer_with_keys_and_details()
        english = catalogue("en")
        # The languages' own names are in their own words on either page.
        own = {"language_name", "switch_language", "switch_language_label"}
        pages = [self.page_text()]
        for target in ["no/such/page", "thumbnails/x.jpg?size=7"]:
            self.open_error_page(target)
            pages.append(self.page_text())
        for key, value in english.items():
            if key in own or value == self.texts[key]:
                continue
            for text in value.values() if isinstance(value, dict) else [value]:
                for piece in re.split(r"\{\w+\}|\|", text):
                    piece = piece.strip(" ,.:()")
                    if len(piece) < 4:
                        continue
                    for page in pages:
                        self.assertNotIn(piece, page, key)


class EnglishInBrowser(LanguageCase):
    lang = "en"


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--gallery", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--sample", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
