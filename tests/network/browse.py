"""Run inside the laptop's namespace: headless Chromium opens tavo-alpaca's page at each
URL given, connects the wheel if it is not, moves it to slot 1 and then to slot 3, and
waits to see it there. Prints {url: seconds from the click to slot 3 on the page}; exits
non-zero with the reason on the first failure. Every wait is bounded."""
import json
import re
import shutil
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

WAIT_S = 10


def main(urls):
    profile = tempfile.mkdtemp(prefix="tavo-laptop-")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ["--headless=new", "--disable-gpu", "--no-sandbox", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-quic", f"--user-data-dir={profile}"]:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_page_load_timeout(WAIT_S)
    seen = {}
    try:
        for url in urls:
            seen[url] = drive(driver, url)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    print(json.dumps(seen))


def drive(driver, url):
    def until(what, check):
        try:
            return WebDriverWait(driver, WAIT_S, poll_frequency=0.02).until(lambda d: check())
        except Exception as e:
            raise SystemExit(f"{url}: not seen within {WAIT_S} s: {what}") from e

    def text(css):  # found anew at every look: the page re-renders its cards
        try:
            found = driver.find_elements(By.CSS_SELECTOR, css)
            return found[0].text if found else ""
        except StaleElementReferenceException:
            return ""

    def at(slot):
        return re.match(rf"at slot {slot} \(", text('[data-field="words"]')) is not None

    def click_slot(slot):
        until(f"slot {slot}'s button", lambda: driver.find_elements(
            By.CSS_SELECTOR, f'.slots button[data-slot="{slot}"][aria-disabled="false"]'))
        driver.find_element(By.CSS_SELECTOR, f'.slots button[data-slot="{slot}"]').click()
        clicked = time.monotonic()
        until(f"arrival at slot {slot}", lambda: at(slot))
        return time.monotonic() - clicked

    driver.get(url)
    until("the wheel's card", lambda: driver.find_elements(By.CSS_SELECTOR, ".wheel"))
    until("a connect button", lambda: text('[data-action="connect"]') in ("Connect", "Disconnect"))
    if text('[data-action="connect"]') == "Connect":
        driver.find_element(By.CSS_SELECTOR, '[data-action="connect"]').click()
    until("connected", lambda: text('[data-field="connection"]') == "connected")
    until("the slot known", lambda: text('[data-field="words"]').startswith("at slot"))
    if not at(1):
        click_slot(1)
    return click_slot(3)


if __name__ == "__main__":
    main(sys.argv[1:])
