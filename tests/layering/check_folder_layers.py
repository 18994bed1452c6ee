#!/usr/bin/env python3
"""Fails when a source folder reaches a folder above its own.

The folders of src/ form layers: platform, json (which may use platform),
lifecycle, rpc, then bridge and update (which may not use each other), then
http (the HTTP server), then main. A file in src/<folder> (its tests
included) may include headers of its own folder and of the folders below it
only, and headers of tests/support only from a test (a name with "_test" in
it). Each folder's library may link only the libraries of the folders below
it.

Usage: check_folder_layers.py ROOT   (ROOT holds src/)
"""
import pathlib
import re
import sys

LEVEL = {"platform": 0, "json": 1, "lifecycle": 2, "rpc": 3, "bridge": 4, "update": 4, "http": 5, "main": 6}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
FOLDER_LIBRARY = re.compile(r"brimvale_folder_library\(\s*brimvale_(\w+)([^)]*)\)", re.S)


def may_use(user: str, used: str) -> bool:
    return used == user or LEVEL[used] < LEVEL[user]


def check_includes(src: pathlib.Path) -> list[str]:
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cc", ".cpp") or not path.is_file():
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in LEVEL:
            continue
        # Test sources and the test headers beside them.
        is_test = "_test" in path.stem
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or "/" not in match.group(1):
                continue
            used = match.group(1).split("/", 1)[0]
            where = f"{path.relative_to(src.parent)}:{number}"
            if used == "support" and not is_test:
                problems.append(f"{where}: only tests include {match.group(1)}")
            elif used in LEVEL and not may_use(folder, used):
                problems.append(f"{where}: {folder} includes {match.group(1)} from a folder above or beside it")
    return problems


def check_links(src: pathlib.Path) -> list[str]:
    problems = []
    for cmake in sorted(src.glob("*/CMakeLists.txt")):
        for match in FOLDER_LIBRARY.finditer(cmake.read_text(encoding="utf-8")):
            folder = match.group(1)
            if folder not in LEVEL:
                problems.append(f"{cmake.relative_to(src.parent)}: unknown folder library brimvale_{folder}")
                continue
            for dep in re.findall(r"brimvale_(\w+)", match.group(2)):
                if dep == folder or (dep in LEVEL and not may_use(folder, dep)):
                    problems.append(f"{cmake.relative_to(src.parent)}: brimvale_{folder} links brimvale_{dep}")
    return problems


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    src = pathlib.Path(sys.argv[1]) / "src"
    if not src.is_dir():
        print(f"no folder {src}", file=sys.stderr)
        return 2
    problems = check_includes(src) + check_links(src)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} reach(es) against the folder layers")
        return 1
    print("folder layers hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
