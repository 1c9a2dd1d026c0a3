"""Each program's options in its --help agree with its manual page: the long options of
the program's own --help are the options its SYNOPSIS shows and the ones OPTIONS
describes; for a program with commands, the commands its --help lists are the ones
COMMANDS describes, each with the options of its own --help.

    options_test.py PAGE PROGRAM [PAGE PROGRAM]...    (PAGE: the page's .scd source)
"""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

OPTION = re.compile(r"--[a-z][a-z0-9-]*")


def run_help(program: str, *command: str) -> str:
    done = subprocess.run([program, *command, "--help"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, f"{program} {' '.join(command)} --help: exit {done.returncode}: {done.stderr}"
    return done.stdout


def help_options(text: str) -> set[str]:
    """The long options of a CLI11 help: the option column of the "Options:" block."""
    block = text.split("\nOptions:\n", 1)[1].split("\n\n", 1)[0] if "\nOptions:\n" in text else ""
    found = set()
    for line in block.splitlines():
        head = re.match(r"\s+((?:-\w,)?--[a-z][a-z0-9-]*)", line)
        if head:
            found |= set(OPTION.findall(head.group(1)))
    return found


def help_commands(text: str) -> list[str]:
    block = text.split("\nSubcommands:\n", 1)[1] if "\nSubcommands:\n" in text else ""
    return [m.group(1) for m in re.finditer(r"^  ([a-z]+)\s", block, re.M)]


def sections(page: str) -> dict[str, str]:
    parts = re.split(r"^# ([A-Z ]+)\n", page, flags=re.M)
    return {parts[i]: parts[i + 1] for i in range(1, len(parts) - 1, 2)}


def terms(section: str) -> list[str]:
    """The terms a section describes: its lines that begin with scdoc's bold."""
    return [line for line in section.splitlines() if line.startswith("*")]


def check(page_path: str, program: str) -> list[str]:
    page = sections(Path(page_path).read_text())
    name = Path(program).name
    where = f"{name} and {Path(page_path).name}"
    text = run_help(program)
    own = help_options(text)
    faults = []
    synopsis = set(OPTION.findall(page.get("SYNOPSIS", "")))
    described = set(OPTION.findall("\n".join(terms(page.get("OPTIONS", "")))))
    for what, seen in (("SYNOPSIS", synopsis), ("OPTIONS", described)):
        if seen != own:
            faults.append(f"{where}: --help has {sorted(own - seen)} that {what} lacks, "
                          f"{what} has {sorted(seen - own)} that --help lacks")
    commands = help_commands(text)
    listed = {}
    for line in terms(page.get("COMMANDS", "")):
        word = re.match(r"\*([a-z]+)\*", line)
        if word:
            listed[word.group(1)] = set(OPTION.findall(line))
    if commands or listed:
        if sorted(commands) != sorted(listed):
            faults.append(f"{where}: --help lists the commands {commands}, COMMANDS {sorted(listed)}")
        for command in commands:
            theirs = help_options(run_help(program, command)) - {"--help"} - own
            if theirs != listed.get(command, set()):
                faults.append(f"{where}: '{command} --help' has {sorted(theirs)}, "
                              f"COMMANDS {sorted(listed.get(command, set()))}")
    return faults


def main(argv: list[str]) -> int:
    assert argv and len(argv) % 2 == 0, __doc__
    faults = [fault for i in range(0, len(argv), 2) for fault in check(argv[i], argv[i + 1])]
    for fault in faults:
        print("FAIL:", fault)
    if not faults:
        print(f"options agree for {len(argv) // 2} programs")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
