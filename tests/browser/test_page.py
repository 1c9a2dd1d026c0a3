"""tavo-alpaca's web page in headless Chromium, on simulated wheels, over loopback.

The server is started as tests/alpaca/test_server.py starts it (on a free port named on
stderr); the browser is Debian's chromium through chromedriver and Selenium. Every wait
is bounded and waits on a condition, never on time; a condition finds its elements
anew each time it is checked, since the page re-renders them (a reference kept across
a re-render would go stale). Every state is audited with axe-core in both themes and
photographed at both sizes into TAVO_BROWSER_ARTEFACTS; the README's two pictures are
copied to TAVO_DOCS_DIR when missing or with TAVO_UPDATE_SCREENSHOT=1.
"""
import http.server
import json
import os
import re
import shutil
import signal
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
from selenium.common.exceptions import (NoSuchElementException,  # noqa: E402
                                        StaleElementReferenceException)
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "alpaca"))
from test_server import FW, Server  # noqa: E402

ARTEFACTS = Path(os.environ.get("TAVO_BROWSER_ARTEFACTS", tempfile.gettempdir())) / "screenshots"
AXE = os.environ.get("TAVO_AXE_SCRIPT", "")
WAIT_S = 15
DESKTOP = (1280, 800)
PHONE = (390, 844)


@pytest.fixture(scope="module")
def window():
    profile = tempfile.mkdtemp(prefix="tavo-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ["--headless=new", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-quic", f"--user-data-dir={profile}",
                 "--force-prefers-reduced-motion",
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
    driver = window[0]
    yield driver
    # Each test starts in the day theme at the desktop size.
    if driver.current_url.startswith("http://127.0.0.1"):
        driver.execute_script("localStorage.clear()")
    resize(window, *DESKTOP)


def resize(window, width, height):
    driver, chrome = window
    driver.set_window_size(width + chrome[0], height + chrome[1])
    until(driver, f"a viewport of {width}x{height}", lambda: driver.execute_script(
        "return [innerWidth, innerHeight]") == [width, height])


@pytest.fixture
def run(tmp_path):
    servers = []

    def start(sim, *args, **kwargs):
        server = Server(tmp_path / "state", sim, *args, **kwargs)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


def until(driver, what, check):
    """Waits until check() is true; a check that meets an element the page has just
    replaced (or not yet drawn) is simply checked again."""
    try:
        return WebDriverWait(driver, WAIT_S, poll_frequency=0.02, ignored_exceptions=(
            StaleElementReferenceException, NoSuchElementException)).until(lambda d: check())
    except Exception as e:
        raise AssertionError(f"not seen within {WAIT_S} s: {what}") from e


def text(driver, css):
    return driver.find_element(By.CSS_SELECTOR, css).text


def state(driver, n=0):
    return text(driver, f"#wheel-{n} [data-field='words']")


def until_state(driver, expected, n=0):
    """Waits for the card's first line: the exact words, or a compiled pattern."""
    def seen():
        now = state(driver, n)
        return expected.fullmatch(now) if isinstance(expected, re.Pattern) else now == expected
    until(driver, f"wheel {n}: {expected!r}", seen)


def attr(driver, css, name):
    return driver.find_element(By.CSS_SELECTOR, css).get_attribute(name)


def console_errors(driver, refused=0):
    """The browser console's errors, but for the `refused` answers of HTTP 400 to saves
    of invalid settings, which Chromium logs as failed loads (and which must be there)."""
    errors = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    expected = [m for m in errors if "/settings - " in m and "status of 400" in m]
    assert len(expected) == refused, errors
    return [m for m in errors if m not in expected]


def open_page(driver, server, path="/", cards=1):
    # The last test's page is left first, then what it logged is dropped (its server
    # has gone, and it may have said so until now).
    driver.get("about:blank")
    driver.get_log("browser")
    driver.get(f"http://127.0.0.1:{server.port}{path}")
    until(driver, f"{cards} wheel card(s)",
          lambda: len(driver.find_elements(By.CSS_SELECTOR, ".wheel")) == cards)


def connect_on_page(driver, n=0):
    until(driver, "a Connect button", lambda: text(driver, f'#wheel-{n} [data-action="connect"]') == "Connect")
    driver.find_element(By.CSS_SELECTOR, f'#wheel-{n} [data-action="connect"]').click()
    until(driver, "connected", lambda: text(driver, f'#wheel-{n} [data-field="connection"]') == "connected")
    until(driver, "usable slot buttons", lambda: usable(driver, f"#wheel-{n} .slots button"))


def usable(driver, css):
    controls = driver.find_elements(By.CSS_SELECTOR, css)
    return bool(controls) and all(c.get_attribute("aria-disabled") == "false" for c in controls)


def greyed(driver, css):
    controls = driver.find_elements(By.CSS_SELECTOR, css)
    return bool(controls) and all(c.get_attribute("aria-disabled") == "true" for c in controls)


def slot_button(driver, slot, n=0):
    return driver.find_element(By.CSS_SELECTOR, f'#wheel-{n} .slots button[data-slot="{slot}"]')


def drawn_slot(driver, slot, n=0):
    return driver.find_element(By.CSS_SELECTOR, f'#wheel-{n} .dial .slot[data-slot="{slot}"]')


def marker_on(driver, slot, n=0):
    """Whether the drawn marker's ring sits on the drawn slot `slot` (by where both are
    on the screen, so that a marker drawn in the wrong place is caught too)."""
    return driver.execute_script("""
        const card = document.getElementById('wheel-' + arguments[0]);
        const ring = card.querySelector('.dial .marker').getBoundingClientRect();
        const slot = card.querySelector('.dial .slot[data-slot="' + arguments[1] + '"] circle')
            .getBoundingClientRect();
        const centre = (r) => [r.left + r.width / 2, r.top + r.height / 2];
        const [a, b] = [centre(ring), centre(slot)];
        return ring.width > 0 && Math.hypot(a[0] - b[0], a[1] - b[1]) < 2;""", n, slot)


# ----- audits and pictures --------------------------------------------------------

def set_theme(driver, night, brightness="2"):
    driver.execute_script("localStorage.setItem('tavo-brightness', arguments[0])", brightness)
    if (driver.execute_script("return document.documentElement.dataset.theme") == "night") != night:
        driver.execute_script("scrollTo(0, 0)")  # the switch in view, not under the banner
        driver.find_element(By.ID, "theme").click()
    if night:
        Select(driver.find_element(By.ID, "brightness")).select_by_value(brightness)
    until(driver, "the theme applied", lambda: driver.execute_script(
        "return document.documentElement.dataset.theme") == ("night" if night else "day"))


def axe_violations(driver):
    assert AXE and Path(AXE).is_file(), f"axe-core not installed ({AXE!r}): see browser.npm"
    if not driver.execute_script("return typeof axe !== 'undefined'"):
        driver.execute_script(Path(AXE).read_text())
    found = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document, {resultTypes: ['violations']})"
        ".then((r) => done(r.violations.map((v) => [v.id, v.impact,"
        " v.nodes.slice(0, 3).map((n) => n.target.join(' ') + ': ' + n.failureSummary)])),"
        " (e) => done([['axe failed', String(e), []]]));")
    return found


NIGHT_HUES = """
    const seen = new Set();
    for (const el of document.querySelectorAll('body, body *')) {
        const s = getComputedStyle(el);
        if (s.display === 'none' || s.visibility === 'hidden') continue;
        for (const p of ['color', 'background-color', 'border-top-color', 'fill', 'stroke',
                         'outline-color']) seen.add(s[p]);
    }
    return [...seen];"""


def not_red(colours):
    """The colours that are neither black nor a red (hue 0: green and blue equal and
    below red), such as white, grey or any other hue."""
    bad = []
    for c in colours:
        m = re.fullmatch(r"rgba?\((\d+), (\d+), (\d+)(?:, ([\d.]+))?\)", c)
        if not m:
            if c != "none" and not c.startswith("url("):
                bad.append(c)  # (a colour in a notation not read here is not passed)
            continue
        r, g, b = (int(v) for v in m.groups()[:3])
        alpha = float(m.group(4)) if m.group(4) else 1.0
        if alpha == 0 or (r, g, b) == (0, 0, 0):
            continue
        if not (g == b and r > g):
            bad.append(c)
    return bad


def survey(window, name, check=None, scrolled=False):
    """Audits the page as it stands with axe-core, in the day theme and at the dimmest
    night step, and photographs it at both sizes in both themes; check(), when given,
    must hold throughout (the state surveyed is still the one named), scrolled to the
    foot of the page first when `scrolled`."""
    driver = window[0]
    problems = {}
    for size_name, size in [("desktop", DESKTOP), ("phone", PHONE)]:
        resize(window, *size)
        until(driver, "nothing wider than the screen", lambda: driver.execute_script(
            "return document.documentElement.scrollWidth <= innerWidth"))
        for theme, night, step in [("day", False, "2"), ("night", True, "1")]:
            set_theme(driver, night, step)
            if scrolled:
                driver.execute_script("scrollTo(0, document.body.scrollHeight)")
            if check:
                until(driver, f"{name} still shown", check)
            found = axe_violations(driver)
            if found:
                problems[f"{size_name}/{theme}"] = found
            if night:
                colours = not_red(driver.execute_script(NIGHT_HUES))
                if colours:
                    problems[f"{size_name}/{theme}/colours"] = colours
            path = ARTEFACTS / f"{name}-{size_name}-{theme}.png"
            assert driver.save_screenshot(str(path)), path
    set_theme(driver, False)
    resize(window, *DESKTOP)
    assert problems == {}, problems


def keep_for_docs(name, picture):
    docs = os.environ.get("TAVO_DOCS_DIR")
    if not docs:
        return
    target = Path(docs) / name
    if not target.exists() or os.environ.get("TAVO_UPDATE_SCREENSHOT") == "1":
        shutil.copyfile(ARTEFACTS / picture, target)


# ----- the tests ------------------------------------------------------------------

def test_page_drives_a_wheel_live_by_mouse_and_keyboard(window, browser, run):
    s = run("serial=W1,filters=7,travel=150")
    open_page(browser, s)
    assert state(browser) == "not connected"
    survey(window, "1-disconnected")
    connect_on_page(browser)
    s.connect()  # this test's own reads, beside the page's hold
    facts = {f: text(browser, f'[data-field="{f}"]') for f in ["serial", "version", "count", "number"]}
    assert facts == {"serial": "W1", "version": "1.0.1", "count": "7", "number": "0"}, facts
    names = s.value(f"{FW}/0/names")
    assert [b.text for b in browser.find_elements(By.CSS_SELECTOR, ".slots button")] == names
    drawn = [e.text for e in browser.find_elements(By.CSS_SELECTOR, ".dial .slot .name")]
    assert drawn == names
    until_state(browser, f"at slot 1 ({names[0]})")
    until(browser, "the marker on slot 1", lambda: marker_on(browser, 1))
    assert text(browser, '[data-field="rawpos"]') == "1"  # raw, as the wheel reports it
    survey(window, "2-idle")
    keep_for_docs("screenshot-alpaca.png", "2-idle-desktop-day.png")
    keep_for_docs("screenshot-alpaca-night.png", "2-idle-desktop-night.png")

    slot_button(browser, 3).click()
    until_state(browser, re.compile(rf"moving to slot 3 \({re.escape(names[2])}\)|at slot 3 .*"))
    until_state(browser, f"at slot 3 ({names[2]})")
    until(browser, "the marker on slot 3", lambda: marker_on(browser, 3))
    until(browser, "slot 3's button current",
          lambda: slot_button(browser, 3).get_attribute("aria-current") == "true")
    # The raw status is read in the same poll as the words: it says 3 as well.
    until(browser, "raw position byte 3", lambda: text(browser, '[data-field="rawpos"]') == "3")
    assert s.value(f"{FW}/0/position") == 2  # what every Alpaca client sees

    # The drawn slots take Enter; Home, a real button, too.
    drawn_slot(browser, 6).send_keys(Keys.ENTER)
    until_state(browser, f"at slot 6 ({names[5]})")
    until(browser, "the marker on slot 6", lambda: marker_on(browser, 6))
    s.wait_line(r"filterwheel 0 .*moving \(slot 6\)")
    drawn_slot(browser, 2).find_element(By.CSS_SELECTOR, "circle").click()
    until_state(browser, f"at slot 2 ({names[1]})")
    home = browser.find_element(By.CSS_SELECTOR, '[data-action="home"]')
    home.send_keys(Keys.ENTER)
    until_state(browser, f"at slot 1 ({names[0]})")
    s.wait_line(r"filterwheel 0 .*moving \(slot 1\)")
    assert browser.switch_to.active_element == home

    # Night vision in its brightest step: red on black, remembered across a reload.
    set_theme(browser, True, "4")
    browser.refresh()
    until(browser, "the card after reload", lambda: browser.find_elements(By.CSS_SELECTOR, ".wheel"))
    assert browser.execute_script("return document.documentElement.dataset.theme") == "night"
    assert browser.execute_script("return document.documentElement.dataset.brightness") == "4"
    assert browser.find_element(By.ID, "theme").get_attribute("aria-pressed") == "true"
    assert browser.execute_script("return getComputedStyle(document.body).backgroundColor") == "rgb(0, 0, 0)"
    assert not_red(browser.execute_script(NIGHT_HUES)) == []
    for step in "1234":  # every step keeps every text readable
        set_theme(browser, True, step)
        assert axe_violations(browser) == [], step
    browser.find_element(By.ID, "theme").click()
    assert browser.execute_script("return localStorage.getItem('tavo-theme')") == "day"
    assert console_errors(browser) == []


def start_move(browser, s, slot):
    """Opens the page, connects the wheel and clicks slot `slot`: the wheel's names and
    the words the card says while it moves there."""
    open_page(browser, s)
    connect_on_page(browser)
    s.connect()  # this test's own reads, beside the page's hold
    names = s.value(f"{FW}/0/names")
    slot_button(browser, slot).click()
    return names, f"moving to slot {slot} ({names[slot - 1]})"


def test_motion_is_drawn_with_its_target_until_it_arrives(window, browser, run):
    # A minute per slot: the move is still running whatever the machine's load.
    s = run("serial=M1,filters=5,travel=60000")
    names, moving = start_move(browser, s, 2)
    until_state(browser, moving)
    target = lambda: "target" in drawn_slot(browser, 2).get_attribute("class")  # noqa: E731
    until(browser, "slot 2 drawn as the target", target)
    assert attr(browser, ".dial", "data-target") == "2"
    assert "target" not in drawn_slot(browser, 3).get_attribute("class")
    assert greyed(browser, ".slots button") and greyed(browser, ".dial .slot")
    survey(window, "3-moving", lambda: state(browser) == moving and target())


def test_marker_travels_with_the_reported_position(browser, run):
    # A second and a half per slot: each slot on the way is reported for several polls.
    s = run("serial=T1,filters=5,travel=1500")
    names, moving = start_move(browser, s, 4)
    for passing in (2, 3):
        until(browser, f"the marker on slot {passing} on the way to 4",
              lambda: marker_on(browser, passing) and state(browser) == moving)
        assert not marker_on(browser, 4)
    until_state(browser, f"at slot 4 ({names[3]})")
    until(browser, "the marker on slot 4", lambda: marker_on(browser, 4))


def test_jam_is_drawn_with_its_reason_until_clear_error(window, browser, run):
    s = run("serial=J1,jam=1,travel=50", "--motion-timeout", "400")
    open_page(browser, s, "/setup/v1/filterwheel/0/setup")  # the one-wheel page
    connect_on_page(browser)
    slot_button(browser, 4).click()
    until_state(browser, re.compile(r"failed: .*J1.* —"))
    info = json.loads(s.put(f"{FW}/0/action", "Action=WheelInfo&Parameters=")["Value"])
    assert info["MotionFailure"] and info["MotionFailure"] in state(browser)
    # The wheel stopped one slot into the move: the jam is drawn there.
    stopped = info["Status"]["Position"]
    assert "jammed" in drawn_slot(browser, stopped).get_attribute("class")
    assert text(browser, ".dial .centre-name") == "failed"
    assert browser.find_element(By.CSS_SELECTOR, '[data-action="clear"]').is_displayed()
    survey(window, "4-jammed")

    browser.find_element(By.CSS_SELECTOR, '[data-action="clear"]').click()
    until_state(browser, re.compile(r"at slot \d .*"))
    assert not browser.find_element(By.CSS_SELECTOR, '[data-action="clear"]').is_displayed()
    assert browser.find_elements(By.CSS_SELECTOR, ".dial .slot.jammed") == []
    info = json.loads(s.put(f"{FW}/0/action", "Action=WheelInfo&Parameters=")["Value"])
    assert info["MotionFailure"] is None
    slot_button(browser, 4).click()
    until_state(browser, re.compile(r"at slot 4 .*"))
    assert console_errors(browser) == []


def banner_in_view(driver):
    return driver.execute_script("""
        const b = document.getElementById('banner');
        if (b.hidden) return null;
        const r = b.getBoundingClientRect();
        return r.top >= 0 && r.bottom <= innerHeight && r.height > 0 ? b.textContent : null;""")


def test_lost_server_is_said_at_the_top_and_clears_by_itself(window, browser, run):
    s = run("serial=A1,filters=5;serial=B2,filters=8")
    open_page(browser, s, cards=2)
    for n in (0, 1):
        s.connect(n)
        until_state(browser, re.compile(r"at slot 1 .*"), n)
    browser.execute_script("scrollTo(0, document.body.scrollHeight)")  # far down the page
    port = s.port
    s.stop()
    assert s.proc.wait(timeout=WAIT_S) == 0
    lost = lambda: banner_in_view(browser)  # noqa: E731
    words = until(browser, "the banner in view", lost)
    assert re.fullmatch(r"server not answering since \d\d:\d\d:\d\d — retrying", words), words
    until(browser, "every control greyed", lambda: greyed(
        browser, ".slots button, .dial .slot, [data-action='home'], [data-action='connect']"))
    for n in (0, 1):  # the last state known, said to be so
        assert re.fullmatch(r"at slot 1 .*", state(browser, n))
        assert "last known state" in text(browser, f"#wheel-{n} [data-field='stale']")
        assert "stale" in attr(browser, f"#wheel-{n}", "class")
    survey(window, "5-server-stopped", lost, scrolled=True)  # the banner in view at both sizes

    s2 = run("serial=A1,filters=5;serial=B2,filters=8", listen=f"127.0.0.1:{port}")
    until(browser, "the banner gone", lambda: not browser.find_element(By.ID, "banner").is_displayed())
    # A new server: the wheels are not connected until asked again.
    for n in (0, 1):
        until_state(browser, "not connected", n)
        assert "stale" not in attr(browser, f"#wheel-{n}", "class")
    s2.connect(1)
    until(browser, "wheel 1's controls again", lambda: usable(browser, "#wheel-1 .slots button"))
    errors = console_errors(browser)
    assert errors and all("ERR_CONNECTION_REFUSED" in e for e in errors), errors


def test_unplugged_wheel_is_looked_for_since_it_fell_silent(window, browser, run):
    # The wheel answers its connection and a few polls, then nothing more.
    s = run("serial=U1,filters=5,silent-after=20")
    open_page(browser, s)
    # (However briefly the page sees it connected: the reason below says it was.)
    until(browser, "a Connect button", lambda: text(browser, '[data-action="connect"]') == "Connect")
    browser.find_element(By.CSS_SELECTOR, '[data-action="connect"]').click()
    unplugged = re.compile(r"wheel unplugged: looking for it \(since \d\d:\d\d\)")
    until_state(browser, unplugged)
    info = json.loads(s.put(f"{FW}/0/action", "Action=WheelInfo&Parameters=")["Value"])
    assert info["Absent"]["Kind"] == "lost" and "stopped answering" in info["Absent"]["Reason"]
    assert text(browser, '[data-field="count"]') == "5"  # known from its description
    assert greyed(browser, ".slots button")
    survey(window, "6-unplugged", lambda: unplugged.fullmatch(state(browser)))
    assert console_errors(browser) == []


def test_wheel_that_cannot_be_opened_says_so_until_it_can(window, browser, run):
    s = run("serial=P1,filters=5,refuse-open")
    open_page(browser, s)
    until(browser, "a Connect button", lambda: text(browser, '[data-action="connect"]') == "Connect")
    browser.find_element(By.CSS_SELECTOR, '[data-action="connect"]').click()
    refused = re.compile(r"cannot open the wheel: no permission or in use — is the udev rule "
                         r"installed\? \(since \d\d:\d\d\)")
    until_state(browser, refused)
    info = json.loads(s.put(f"{FW}/0/action", "Action=WheelInfo&Parameters=")["Value"])
    assert info["Absent"]["Kind"] == "cannot-open", info
    assert "could not be opened" in info["Absent"]["Reason"]
    survey(window, "7-cannot-open", lambda: refused.fullmatch(state(browser)))
    # Refreshes later the reason is still there: it stays until the state changes.
    polls = lambda: browser.execute_script(  # noqa: E731
        "return performance.getEntriesByType('resource')"
        ".filter((e) => e.name.endsWith('/action')).length")
    seen = polls()
    until(browser, "five more refreshes", lambda: polls() >= seen + 5)
    assert refused.fullmatch(state(browser))
    # The link leads to the help, opened.
    browser.find_element(By.CSS_SELECTOR, '[data-field="help"]').click()
    until(browser, "the help open", lambda: browser.find_element(By.ID, "help-open").get_attribute("open") is not None)
    assert "udev rule" in text(browser, "#help-open")
    assert console_errors(browser) == []


def test_disconnected_wheel_shows_what_the_server_knows(browser, run):
    s = run("serial=D1,filters=8")
    open_page(browser, s)
    until_state(browser, "not connected")
    assert text(browser, '[data-field="count"]') == "8"
    assert len(browser.find_elements(By.CSS_SELECTOR, ".slots button")) == 8
    assert len(browser.find_elements(By.CSS_SELECTOR, ".dial .slot")) == 8
    assert greyed(browser, ".slots button")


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
    assert s.value(f"{FW}/0/connected?ClientID=41") is False  # its hold went with it
    assert console_errors(browser) == []


def offset_input(driver, slot):
    return driver.find_element(By.ID, f"wheel-0-offset-{slot}")


def save(driver):
    driver.find_element(By.CSS_SELECTOR, '.setup button[type="submit"]').click()


def test_setup_is_saved_kept_and_refused_with_reasons(browser, run, tmp_path):
    s = run("serial=W1,filters=5")
    open_page(browser, s)
    connect_on_page(browser)
    s.connect()  # this test's own reads, beside the page's hold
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
          lambda: offset_input(browser, 2).get_attribute("value") == "120")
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
