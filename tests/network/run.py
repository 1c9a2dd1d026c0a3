"""Runs the network scenarios, or says why they cannot run here and exits 77 (which CTest
counts as skipped): they need root (namespaces, bridges, nftables) and the tools below."""
import os
import shutil
import sys

SKIP = 77
TOOLS = {"ip": "iproute2", "nft": "nftables", "vde_switch": "vde-switch",
         "wirefilter": "vde-wirefilter", "indiserver": "indi-bin", "indi_setprop": "indi-bin",
         "unshare": "util-linux", "chromium": "chromium", "chromedriver": "chromium-driver"}


def why_not():
    if os.geteuid() != 0:
        return "the network scenarios need root (network namespaces, bridges, nftables)"
    for tool, package in TOOLS.items():
        if not shutil.which(tool):
            return f"{tool} is not installed (Debian package {package}; scripts/setup.sh)"
    for name in ("TAVO_ALPACA", "TAVO_INDI_DRIVER", "TAVO_SIM_LIBRARY_DIR"):
        if not os.environ.get(name):
            return f"{name} is not set (CTest sets it)"
    try:
        import pytest  # noqa: F401
        import selenium  # noqa: F401
    except ImportError as e:
        return f"{e.name} is missing from Debian's Python (python3-pytest, python3-selenium)"
    return None


if __name__ == "__main__":
    reason = why_not()
    if reason:
        print(f"SKIPPED: {reason}")
        sys.exit(SKIP)
    import signal

    import pytest

    def interrupted(number, frame):
        raise KeyboardInterrupt  # (so that the network is torn down)

    signal.signal(signal.SIGTERM, interrupted)
    here = os.path.dirname(os.path.abspath(__file__))
    sys.exit(pytest.main(["-q", "-rs", "-p", "no:cacheprovider", *sys.argv[1:],
                          os.path.join(here, "test_observatory.py")]))
