"""The page's "Open on another device" dialog in a real browser (Debian's chromium, headless):
the focus stays inside it while it is open, and goes back to its button when it closes.

The dialog is offered only by a gallery that other machines reach, so the test runs in a network
namespace of its own (loopback, and an address on a veth pair whose other end is down), where the
gallery listens on every interface and the browser asks it on 127.0.0.1; nothing of it reaches
another network.

    share_browser_test.py --gallery PICGALLERY --server SERVE_FOLDER --sample JPEG

Exit code 77 (skipped) where no network namespace can be made.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test  # noqa: E402  (its browser and processes)

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

ARGS = None
ADDRESS = "10.231.9.1"
INSIDE = "PICGALLERY_SHARE_NAMESPACE"


def in_a_namespace_of_its_own():
    """Runs this script again in a new network namespace; returns its exit code, or 77."""
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        print("skipped: unshare or ip is missing", file=sys.stderr)
        return 77
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
    if probe.returncode != 0:
        print("skipped: no network namespace can be made here: " + probe.stderr.decode().strip(),
              file=sys.stderr)
        return 77
    env = dict(os.environ, **{INSIDE: "1"})
    return subprocess.run(["unshare", "--net", sys.executable] + sys.argv, env=env).returncode


def set_up_the_namespace():
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "link", "add", "share0", "type", "veth", "peer", "name", "share1"],
                    ["ip", "addr", "add", ADDRESS + "/24", "dev", "share0"],
                    ["ip", "link", "set", "share0", "up"]):
        subprocess.run(command, check=True)


class ShareDialogInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="picgallery-share-")
        cls.profile = tempfile.mkdtemp(prefix="picgallery-chromium-")
        cls.processes = []
        cls.driver = None
        try:
            shutil.copyfile(ARGS.sample, os.path.join(cls.folder, "a.jpg"))
            server = browser_test.start([ARGS.server, cls.folder])
            cls.processes.append(server)
            port = int(server.stdout.readline())
            gallery = subprocess.Popen(
                [ARGS.gallery, "--listen", "0.0.0.0:0", "--server", "127.0.0.1:%d" % port,
                 "--no-announce"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            cls.processes.append(gallery)
            line = gallery.stderr.readline()  # "picgallery: the pictures of … on http://0.0.0.0:P/"
            cls.base = "http://127.0.0.1:%s/" % line.strip().rsplit(":", 1)[-1].rstrip("/")
            cls.driver = browser_test.browser(cls.profile)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.driver is not None:
            cls.driver.quit()
        for process in reversed(cls.processes):
            browser_test.stop(process)
        shutil.rmtree(cls.folder, ignore_errors=True)
        shutil.rmtree(cls.profile, ignore_errors=True)

    def active(self):
        return self.driver.execute_script(
            "const e = document.activeElement; return e.id || e.className || e.tagName")

    def test_tab_stays_in_the_share_dialog(self):
        self.driver.get(self.base)
        wait = WebDriverWait(self.driver, browser_test.WAIT)
        share = self.driver.find_element(By.ID, "share")
        wait.until(lambda d: share.is_displayed())
        dialog = self.driver.find_element(By.ID, "share-dialog")
        self.assertIn(ADDRESS, dialog.get_attribute("textContent"))
        share.click()
        wait.until(lambda d: dialog.is_displayed())
        inside = "return document.getElementById('share-dialog').contains(document.activeElement)"
        seen = set()
        for _ in range(5):
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
            self.assertTrue(self.driver.execute_script(inside), self.active())
            seen.add(self.active())
        for _ in range(3):
            ActionChains(self.driver).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(
                Keys.SHIFT).perform()
            self.assertTrue(self.driver.execute_script(inside), self.active())
        self.assertEqual(len(seen), 2)  # its link and its button, in turn
        ActionChains(self.driver).send_keys(Keys.ESCAPE).perform()
        wait.until(lambda d: not dialog.is_displayed())
        self.assertEqual(self.active(), "share")
        problems = [e["message"] for e in self.driver.get_log("browser")
                    if e["level"] == "SEVERE"]
        self.assertEqual(problems, [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--gallery", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--sample", required=True)
    ARGS, rest = parser.parse_known_args()
    browser_test.ARGS = ARGS
    if os.environ.get(INSIDE) != "1":
        sys.exit(in_a_namespace_of_its_own())
    set_up_the_namespace()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
