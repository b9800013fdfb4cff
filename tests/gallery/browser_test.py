"""The gallery page in a real browser: Debian's chromium, headless, driven by chromedriver.

Starts a picture server over a temporary folder (serve_folder) and picgallery in front of it,
both on ephemeral loopback ports, and checks what a person would: one thumbnail per picture,
the filter, the viewer with its keys, and names that hold markup or non-ASCII letters.

    browser_test.py --gallery PICGALLERY --server SERVE_FOLDER --sample JPEG
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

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


def browser(profile, script=True):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--window-size=1200,900", "--user-data-dir=" + profile]:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    if not script:
        options.add_experimental_option(
            "prefs", {"profile.managed_default_content_settings.javascript": 2})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    return driver


class BrowserCase(unittest.TestCase):
    """A picture server over a folder of the class's names, the gallery, and a browser."""

    names = []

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
        server = start([ARGS.server, cls.folder])
        cls.processes.append(server)
        port = int(server.stdout.readline())
        gallery = start([ARGS.gallery, "--listen", "127.0.0.1:0",
                         "--server", "127.0.0.1:%d" % port, "--timeout", "5"])
        cls.processes.append(gallery)
        line = gallery.stderr.readline()  # "picgallery: the pictures of … on http://H:P/"
        cls.base = line.strip().rsplit(" ", 1)[-1]
        if not cls.base.startswith("http://127.0.0.1:"):
            raise RuntimeError("picgallery did not start: " + line)

        cls.driver = browser(cls.profile)

    @classmethod
    def tearDownClass(cls):
        if cls.driver is not None:
            cls.driver.quit()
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


class GalleryInBrowser(BrowserCase):
    names = NAMES

    def assert_no_alert(self):
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text

    def viewer_src(self):
        return self.driver.find_element(By.CSS_SELECTOR, "#viewer .stage img").get_attribute("src")

    def picture_url(self, name):
        return self.base + "pictures/" + self.wire_quoted(name)

    @staticmethod
    def wire_quoted(name):
        # The server lists names in Windows-1250 where they have that form.
        return urllib.parse.quote(name.encode("cp1250"), safe="-._~")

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
        self.assertEqual(self.viewer_src(), self.picture_url(ORDER[0]))
        self.assertEqual(viewer.find_element(By.CLASS_NAME, "title").text, ORDER[0])
        self.wait.until(lambda d: d.execute_script(
            "const i = document.querySelector('#viewer .stage img');"
            "return i.complete && i.naturalWidth > 0"))
        body = self.driver.find_element(By.TAG_NAME, "body")
        body.send_keys(Keys.ARROW_RIGHT)
        self.wait.until(lambda d: self.viewer_src() == self.picture_url(ORDER[1]))
        body.send_keys(Keys.ARROW_RIGHT)
        self.wait.until(lambda d: self.viewer_src() == self.picture_url(ORDER[2]))
        body.send_keys(Keys.ARROW_LEFT)
        self.wait.until(lambda d: self.viewer_src() == self.picture_url(ORDER[1]))
        viewer.find_element(By.CSS_SELECTOR, ".next").click()
        self.wait.until(lambda d: self.viewer_src() == self.picture_url(ORDER[2]))
        download = viewer.find_element(By.CLASS_NAME, "download")
        self.assertEqual(download.get_attribute("download"), ORDER[2])
        self.assertEqual(download.get_attribute("href"), self.picture_url(ORDER[2]))
        body.send_keys(Keys.ESCAPE)
        self.wait.until(lambda d: not viewer.is_displayed())

    def test_enter_on_a_focused_picture_opens_it(self):
        link = self.items()[3].find_element(By.TAG_NAME, "a")
        link.send_keys(Keys.ENTER)
        self.wait.until(lambda d: d.find_element(By.ID, "viewer").is_displayed())
        self.assertEqual(self.viewer_src(), self.picture_url(ORDER[3]))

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
        self.assertEqual(self.viewer_src(), self.picture_url(CZECH_NAME))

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


class UnfetchableNamesInBrowser(BrowserCase):
    # "a:b.jpg" is listed but cannot be asked for; "x,y.jpg" is listed as "x" and "y.jpg", which
    # the server does not give.
    names = ["a:b.jpg", "x,y.jpg", "ok.jpg"]

    def test_what_cannot_be_fetched_shows_a_placeholder_not_a_broken_image(self):
        self.assertEqual(self.shown_names(), ["a:b.jpg", "ok.jpg", "x", "y.jpg"])
        unaskable = self.items()[0]
        self.assertEqual(unaskable.find_elements(By.TAG_NAME, "a"), [])
        self.assertTrue(unaskable.find_element(By.TAG_NAME, "img").get_attribute("src")
                        .endswith("/static/unavailable.svg"))
        for img in self.driver.find_elements(By.CSS_SELECTOR, "#grid .item img"):
            self.wait_until_loaded(img)
        # (tearDown: no failed load or script error in the console.)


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
