#!/usr/bin/env python3
"""scripts/lintian_report.py on small reports of lintian's JSON shape: it passes a run
that processed the whole upload and shows only tags of the table, and fails a lintian
that ran on nothing or on only some of the upload, an error, and a tag that the
documentation names anywhere but the table of tags kept on purpose.
  lintian_report_test.py SOURCE_DIR
"""
import json
import os
import subprocess
import sys
import tempfile

source = sys.argv[1]
script = os.path.join(source, "scripts", "lintian_report.py")

CHANGES = """Format: 1.8
Source: tavo
Binary: libtavo1 tavo-tools
Version: 1.0.0-1
Files:
 0123456789abcdef0123456789abcdef 1000 libs optional tavo_1.0.0-1.dsc
 0123456789abcdef0123456789abcdef 9000 libs optional tavo_1.0.0.orig.tar.xz
 0123456789abcdef0123456789abcdef 2000 libs optional libtavo1_1.0.0-1_amd64.deb
 0123456789abcdef0123456789abcdef 3000 utils optional tavo-tools_1.0.0-1_amd64.deb
"""
NO_PACKAGE = CHANGES.split(" 0123456789abcdef0123456789abcdef 2000")[0]
UPLOAD = ["tavo_1.0.0-1_amd64.changes", "tavo_1.0.0-1.dsc", "tavo_1.0.0-1_amd64.buildinfo",
          "./libtavo1_1.0.0-1_amd64.deb", "./tavo-tools_1.0.0-1_amd64.deb"]
DOC = """# Packages

| tag | what |
|---|---|
| `other-table-tag` | another table's first column |

## lintian

No error, and only these tags; `prose-tag` is not one of them.

| tag | packages | why it stays |
|---|---|---|
| `kept-tag` (W) | all | the reason |

## After

| tag | packages | why it stays |
|---|---|---|
| `later-table-tag` (I) | source | a table of another section |
"""
REAL_DOC = os.path.join(source, "docs", "packaging.md")


def hint(tag, visibility="warning", **more):
    return {"tag": tag, "note": "", "visibility": visibility, "experimental": False, **more}


def report(files, hints=()):
    """lintian's report: FILES processed, HINTS ((file, hint), ...) on them."""
    return {"lintian_version": "2.116.3", "groups": [{
        "group_id": "tavo_1.0.0-1", "source_name": "tavo", "source_version": "1.0.0-1",
        "input_files": [{"path": f, "hints": [h for on, h in hints if on == f]} for f in files]}]}


DEB = "./libtavo1_1.0.0-1_amd64.deb"
DSC = "tavo_1.0.0-1.dsc"
# name, report (or raw text), .changes, doc, status, a piece of a line it prints (stdout or stderr)
CASES = [
    ("a clean upload", report(UPLOAD), CHANGES, DOC, 0, "processed 5 files: libtavo1_1.0.0-1_amd64.deb"),
    ("a listed tag", report(UPLOAD, [(DEB, hint("kept-tag", note="x", pointer={
        "item": {"name": "usr/share/doc/libtavo1/changelog.Debian.gz"}, "line_position": 1}))]),
     CHANGES, DOC, 0, "W: libtavo1: kept-tag x [usr/share/doc/libtavo1/changelog.Debian.gz:1]"),
    ("an overridden tag, not shown", report(UPLOAD, [(DEB, hint("prose-tag", override={"justification": ""}))]),
     CHANGES, DOC, 0, "processed 5 files: libtavo1_1.0.0-1_amd64.deb"),
    ("a package not processed", report([f for f in UPLOAD if "tavo-tools" not in f]), CHANGES, DOC, 1,
     "lintian did not process tavo-tools_1.0.0-1_amd64.deb"),
    ("nothing processed", {"groups": []}, CHANGES, DOC, 1,
     "lintian did not process libtavo1_1.0.0-1_amd64.deb tavo-tools_1.0.0-1_amd64.deb "
     "tavo_1.0.0-1.dsc tavo_1.0.0-1_amd64.changes"),
    ("no report (lintian printed its usage)", "Syntax: lintian [action] [options]\n", CHANGES, DOC, 1,
     "is not lintian's JSON report"),
    ("a .changes without packages", report(UPLOAD), NO_PACKAGE, DOC, 1, "lists no package"),
    ("an error", report(UPLOAD, [(DSC, hint("kept-tag", "error"))]), CHANGES, DOC, 1, "lintian reports errors"),
    ("a tag the text names", report(UPLOAD, [(DSC, hint("prose-tag", "info"))]), CHANGES, DOC, 1,
     "lintian tag prose-tag is not in the table of"),
    ("a tag of another table", report(UPLOAD, [(DSC, hint("other-table-tag", "pedantic"))]), CHANGES, DOC, 1,
     "lintian tag other-table-tag is not in the table of"),
    ("a tag of another section's table", report(UPLOAD, [(DSC, hint("later-table-tag", "info"))]), CHANGES, DOC,
     1, "lintian tag later-table-tag is not in the table of"),
    ("docs/packaging.md: a tag of its table", report(UPLOAD, [(DEB, hint("initial-upload-closes-no-bugs"))]),
     CHANGES, REAL_DOC, 0, "W: libtavo1: initial-upload-closes-no-bugs"),
    # (`c-program` heads a row of its autopkgtest table)
    ("docs/packaging.md: a name of another table", report(UPLOAD, [(DEB, hint("c-program", "info"))]),
     CHANGES, REAL_DOC, 1, "lintian tag c-program is not in the table of"),
]

failed = 0
with tempfile.TemporaryDirectory() as work:
    for name, content, changes, doc, status, line in CASES:
        paths = {}
        for key, text in (("report.json", content if isinstance(content, str) else json.dumps(content)),
                          ("tavo_1.0.0-1_amd64.changes", changes), ("doc.md", doc)):
            paths[key] = os.path.join(work, key)
            with open(paths[key], "w", encoding="utf-8") as f:
                f.write(text)
        if doc is REAL_DOC:
            paths["doc.md"] = REAL_DOC
        run = subprocess.run([sys.executable, script, paths["report.json"], paths["tavo_1.0.0-1_amd64.changes"],
                              paths["doc.md"]], capture_output=True, text=True, check=False)
        printed = (run.stdout + run.stderr).splitlines()
        if run.returncode == status and any(line in p for p in printed):
            print(f"ok: {name}: status {status}, {line!r}")
        else:
            failed += 1
            print(f"FAIL: {name}: status {run.returncode} (expected {status}), without a line {line!r}:")
            print("\n".join("  " + p for p in printed))
sys.exit(1 if failed else 0)
