#!/usr/bin/env python3
"""check_rooms.py CRASHREPORT_DIR: the reporter's rooms use only rooms below them.

Every source, header, test, fuzz target and benchmark in a room may include
headers of its own room and of the rooms below it, and its CMakeLists.txt may
link only libraries of those rooms. The folder's own files (the installation
and the tests of the reporter as a whole) may use every room. Headers shared by
the tests of several rooms (crashreport/tests/*.h) belong to no room.
Prints each arrow that runs upwards; exits 1 when there is one.
"""
import os
import re
import sys

# From the bottom up.
ROOMS = ["maps", "system", "trace", "settings", "mail", "report", "hooks", "actions", "handling", "box"]
TOP = len(ROOMS)
LIBRARIES = {
    "qelmaps": "maps", "qelsystem": "system", "qeltrace": "trace", "qelsettings": "settings", "qelmail": "mail",
    "qelreport": "report", "qelreporttracer": "report", "qellinkdisasm": "report", "qelreporthtml": "report",
    "qelhooks": "hooks", "qelactions": "actions", "qelhandling": "handling", "qelbox": "box", "qelexcept": None,
}
SOURCE = re.compile(r"\.(cpp|h|s)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def level(room):
    return TOP if room is None else ROOMS.index(room)


def room_of(root, path):
    first = os.path.relpath(path, root).split(os.sep)[0]
    return first if first in ROOMS else None


def main():
    root = os.path.abspath(sys.argv[1])
    files = []
    for folder, _, names in os.walk(root):
        files += [os.path.join(folder, n) for n in names if SOURCE.search(n) or n == "CMakeLists.txt"]
    # A header's room, by its file name (the names are unique in the reporter).
    header_room = {}
    for f in files:
        if f.endswith(".h"):
            shared = os.path.dirname(f) == os.path.join(root, "tests")
            header_room[os.path.basename(f)] = "shared" if shared else room_of(root, f)
    faults = []
    for f in sorted(files):
        own = room_of(root, f)
        text = open(f, encoding="utf-8", errors="replace").read()
        if f.endswith("CMakeLists.txt"):
            used = [(name, LIBRARIES[name]) for name in re.findall(r"\b(qel[a-z0-9]+)\b", text) if name in LIBRARIES]
        else:
            used = []
            for name in INCLUDE.findall(text):
                target = os.path.normpath(os.path.join(os.path.dirname(f), name))
                if "/" in name and target.startswith(root + os.sep):
                    used.append((name, room_of(root, target)))
                elif os.path.basename(name) in header_room and header_room[os.path.basename(name)] != "shared":
                    used.append((name, header_room[os.path.basename(name)]))
        for name, room in used:
            if level(room) > level(own):
                faults.append(f"{os.path.relpath(f, root)} ({own or 'top'}) uses {name} ({room or 'top'})")
    for fault in faults:
        print(fault)
    if not faults:
        print(f"{len(files)} files: every arrow runs downwards")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
