#!/usr/bin/env python3
"""Judges lintian's JSON report on a .changes (lintian --exp-output format=json), as
scripts/package.sh runs it:

- lintian processed the .changes and every package file it lists (.dsc, .deb): the
  report names each file it processed, with its tags or none, so a lintian that ran on
  nothing, or on only some of the upload, is told from a clean one;
- no error tag;
- every other tag it shows is a row of the table of tags kept on purpose, with the
  reason, in the section "## lintian" of docs/packaging.md (a tag named elsewhere in that
  file is not listed).

Prints the tags as lintian's own text output does ("W: package: tag note"), then a note of
what was processed; the faults on stderr, and exits 1 on any.
  lintian_report.py REPORT.json X.changes DOC.md
"""
import json
import os
import re
import sys

CODES = {"error": "E", "warning": "W", "info": "I", "pedantic": "P", "classification": "C"}
ORDER = "EWIPXC"


def table_rows(lines):
    """The rows (cells) of the first table in LINES, its header and separator left out."""
    start = next((i for i, line in enumerate(lines) if line.startswith("|")), None)
    if start is None:
        return None, []
    block = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        block.append([cell.strip() for cell in line.strip().strip("|").split("|")])
    return block[0], block[2:]


def listed_tags(doc):
    """The tags of the table in DOC's section "## lintian", each with its reason."""
    with open(doc, encoding="utf-8") as f:
        lines = f.read().splitlines()
    if "## lintian" not in lines:
        raise ValueError(f"{doc} has no section '## lintian'")
    section = lines[lines.index("## lintian") + 1:]
    section = section[:next((i for i, line in enumerate(section) if line.startswith("## ")), len(section))]
    header, rows = table_rows(section)
    if not header or header[0] != "tag":
        raise ValueError(f"{doc}: the section '## lintian' has no table whose first column is 'tag'")
    tags = set()
    for cells in rows:
        tag = re.match(r"`([^`]+)`", cells[0])
        if not tag or len(cells) < len(header) or not cells[-1]:
            raise ValueError(f"{doc}: a row of the lintian table without a tag or a reason: {'|'.join(cells)}")
        tags.add(tag.group(1))
    return tags


def uploaded_files(changes):
    """The .changes itself and the .dsc and .deb files of its field Files."""
    names, in_files = {os.path.basename(changes)}, False
    with open(changes, encoding="utf-8") as f:
        for line in f:
            if line.startswith("Files:"):
                in_files = True
            elif in_files and line.startswith(" ") and line.split():
                name = line.split()[-1]
                if name.endswith((".dsc", ".deb", ".udeb")):
                    names.add(name)
            elif in_files:
                break
    return names


def label(path, source):
    """What lintian's text output calls the file: "libtavo1", "tavo source", ..."""
    name = os.path.basename(path)
    if name.endswith((".deb", ".udeb")):
        return name.split("_")[0]
    kind = {".dsc": "source", ".changes": "changes", ".buildinfo": "buildinfo"}
    return f"{source} {kind.get(os.path.splitext(name)[1], name)}"


def main(report, changes, doc):
    faults = []
    with open(report, encoding="utf-8") as f:
        try:
            report = json.load(f)
            groups = report["groups"]
        except (ValueError, KeyError, TypeError):
            print(f"{report} is not lintian's JSON report", file=sys.stderr)
            return 1
    processed, shown = set(), []
    for group in groups:
        for entry in group["input_files"]:
            processed.add(os.path.basename(entry["path"]))
            for hint in entry["hints"]:
                if hint.get("override") or hint.get("masks"):
                    continue  # (lintian's text output does not show them either)
                code = "X" if hint.get("experimental") else CODES.get(hint["visibility"], "?")
                pointer = hint.get("pointer", {})
                where = ""
                if pointer.get("item"):
                    line = pointer.get("line_position", 0)
                    where = f" [{pointer['item']['name']}{f':{line}' if line else ''}]"
                note = f" {hint['note']}" if hint.get("note") else ""
                shown.append((code, hint["tag"], label(entry["path"], group.get("source_name", "?")), note + where))
    for code, tag, name, context in sorted(shown, key=lambda s: (ORDER.find(s[0]), s[1], s[2])):
        print(f"{code}: {name}: {tag}{context}")
    print(f"N: lintian {report.get('lintian_version', '?')} processed {len(processed)} files: "
          f"{' '.join(sorted(processed))}")

    expected = uploaded_files(changes)
    if not any(name.endswith((".deb", ".udeb")) for name in expected):
        faults.append(f"{changes} lists no package")
    missing = sorted(expected - processed)
    if missing:
        faults.append(f"lintian did not process {' '.join(missing)}")
    if any(code == "E" for code, *_ in shown):
        faults.append("lintian reports errors")
    try:
        listed = listed_tags(doc)
    except (OSError, ValueError) as error:
        faults.append(str(error))
    else:
        for tag in sorted({tag for code, tag, *_ in shown if code != "E"} - listed):
            faults.append(f"lintian tag {tag} is not in the table of {doc}'s section 'lintian'")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
