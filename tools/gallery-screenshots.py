#!/usr/bin/python3
"""Takes the README's pictures of the gallery: the grid on a desktop in English and in Czech, its
"Open on another device" dialog, the viewer with a picture's details, the grid by the day taken, the grid and the viewer
(its one-row bar, its menu open) on a phone, and the start on a terminal with its QR code, from
generated pictures in a temporary folder, in a network namespace of its own (it needs root).

    tools/gallery-screenshots.py [BUILD_DIR]      (default: build; writes docs/gallery*.png)

Needs what the browser tests need: chromium, chromedriver, python3-selenium, python3-pil.
"""

import math
import re
import os
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageDraw
from PIL.TiffImagePlugin import IFDRational
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAMES = ["Český Krumlov.jpg", "beach 01.jpg", "beach 02.jpg", "beach 10.jpg", "dunes.jpg",
         "evening sky.jpg", "fields in June.jpg", "harbour.jpg", "hills.jpg", "lake at dawn.jpg",
         "meadow.jpg", "mountain hut.jpg", "old town square.jpg", "river bend.jpg"]


def landscape(path, seed, taken):
    """A made-up landscape: a sky, a sun, hills, in colours of its own."""
    width, height = (1600, 1200) if seed % 5 else (1200, 1600)
    hue = (seed * 47) % 360
    image = Image.new("RGB", (width, height))
    draw = ImageDraw.Draw(image)
    for y in range(height):
        t = y / height
        sky = (int(60 + 150 * t + 40 * math.sin(hue)), int(110 + 100 * t), int(200 - 60 * t))
        draw.line([(0, y), (width, y)], fill=tuple(max(0, min(255, c)) for c in sky))
    sun = (width * (0.2 + 0.6 * ((seed * 37) % 10) / 10), height * 0.3)
    draw.ellipse([sun[0] - 90, sun[1] - 90, sun[0] + 90, sun[1] + 90], fill=(255, 225, 150))
    for layer in range(3):
        base = height * (0.55 + 0.13 * layer)
        points = [(0, height)]
        for x in range(0, width + 40, 40):
            points.append((x, base + 60 * math.sin(x / (170 + 60 * layer) + seed + layer)))
        points.append((width, height))
        shade = 40 + 50 * layer
        draw.polygon(points, fill=((hue + shade) % 120, 90 + shade // 2, 60 + layer * 20))
    exif = Image.Exif()
    exif[0x010F] = "Fujifilm"
    exif[0x0110] = "X-T30"
    exif[0x8769] = {0x9003: taken, 0x829A: IFDRational(1, 250 + 10 * seed),
                    0x829D: IFDRational(56, 10), 0x920A: IFDRational(230, 10), 0x8827: 200}
    image.save(path, "JPEG", quality=90, exif=exif.tobytes())


def browser(profile, phone=False, lang="en"):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                 "--force-prefers-reduced-motion", "--user-data-dir=" + profile,
                 "--window-size=1280,900", "--lang=" + lang]:
        options.add_argument(flag)
    # The visitor's language, as the browser asks for it (Accept-Language).
    options.add_experimental_option("prefs", {"intl.accept_languages": lang})
    if phone:
        options.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": 390, "height": 844, "pixelRatio": 2.0, "touch": True}})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def wait_for_images(driver):
    WebDriverWait(driver, 30).until(lambda d: d.execute_script(
        "return [...document.images].every(i => !i.getBoundingClientRect().height"
        " || i.getBoundingClientRect().top > innerHeight || (i.complete && i.naturalWidth > 0))"))


ADDRESS = "192.168.1.20"  # the address the pictures show for other machines


def terminal_picture(text, path):
    """The QR code as a terminal shows it (black on white), drawn with DejaVu Sans Mono."""
    from PIL import ImageFont
    font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", 16)
    lines = text.split("\n")
    cell_w = int(font.getlength("\u2588"))
    cell_h = 19
    width = int(max(font.getlength(line) for line in lines)) + 24
    image = Image.new("RGB", (width, len(lines) * cell_h + 24), (30, 30, 30))
    draw = ImageDraw.Draw(image)
    for row, line in enumerate(lines):
        y = 12 + row * cell_h
        if line.startswith("picgallery:"):
            draw.text((12, y), line, font=font, fill=(220, 220, 220))
            continue
        # The code's lines: black glyphs on white cells, one cell per character.
        for col, char in enumerate(line):
            x = 12 + col * cell_w
            draw.rectangle([x, y, x + cell_w, y + cell_h], fill=(255, 255, 255))
            if char in "\u2580\u2588":
                draw.rectangle([x, y, x + cell_w, y + cell_h // 2], fill=(0, 0, 0))
            if char in "\u2584\u2588":
                draw.rectangle([x, y + cell_h // 2, x + cell_w, y + cell_h], fill=(0, 0, 0))
    image.save(path)


def main():
    if "--inside" not in sys.argv:
        # In a network namespace of its own, with one address for other machines, so that the
        # page offers itself to other devices as on a home network.
        sys.exit(subprocess.run(["unshare", "--net", sys.executable] + sys.argv + ["--inside"])
                 .returncode)
    sys.argv.remove("--inside")
    subprocess.run(["sh", "-c", "ip link set lo up && ip link add shots type veth peer name "
                    "shotsb && ip addr add %s/24 dev shots && ip link set shots up" % ADDRESS],
                   check=True)
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    folder = tempfile.mkdtemp(prefix="picgallery-shots-")
    profile = tempfile.mkdtemp(prefix="picgallery-chromium-")
    processes = []
    try:
        for i, name in enumerate(NAMES):
            # Four days of a holiday, a few pictures each.
            landscape(os.path.join(folder, name), i + 1,
                      "2024:06:%02d 1%d:%02d:00" % (8 + i // 4, i % 10, (7 * i) % 60))
        server = subprocess.Popen([os.path.join(build, "tests/gallery/serve_folder"), folder],
                                  stdout=subprocess.PIPE, text=True)
        processes.append(server)
        port = int(server.stdout.readline())
        log_path = os.path.join(profile, "picgallery.log")
        with open(log_path, "w") as log:
            gallery = subprocess.Popen(
                [os.path.join(build, "app/gallery/picgallery"), "--listen", "0.0.0.0:8080",
                 "--server", "127.0.0.1:%d" % port, "--qr", "--no-announce"], stderr=log)
        processes.append(gallery)
        line = ""
        while not line.endswith("\n"):
            time.sleep(0.05)
            with open(log_path) as log:
                line = log.readline()
        base = "http://127.0.0.1:8080/"
        time.sleep(0.5)
        with open(log_path) as log:
            started = [l.rstrip("\n") for l in log.readlines()
                       if not re.match(r"\d{4}-\d\d-\d\dT", l)]
        terminal_picture("\n".join(started).strip("\n"),
                         os.path.join(ROOT, "docs/gallery-terminal.png"))

        desktop = browser(profile)
        try:
            desktop.get(base)
            wait_for_images(desktop)
            desktop.save_screenshot(os.path.join(ROOT, "docs/gallery.png"))
            desktop.find_element(By.ID, "share").click()
            WebDriverWait(desktop, 30).until(
                lambda d: d.find_element(By.ID, "share-dialog").is_displayed())
            desktop.save_screenshot(os.path.join(ROOT, "docs/gallery-share.png"))
            ActionChains(desktop).send_keys("\ue00c").perform()  # Escape
            desktop.find_elements(By.CSS_SELECTOR, "#grid .item a")[0].click()
            WebDriverWait(desktop, 30).until(lambda d: d.execute_script(
                "const i = document.querySelector('#viewer .stage img');"
                "return i.getAttribute('src') && i.complete && i.naturalWidth > 0"))
            ActionChains(desktop).send_keys("i").perform()
            WebDriverWait(desktop, 30).until(lambda d: "Taken" in d.find_element(
                By.CSS_SELECTOR, "#viewer .details").text)
            time.sleep(0.5)
            desktop.save_screenshot(os.path.join(ROOT, "docs/gallery-viewer.png"))
            # By the day taken.
            desktop.get(base + "?order=date")
            WebDriverWait(desktop, 30).until(lambda d: len(d.find_elements(
                By.CSS_SELECTOR, "#grid .day")) == 4)
            wait_for_images(desktop)
            time.sleep(0.5)
            desktop.save_screenshot(os.path.join(ROOT, "docs/gallery-days.png"))
        finally:
            desktop.quit()

        # The same grid for a visitor whose browser speaks Czech.
        czech = browser(os.path.join(profile, "cs"), lang="cs")
        try:
            czech.get(base)
            wait_for_images(czech)
            czech.save_screenshot(os.path.join(ROOT, "docs/gallery-cs.png"))
        finally:
            czech.quit()

        phone_profile = os.path.join(profile, "phone")
        phone = browser(phone_profile, phone=True)
        try:
            phone.get(base)
            wait_for_images(phone)
            phone.save_screenshot(os.path.join(ROOT, "docs/gallery-phone.png"))
            # The viewer, its bar in one row and its menu of the rarer actions open.
            phone.find_elements(By.CSS_SELECTOR, "#grid .item a")[2].click()
            WebDriverWait(phone, 30).until(lambda d: d.execute_script(
                "const i = document.querySelector('#viewer .stage img');"
                "return i.getAttribute('src') && i.complete && i.naturalWidth > 0"))
            phone.find_element(By.CSS_SELECTOR, "#viewer .more").click()
            WebDriverWait(phone, 30).until(
                lambda d: d.find_element(By.CSS_SELECTOR, "#viewer .original").is_displayed())
            time.sleep(0.5)
            phone.save_screenshot(os.path.join(ROOT, "docs/gallery-phone-viewer.png"))
        finally:
            phone.quit()
    finally:
        for process in reversed(processes):
            process.terminate()
            process.wait(timeout=10)
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
