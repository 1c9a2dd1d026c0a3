"""Prints where, under the prefix given, this Python finds pure-Python packages
(relative to the prefix): the build installs the package `tavo` there."""

import os
import sys
import sysconfig


def purelib(prefix: str) -> str:
    prefix = os.path.normpath(prefix)
    schemes = sysconfig.get_scheme_names()
    if prefix == "/usr" and "deb_system" in schemes:
        path = sysconfig.get_path("purelib", "deb_system")
    else:
        path = sysconfig.get_path("purelib")  # the scheme this Python installs to
        if os.path.commonpath([path, prefix]) != prefix or prefix == "/usr":
            path = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix})
    return os.path.relpath(path, prefix)


if __name__ == "__main__":
    print(purelib(sys.argv[1]))
