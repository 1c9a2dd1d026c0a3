"""tavo-alpaca's web page in headless Chromium, on simulated wheels, over loopback.

The server is started as tests/alpaca/test_server.py starts it (on a free port named on
stderr); the browser is Debian's chromium through chromedriver and Selenium. Every wait
is bounded. Screenshots of each state go to TAVO_BROWSER_ARTEFACTS; the desktop one is
copied to TAVO_DOCS_SCREENSHOT when that file is missing or TAVO_UPDATE_SCREENSHOT=1.
"""
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

CHROMIUM = os.environ.get("TAVO_CHROMIUM") or shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
if not CHROMIUM or not CHROMEDRIVER:
    pytest.skip(f"no chromium ({CHROMIUM}) or chromedriver ({CHROMEDRIVER}) on PATH: install "
                "chromium and chromium-driver (scripts/setup.sh)", allow_module_level=True)
selenium = pytest.importorskip("selenium", reason="python3-selenium is not installed")

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "alpaca"))
from test_server import FW, Server  # noqa: E402

ARTEFACTS = Path(os.environ.get("TAVO_BROWSER_ARTEFACTS", tempfile.gettempdir())) / "screenshots"
WAIT_S = 10
DESKTOP = (1000, 700)


@pytest.fixture(scope="module")
def window():
    profile = tempfile.mkdtemp(prefix="tavo-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ["--headless=new", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-quic", f"--user-data-dir={profile}",
                 f"--window-size={DESKTOP[0]},{DESKTOP[1]}"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    # The window as asked for by its content area, which screenshots show.
    chrome = driver.execute_script("return [outerWidth - innerWidth, outerHeight - innerHeight]")
    driver.set_window_size(DESKTOP[0] + chrome[0], DESKTOP[1] + chrome[1])
    driver.set_page_load_timeout(WAIT_S)
    driver.set_script_timeout(WAIT_S)
    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    try:
        yield driver, chrome
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture
def browser(window):
    return window[0]


def resize(window, width, height):
    driver, chrome = window
    driver.set_window_size(width + chrome[0], height + chrome[1])


@pytest.fixture
def run(tmp_path):
    servers = []

    def start(sim, *args):
        server = Server(tmp_path / "state", sim, *args)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


def until(driver, what, check):
    try:
        return WebDriverWait(driver, WAIT_S, poll_frequency=0.02).until(lambda d: check())
    except Exception as e:
        raise AssertionError(f"not seen within {WAIT_S} s: {what}") from e


def text(driver, css):
    return driver.find_element(By.CSS_SELECTOR, css).text


def shoot(driver, name):
    path = ARTEFACTS / f"{name}.png"
    assert driver.save_screenshot(str(path)), path
    return path


def console_errors(driver, refused=0):
    """The browser console's errors, but for the `refused` answers of HTTP 400 to saves
    of invalid settings, which Chromium logs as failed loads (and which must be there)."""
    errors = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    expected = [m for m in errors if "/settings - " in m and "status of 400" in m]
    assert len(expected) == refused, errors
    return [m for m in errors if m not in expected]


def open_page(driver, server, path="/"):
    driver.get_log("browser")  # drop what earlier pages logged
    driver.get(f"http://127.0.0.1:{server.port}{path}")
    until(driver, "the wheel's card", lambda: driver.find_elements(By.CSS_SELECTOR, ".wheel"))


def connect_on_page(driver):
    until(driver, "a Connect button",
          lambda: text(driver, '[data-action="connect"]') == "Connect")
    driver.find_element(By.CSS_SELECTOR, '[data-action="connect"]').click()
    until(driver, "connected", lambda: text(driver, '[data-field="connection"]') == "connected")
    until(driver, "slot buttons", lambda: all(
        b.is_enabled() for b in driver.find_elements(By.CSS_SELECTOR, ".slots button")) and
        driver.find_elements(By.CSS_SELECTOR, ".slots button"))


def usable(buttons):
    return buttons and all(b.get_attribute("aria-disabled") == "false" for b in buttons)


def slot_button(driver, slot):
    return driver.find_element(By.CSS_SELECTOR, f'.slots button[data-slot="{slot}"]')


def test_page_drives_a_wheel_live_by_mouse_and_keyboard(window, browser, run):
    s = run("serial=W1,filters=7,travel=150")
    open_page(browser, s)
    connect_on_page(browser)
    facts = {f: text(browser, f'[data-field="{f}"]') for f in ["serial", "version", "count", "number"]}
    assert facts == {"serial": "W1", "version": "1.0.1", "count": "7", "number": "0"}, facts
    names = s.value(f"{FW}/0/names")
    assert [b.text for b in browser.find_elements(By.CSS_SELECTOR, ".slots button")] == names
    assert text(browser, '[data-field="position"]') == f"Slot 1: {names[0]} (Alpaca position 0)"
    assert text(browser, '[data-field="rawpos"]') == "1"  # raw, as the wheel reports it

    slot_button(browser, 3).click()
    until(browser, "moving", lambda: text(browser, '[data-field="position"]') == "moving")
    assert not usable([slot_button(browser, 5)])  # no second move while it moves
    shoot(browser, "1-moving")
    until(browser, "arrival at slot 3", lambda: text(browser, '[data-field="position"]') ==
          f"Slot 3: {names[2]} (Alpaca position 2)")
    # The raw status is read in the same poll, just before position: the next has it.
    until(browser, "raw position byte 3", lambda: text(browser, '[data-field="rawpos"]') == "3")
    assert slot_button(browser, 3).get_attribute("aria-current") == "true"
    assert s.value(f"{FW}/0/position") == 2  # what every Alpaca client sees
    desktop = shoot(browser, "2-arrived-desktop")
    assert browser.execute_script("return [innerWidth, innerHeight]") == list(DESKTOP)
    target = os.environ.get("TAVO_DOCS_SCREENSHOT")
    if target and (not Path(target).exists() or os.environ.get("TAVO_UPDATE_SCREENSHOT") == "1"):
        shutil.copyfile(desktop, target)

    # Home from the keyboard: a real button takes Enter.
    home = browser.find_element(By.CSS_SELECTOR, '[data-action="home"]')
    home.send_keys(Keys.ENTER)
    until(browser, "moving for the home",
          lambda: text(browser, '[data-field="position"]').startswith("moving"))
    until(browser, "home at slot 1", lambda: text(browser, '[data-field="position"]') ==
          f"Slot 1: {names[0]} (Alpaca position 0)")
    s.wait_line(r"filterwheel 0 .*moving \(slot 1\)")
    assert browser.switch_to.active_element == home

    # Night vision: red on black, remembered across a reload.
    browser.find_element(By.ID, "theme").click()
    browser.refresh()
    until(browser, "the card after reload", lambda: browser.find_elements(By.CSS_SELECTOR, ".wheel"))
    assert browser.execute_script("return document.documentElement.dataset.theme") == "night"
    assert browser.find_element(By.ID, "theme").get_attribute("aria-pressed") == "true"
    background = browser.execute_script("return getComputedStyle(document.body).backgroundColor")
    colour = browser.execute_script("return getComputedStyle(document.body).color")
    assert background == "rgb(0, 0, 0)", background
    red, green, blue = (int(v) for v in colour[4:-1].split(","))
    assert red > 150 and green < 60 and blue < 60, colour
    shoot(browser, "3-night")
    browser.find_element(By.ID, "theme").click()
    assert browser.execute_script("return localStorage.getItem('tavo-theme')") == "day"

    # A phone: one column, nothing wider than the screen.
    resize(window, 390, 844)
    try:
        until(browser, "the narrow layout", lambda: browser.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth"))
        shoot(browser, "4-phone")
    finally:
        resize(window, *DESKTOP)
    assert console_errors(browser) == []


def test_jam_shows_its_reason_until_clear_error(browser, run):
    s = run("serial=J1,jam=1,travel=50", "--motion-timeout", "400")
    open_page(browser, s, "/setup/v1/filterwheel/0/setup")  # the one-wheel page
    assert len(browser.find_elements(By.CSS_SELECTOR, ".wheel")) == 1
    connect_on_page(browser)
    slot_button(browser, 4).click()
    failure = browser.find_element(By.CSS_SELECTOR, '[data-field="failure"]')
    until(browser, "the jam's reason", lambda: failure.is_displayed() and "J1" in failure.text)
    info = json.loads(s.put(f"{FW}/0/action", "Action=WheelInfo&Parameters=")["Value"])
    assert info["MotionFailure"] and info["MotionFailure"] in failure.text
    shoot(browser, "5-jammed")

    browser.find_element(By.CSS_SELECTOR, '[data-action="clear"]').click()
    until(browser, "the failure cleared", lambda: not failure.is_displayed())
    info = json.loads(s.put(f"{FW}/0/action", "Action=WheelInfo&Parameters=")["Value"])
    assert info["MotionFailure"] is None
    shoot(browser, "6-cleared")
    slot_button(browser, 4).click()
    until(browser, "slot 4 after the jam",
          lambda: text(browser, '[data-field="position"]').startswith("Slot 4:"))
    assert not failure.is_displayed()
    assert console_errors(browser) == []


def test_disconnect_on_the_page_releases_every_client(browser, run):
    s = run("serial=W1,filters=5,travel=50")
    assert s.put(f"{FW}/0/connected", "ClientID=41&Connected=true")["ErrorNumber"] == 0
    open_page(browser, s)
    until(browser, "connected by another client",
          lambda: text(browser, '[data-field="connection"]') == "connected")
    connect_button = browser.find_element(By.CSS_SELECTOR, '[data-action="connect"]')
    assert connect_button.text == "Disconnect"
    connect_button.click()
    until(browser, "disconnected", lambda: text(browser, '[data-field="connection"]') ==
          "disconnected")
    assert s.value(f"{FW}/0/connected") is False  # client 41's hold went with it
    assert console_errors(browser) == []


def offset_input(driver, slot):
    return driver.find_element(By.ID, f"wheel-0-offset-{slot}")


def save(driver):
    driver.find_element(By.CSS_SELECTOR, '.setup button[type="submit"]').click()


def test_setup_is_saved_kept_and_refused_with_reasons(browser, run, tmp_path):
    s = run("serial=W1,filters=5")
    open_page(browser, s)
    connect_on_page(browser)
    until(browser, "five offsets", lambda: len(browser.find_elements(By.CSS_SELECTOR, "[data-offset]")) == 5)
    label = browser.find_element(By.CSS_SELECTOR, 'label[for="wheel-0-offset-2"]')
    assert label.text.startswith("Slot 2")

    offset_input(browser, 2).clear()
    offset_input(browser, 2).send_keys("120")
    Select(browser.find_element(By.ID, "wheel-0-letter")).select_by_value("C")
    save(browser)
    until(browser, "saved", lambda: text(browser, '[data-field="saved"]') == "saved")
    until(browser, "the names of letter C", lambda: slot_button(browser, 1).text == "FilterC1")
    browser.refresh()
    until(browser, "the offsets after reload",
          lambda: browser.find_elements(By.ID, "wheel-0-offset-2") and
          offset_input(browser, 2).get_attribute("value") == "120")
    assert Select(browser.find_element(By.ID, "wheel-0-letter")).first_selected_option.text == "C"
    assert s.value(f"{FW}/0/focusoffsets") == [0, 120, 0, 0, 0]
    kept = json.loads((tmp_path / "state" / "alpaca.json").read_text())["wheels"]["W1"]
    assert kept["focus_offsets"] == [0, 120, 0, 0, 0] and kept["letter"] == "C"

    # Invalid values: the reason beside each field, and nothing saved.
    for field, value, reason in [
        ("offset", "200000", "outside -100000..100000"),
        ("offset", "12abc", "is not an integer"),
        ("number", "x", "whole number"),
    ]:
        control = offset_input(browser, 1) if field == "offset" else browser.find_element(By.ID, "wheel-0-number")
        control.clear()
        control.send_keys(value)
        save(browser)
        error = '[data-error="FocusOffsets"]' if field == "offset" else '[data-error="DeviceNumber"]'
        until(browser, f"the reason for {value}", lambda: reason in text(browser, error))
        assert control.get_attribute("aria-invalid") == "true"
        described = control.get_attribute("aria-describedby")
        assert browser.find_element(By.ID, described).text == text(browser, error)
        shoot(browser, f"7-refused-{field}")
        control.clear()
        control.send_keys("0")
        assert s.value(f"{FW}/0/focusoffsets") == [0, 120, 0, 0, 0]
    assert json.loads((tmp_path / "state" / "alpaca.json").read_text())["wheels"]["W1"] == kept
    assert console_errors(browser, refused=3) == []


class ForeignSite(http.server.BaseHTTPRequestHandler):
    """Another site on this machine whose script tries to move the wheel."""
    target = ""

    def do_GET(self):
        if self.path == "/":
            body, kind = b'<!DOCTYPE html><title>other</title><script src="/try.js"></script>', "text/html"
        elif self.path == "/try.js":
            # A PUT needs the browser's preflight; a POST is sent as it is.
            body = ("const wheel = '%s/api/v1/filterwheel/0/position';"
                    "const form = () => new URLSearchParams({Position: '3'});"
                    "Promise.allSettled([fetch(wheel, {method: 'PUT', body: form()}),"
                    " fetch(wheel, {method: 'POST', body: form(), mode: 'no-cors'})])"
                    ".then(() => { document.title = 'tried'; });" % self.target).encode()
            kind = "text/javascript"
        else:
            body, kind = b"", "image/x-icon"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_requests_from_foreign_pages_are_refused_and_change_nothing(browser, run):
    s = run("serial=W1,filters=5")
    s.connect()
    base = f"http://127.0.0.1:{s.port}"

    def put(path, body, headers):
        request = urllib.request.Request(base + path, data=body.encode(), method="PUT",
                                         headers=dict(headers))
        try:
            with urllib.request.urlopen(request, timeout=5) as reply:
                return reply.status, reply.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    cases = [
        ({"Origin": "http://127.0.0.1:1"}, 403),
        ({"Origin": "http://attacker.example"}, 403),
        ({"Origin": f"https://127.0.0.1:{s.port}"}, 403),
        ({"Sec-Fetch-Site": "cross-site"}, 403),
        ({"Origin": base, "Sec-Fetch-Site": "same-origin"}, 200),
        ({}, 200),
    ]
    for headers, status in cases:
        for path, body in [(f"{FW}/0/action", "Action=Home&Parameters="),
                           ("/setup/v1/filterwheel/0/settings", "FocusOffsets=1,2,3,4,5")]:
            code, reply = put(path, body, headers)
            assert code == status, (headers, path, reply)
            if status == 403:
                assert reply.startswith("refused"), reply
        if status == 200:
            s.wait_position(0)
    homes = sum("moving (slot 1)" in line for line in s.lines)
    assert homes == 2, s.lines  # the two allowed homes only

    # A page of another site (another port of this machine) tries through the browser.
    ForeignSite.target = base
    other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ForeignSite)
    threading.Thread(target=other.serve_forever, daemon=True).start()
    try:
        browser.get(f"http://localhost:{other.server_address[1]}/")
        until(browser, "the foreign requests to end", lambda: browser.title == "tried")
    finally:
        other.shutdown()
        other.server_close()
    # The browser asks before its PUT (OPTIONS, refused), or sends it with the foreign
    # Origin (403); its POST is refused as a verb.
    s.wait_line(r"(OPTIONS /api/v1/filterwheel/0/position -> 405|"
                r"PUT /api/v1/filterwheel/0/position -> 403: refused)")
    s.wait_line(r"POST /api/v1/filterwheel/0/position -> 405")
    assert s.value(f"{FW}/0/position") == 0
    assert not any("moving (slot 4)" in line for line in s.lines)
    browser.get_log("browser")  # that page's blocked reply is logged there, not ours
