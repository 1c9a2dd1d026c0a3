"""Prints the figures the scenarios measured at the end of the run."""
import json


def pytest_terminal_summary(terminalreporter):
    from test_observatory import FIGURES
    if FIGURES:
        terminalreporter.section("figures")
        terminalreporter.write_line(json.dumps(FIGURES, indent=1))
