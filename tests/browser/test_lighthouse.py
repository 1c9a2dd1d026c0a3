"""Lighthouse's audits of tavo-alpaca's page (the wheels at / and one wheel's setup
page), on a simulated wheel over loopback, with Debian's Chromium and Lighthouse's
default (mobile, simulated throttling) settings. Reports go to TAVO_BROWSER_ARTEFACTS.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

CHROMIUM = os.environ.get("TAVO_CHROMIUM") or shutil.which("chromium")
LIGHTHOUSE = os.environ.get("TAVO_LIGHTHOUSE", "")
NODE = shutil.which("node")
if not CHROMIUM or not NODE:
    pytest.skip(f"no chromium ({CHROMIUM}) or node ({NODE}) on PATH: install chromium, nodejs "
                "and npm (scripts/setup.sh)", allow_module_level=True)

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "alpaca"))
from test_server import Server  # noqa: E402

ARTEFACTS = Path(os.environ.get("TAVO_BROWSER_ARTEFACTS", tempfile.gettempdir())) / "lighthouse"
CATEGORIES = ["performance", "accessibility", "best-practices"]


def lighthouse(url, name):
    assert LIGHTHOUSE and Path(LIGHTHOUSE).is_file(), f"Lighthouse not installed ({LIGHTHOUSE!r}): see browser.npm"
    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    report = ARTEFACTS / f"{name}.json"
    flags = "--headless=new --disable-gpu --no-first-run --disable-background-networking"
    if os.geteuid() == 0:
        flags += " --no-sandbox"  # Chromium's sandbox refuses to run as root
    result = subprocess.run(
        [NODE, LIGHTHOUSE, url, "--quiet", "--output=json", f"--output-path={report}",
         f"--only-categories={','.join(CATEGORIES)}", f"--chrome-flags={flags}"],
        env=dict(os.environ, CHROME_PATH=CHROMIUM), capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stderr[-2000:]
    return json.loads(report.read_text())


def failing(doc):
    """The audits that did not pass, but for those that only inform."""
    return {k: a.get("displayValue") or a["title"] for k, a in doc["audits"].items()
            if a.get("score") is not None and a["score"] < 1 and a["scoreDisplayMode"] in ("binary", "numeric", "metricSavings")}


def shifted(doc):
    """What moved, as Lighthouse saw it: each shift's score and the elements it moved."""
    items = (doc["audits"].get("layout-shifts", {}).get("details") or {}).get("items", [])
    return [(round(i.get("score", 0), 4), (i.get("node") or {}).get("snippet"),
             [(c.get("node") or {}).get("snippet") for c in i.get("subItems", {}).get("items", [])])
            for i in items] or failing(doc)


@pytest.fixture
def server(tmp_path):
    s = Server(tmp_path / "state", "serial=L1,filters=5;serial=L2,filters=8")
    s.connect(0)  # one wheel connected, one not
    yield s
    s.stop()


@pytest.mark.parametrize("path,name", [("/", "wheels"), ("/setup/v1/filterwheel/0/setup", "setup")])
def test_lighthouse_scores(server, path, name):
    doc = lighthouse(f"http://127.0.0.1:{server.port}{path}", name)
    scores = {c: round(doc["categories"][c]["score"] * 100) for c in CATEGORIES}
    metrics = {a: doc["audits"][a]["displayValue"] for a in [
        "first-contentful-paint", "largest-contentful-paint", "total-blocking-time",
        "cumulative-layout-shift", "speed-index"]}
    line = f"{path}: {scores} {metrics}"
    print(line)
    with open(ARTEFACTS / "scores.txt", "a") as out:
        out.write(line + "\n")
    assert doc["audits"]["cumulative-layout-shift"]["numericValue"] == 0, shifted(doc)
    assert doc["audits"]["render-blocking-resources"]["score"] == 1, failing(doc)
    assert scores["accessibility"] == 100 and scores["best-practices"] == 100, failing(doc)
    # Layout shift, render-blocking requests, accessibility and best practices follow
    # from the page alone. The timings are the main thread as measured: a machine busy
    # with other work lengthens them whatever the page does (on two cores shared with a
    # build: a 4.7 s task, performance 68), so they are required on a quiet machine only
    # (TAVO_LIGHTHOUSE_STRICT=1).
    if os.environ.get("TAVO_LIGHTHOUSE_STRICT") == "1":
        paints = {a: doc["audits"][a]["score"] for a in [
            "first-contentful-paint", "largest-contentful-paint", "speed-index"]}
        assert all(v >= 0.95 for v in paints.values()), (paints, failing(doc))
        assert scores["performance"] >= 95, (scores, failing(doc))
