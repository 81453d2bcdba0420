#!/usr/bin/env python3
"""check_rooms.py FOLDER: the rooms of the reporter (crashreport/) or of its support
library (crashsupport/) use only rooms below them.

Every source, header, test, fuzz target and benchmark in a room may include
headers of its own room and of the rooms below it, and its CMakeLists.txt may
link only libraries of those rooms. The folder's own files (the installation
and the tests of the reporter as a whole) may use every room. Headers shared by
the tests of several rooms (crashreport/tests/*.h) belong to no room. A folder
above the checked one (the reporter, above its support library) is above every
room: no room includes its headers or links its libraries. A portable room
includes no windows.h, not even through a header of another room.
Prints each arrow that runs upwards; exits 1 when there is one.
"""
import os
import re
import sys

# From the bottom up.
ROOMS = ["maps", "system", "trace", "settings", "mail", "report", "hooks", "actions", "handling", "box"]
LIBRARIES = {
    "qelmaps": "maps", "qelsystem": "system", "qeltrace": "trace", "qelsettings": "settings", "qelmail": "mail",
    "qelreport": "report", "qelreporttracer": "report", "qellinkdisasm": "report", "qelreporthtml": "report",
    "qelhooks": "hooks", "qelactions": "actions", "qelhandling": "handling", "qelbox": "box", "qelexcept": None,
}
# The support library, from the bottom up: the core library passes the decoder on.
SUPPORT_ROOMS = ["disasm", "core", "analyser", "os", "patch"]
SUPPORT_LIBRARIES = {
    "qeldisasm": "disasm", "crashsupport": "core", "qelanalyser": "analyser", "qeltools": "os", "qelpatch": "patch",
}
# Per folder: its rooms, their libraries, the portable rooms and the folders above it.
FOLDERS = {
    "crashreport": (ROOMS, LIBRARIES, [], []),
    "crashsupport": (SUPPORT_ROOMS, SUPPORT_LIBRARIES, ["disasm", "analyser"], ["crashreport"]),
}
ABOVE = "above"
SOURCE = re.compile(r"\.(cpp|h|s)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def level(rooms, room):
    if room == ABOVE:
        return len(rooms) + 1
    return len(rooms) if room is None else rooms.index(room)


def room_of(rooms, root, path):
    first = os.path.relpath(path, root).split(os.sep)[0]
    return first if first in rooms else None


def sources(root):
    files = []
    for folder, _, names in os.walk(root):
        files += [os.path.join(folder, n) for n in names if SOURCE.search(n) or n == "CMakeLists.txt"]
    return files


def windows_headers(files):
    """Header names that bring windows.h in, directly or through each other."""
    includes = {}
    for f in files:
        if f.endswith(".h"):
            text = open(f, encoding="utf-8", errors="replace").read()
            includes[os.path.basename(f).lower()] = {os.path.basename(n).lower() for n in ANY_INCLUDE.findall(text)}
    found = {"windows.h"}
    while True:
        more = {h for h, used in includes.items() if h not in found and used & found}
        if not more:
            return found
        found |= more


def main():
    root = os.path.abspath(sys.argv[1])
    if os.path.basename(root) not in FOLDERS:
        print(f"{root}: no rooms known for this folder")
        return 2
    rooms, libraries, portable, above = FOLDERS[os.path.basename(root)]
    files = sources(root)
    above_files = [f for name in above for f in sources(os.path.join(os.path.dirname(root), name))]
    libraries = dict(libraries)
    for name in above:
        libraries.update({library: ABOVE for library in FOLDERS[name][1]})
    pulls_windows = windows_headers(files + above_files)
    # A header's room, by its file name (the names are unique in the reporter and its support library).
    header_room = {os.path.basename(f): ABOVE for f in above_files if f.endswith(".h")}
    for f in files:
        if f.endswith(".h"):
            shared = os.path.dirname(f) == os.path.join(root, "tests")
            header_room[os.path.basename(f)] = "shared" if shared else room_of(rooms, root, f)
    faults = []
    for f in sorted(files):
        own = room_of(rooms, root, f)
        text = open(f, encoding="utf-8", errors="replace").read()
        if f.endswith("CMakeLists.txt"):
            used = [(name, libraries[name]) for name in re.findall(r"\b(" + "|".join(libraries) + r")\b", text)]
        else:
            used = []
            for name in INCLUDE.findall(text):
                target = os.path.normpath(os.path.join(os.path.dirname(f), name))
                if "/" in name and target.startswith(root + os.sep):
                    used.append((name, room_of(rooms, root, target)))
                elif os.path.basename(name) in header_room and header_room[os.path.basename(name)] != "shared":
                    used.append((name, header_room[os.path.basename(name)]))
            if own in portable:
                used += [(name, "windows.h") for name in ANY_INCLUDE.findall(text)
                         if os.path.basename(name).lower() in pulls_windows]
        for name, room in used:
            if room == "windows.h":
                through = "" if os.path.basename(name).lower() == "windows.h" else ", which brings windows.h"
                faults.append(f"{os.path.relpath(f, root)} (portable {own}) includes {name}{through}")
            elif level(rooms, room) > level(rooms, own):
                faults.append(f"{os.path.relpath(f, root)} ({own or 'top'}) uses {name} ({room or 'top'})")
    for fault in faults:
        print(fault)
    if not faults:
        print(f"{len(files)} files: every arrow runs downwards")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
