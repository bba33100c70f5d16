#!/usr/bin/env python3
"""The include rules of core/service: every include points down the stack of
folders, never up or across, and inside a folder the files form no cycle (a
file and its header count as one unit). Prints each break and exits 1."""
import re
import sys
from pathlib import Path

# Each folder's height; a file may include only its own folder and lower
# ones. Folders of one height do not include each other.
HEIGHTS = {
    "DevUviviService": 100, "DevUviviCtl": 100,
    "shell": 90, "ctl": 90,
    "run": 80,
    "truck": 70,
    "events": 60,
    "record": 50,
    "broker": 40, "faults": 40,
    "dynamics": 35, "truth": 35,
    "state": 30,
    "datafiles": 25,
    "loop": 20,
    "logging": 15,
    "json": 10, "text": 10,
    "common": 0,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"core/service/([^/"]+)/([^"]+)"', re.MULTILINE)


def main(root: Path) -> int:
    service = root / "core" / "service"
    breaks = []
    units = {}  # (folder, unit) -> set of units of the same folder it includes
    for path in sorted(service.rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        folder = path.parent.relative_to(service).parts[0]
        if folder not in HEIGHTS:
            breaks.append(f"{path.relative_to(root)}: folder {folder} has no place in the stack")
            continue
        unit = (folder, path.stem)
        units.setdefault(unit, set())
        for target_folder, target_file in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target_folder == folder:
                target = (folder, Path(target_file).stem)
                if target != unit:
                    units[unit].add(target)
                continue
            if target_folder not in HEIGHTS:
                breaks.append(f"{path.relative_to(root)}: includes unknown folder {target_folder}")
            elif HEIGHTS[target_folder] >= HEIGHTS[folder]:
                breaks.append(f"{path.relative_to(root)}: {folder} includes {target_folder}/{target_file}, "
                              f"which is not below it")
    # Cycles inside a folder, by a depth-first walk.
    state = {}

    def walk(unit, trail):
        state[unit] = "open"
        for target in sorted(units.get(unit, ())):
            if state.get(target) == "open":
                cycle = trail[trail.index(target):] + [target]
                breaks.append(f"core/service/{unit[0]}: include cycle " + " -> ".join(u[1] for u in cycle))
            elif target not in state:
                walk(target, trail + [target])
        state[unit] = "done"

    for unit in sorted(units):
        if unit not in state:
            walk(unit, [unit])
    for line in breaks:
        print(line)
    return 1 if breaks else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2])))
