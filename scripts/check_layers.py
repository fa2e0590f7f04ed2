#!/usr/bin/env python3
"""Refuses an include that reaches from a lower layer into a higher one.

Layers: src/common and src/platform include only each other; native/ includes only its own
files. Both may include system and third-party headers. Usage: check_layers.py [ROOT]
(the checkout, by default the parent of this script's folder). Exit status 1 names every
offending include as FILE:LINE on standard output.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def src_groups(root):
    return {p.name for p in (root / "src").iterdir() if p.is_dir()}


def offences(root):
    groups = src_groups(root)
    found = []
    layers = [
        (root / "src" / "common", {"common", "platform"}),
        (root / "src" / "platform", {"common", "platform"}),
    ]
    for folder, allowed in layers:
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".h", ".c"):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                first = m.group(2).split("/", 1)[0]
                quoted = m.group(1) == '"'
                # A quoted include names a file of the tree; an angled one names a file of the
                # tree only when it starts with one of src's folders.
                if (quoted and first not in allowed) or (not quoted and first in groups - allowed):
                    found.append(f"{path.relative_to(root)}:{number}: {m.group(2)}")
    native = root / "native"
    if native.is_dir():
        for path in sorted(native.rglob("*")):
            if path.suffix not in (".h", ".c", ".hpp", ".cpp"):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(2)
                first = name.split("/", 1)[0]
                if m.group(1) == '"':
                    target = (path.parent / name).resolve()
                    inside = native.resolve() in target.parents and target.exists()
                    if not inside and not (native / name).exists():
                        found.append(f"{path.relative_to(root)}:{number}: {name}")
                elif first in groups:
                    found.append(f"{path.relative_to(root)}:{number}: {name}")
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    found = offences(root.resolve())
    for line in found:
        print(f"layer violation: {line}")
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
