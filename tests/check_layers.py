#!/usr/bin/env python3
"""Checks that every layer includes only itself and the layers below it.

Usage: check_layers.py <source root>. Prints each include that reaches upward
or sideways and exits 1 if there is any.
"""
import pathlib
import re
import sys

SCHEMAS = "connections/jni/"
SHARED = ["connections/device_id.h", "connections/local_connection_types.h", SCHEMAS]

# Most specific folder first: a file belongs to the first layer whose folder holds it.
LAYERS = [
    ("connections/mdns/", ["runtime/", "connections/mdns/"]),
    ("connections/peer/", ["runtime/", "messaging/", "connections/peer/"] + SHARED),
    ("connections/jni/", [SCHEMAS]),
    ("connections/", ["runtime/", "messaging/", "connections/"]),
    ("messaging/", ["runtime/", "messaging/", SCHEMAS]),
    ("runtime/", ["runtime/"]),
    ("bridge/", ["runtime/", "messaging/", "connections/", "bridge/"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    bad = []
    checked = 0
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cc") or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        layer = next((l for l in LAYERS if rel.startswith(l[0])), None)
        if layer is None:
            continue
        checked += 1
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if m and not any(m.group(1).startswith(p) for p in layer[1]):
                bad.append(f"{rel}:{number}: {layer[0]} includes {m.group(1)}")
    for line in bad:
        print(line)
    print(f"{checked} files checked, {len(bad)} includes against the layering")
    return 1 if bad or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
