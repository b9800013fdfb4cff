"""Time to the first screenful of thumbnails of the gallery page, in headless chromium.

    bench-gallery-page.py --gallery PICGALLERY --server SERVE_FOLDER --folder FOLDER

Serves FOLDER with SERVE_FOLDER, puts picgallery in front of it (both on ephemeral loopback
ports) and loads the page three times: cold (a fresh gallery and a fresh browser), with the
gallery's thumbnails made but a fresh browser, and again in the same browser.  Each figure is the
time from the start of the navigation until every thumbnail in the first screenful has loaded.
"""

import argparse
import shutil
import signal
import subprocess
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

WIDTH, HEIGHT = 1280, 900

# Resolves with the page's clock (ms since the navigation started) once every thumbnail that
# lies in the viewport has loaded.
FIRST_SCREENFUL = """
const done = arguments[arguments.length - 1];
function check() {
  const shown = Array.from(document.querySelectorAll('#grid img')).filter((img) => {
    const r = img.getBoundingClientRect();
    return r.bottom > 0 && r.top < innerHeight;
  });
  if (shown.length > 0 && shown.every((img) => img.complete && img.naturalWidth > 0)) {
    done([performance.now(), shown.length]);
  } else {
    requestAnimationFrame(check);
  }
}
check();
"""


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--window-size=%d,%d" % (WIDTH, HEIGHT), "--user-data-dir=" + profile]:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(120)
    driver.set_script_timeout(120)
    return driver


def first_screenful(driver, url):
    driver.get(url)
    ms, count = driver.execute_async_script(FIRST_SCREENFUL)
    return ms, count


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gallery", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--folder", required=True)
    args = parser.parse_args()

    processes = []
    profiles = []
    drivers = []
    try:
        server = subprocess.Popen([args.server, args.folder], stdout=subprocess.PIPE, text=True)
        processes.append(server)
        port = int(server.stdout.readline())
        gallery = subprocess.Popen([args.gallery, "--listen", "127.0.0.1:0",
                                    "--server", "127.0.0.1:%d" % port],
                                   stderr=subprocess.PIPE, text=True)
        processes.append(gallery)
        url = gallery.stderr.readline().strip().rsplit(" ", 1)[-1]

        results = []
        for label, fresh in [("cold: fresh gallery, fresh browser", True),
                             ("gallery warm, fresh browser", True),
                             ("both warm: the page again in the same browser", False)]:
            if fresh:
                profiles.append(tempfile.mkdtemp(prefix="picgallery-bench-"))
                drivers.append(browser(profiles[-1]))
            ms, count = first_screenful(drivers[-1], url)
            pictures = drivers[-1].execute_script(
                "return document.querySelectorAll('#grid .item').length")
            results.append((label, ms, count, pictures))
        for label, ms, count, pictures in results:
            print("%-48s %7.0f ms  (%d thumbnails in view, %d pictures)"
                  % (label, ms, count, pictures))
    finally:
        for driver in drivers:
            driver.quit()
        for process in reversed(processes):
            stop(process)
        for profile in profiles:
            shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
