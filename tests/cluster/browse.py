"""Opens a gallery page in headless Chromium and prints, as JSON, what a visitor got: the pictures'
names, every thumbnail of the grid (loaded or not, and the type its address answers with) and
the console's errors.

    browse.py URL WORK_FOLDER"""

import json
import os
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

WAIT = 20

THUMBNAILS = """
const done = arguments[arguments.length - 1];
const images = [...document.querySelectorAll("li.item img")];
Promise.all(images.map(async (img) => {
  let type = null;
  try {
    type = (await fetch(img.currentSrc || img.src)).headers.get("content-type");
  } catch (e) {
    type = String(e);
  }
  return {src: img.currentSrc || img.src, loaded: img.complete && img.naturalWidth > 0, type};
})).then(done);
"""


def main():
    url, work = sys.argv[1], sys.argv[2]
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="profile-", dir=work)
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1200,900",
                 "--user-data-dir=" + profile]:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.set_page_load_timeout(WAIT)
        driver.set_script_timeout(WAIT)
        driver.get(url)
        WebDriverWait(driver, WAIT).until(lambda d: d.execute_script(
            "const i = [...document.querySelectorAll('li.item img')];"
            "return i.length > 0 && i.every(img => img.complete);"))
        names = driver.execute_script(
            "return [...document.querySelectorAll('li.item .name')].map(e => e.textContent);")
        thumbnails = driver.execute_async_script(THUMBNAILS)
        errors = [entry["message"] for entry in driver.get_log("browser")
                  if entry["level"] == "SEVERE"]
        print(json.dumps({"names": names, "thumbnails": thumbnails, "errors": errors}))
    finally:
        driver.quit()


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
