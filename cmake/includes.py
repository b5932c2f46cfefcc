#!/usr/bin/env python3
"""Checks (or with --fix, puts right) the order of the #include lines of every
tracked C++ file as .clang-format states it, and touches no other line.

clang-format starts slowly, so it runs once, over one text made of every
file's include blocks, each block set apart by a comment line; a source's own
header, which the formatter tells only in the first block of a file of that
name, is taken out here and must open the file's includes, followed by a
blank line. Exits 77 (a skip for CTest) when clang-format-16 is missing.

    cmake/includes.py [--fix] [FILE...]    (the files default to all tracked ones)
"""
import os
import re
import shutil
import subprocess
import sys

FORMAT = "clang-format-16"
INCLUDE = re.compile(r"#include\s")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def blocks(lines):
    """(first, last) line indexes of each run of #include lines, the blank
    lines between them included: the groups' blank lines are the formatter's."""
    runs, start, last = [], None, None
    for i, line in enumerate(lines):
        if INCLUDE.match(line):
            start = i if start is None else start
            last = i
        elif line.strip() and start is not None:
            runs.append((start, last))
            start = None
    if start is not None:
        runs.append((start, last))
    return runs


def own_header(path, line):
    """Whether `line` names the header of the source at `path` (foo.cpp and
    .../foo.hpp, whatever its folder), as the formatter's IncludeIsMainRegex
    '$' has it; the first such include of a file's first block is its own."""
    if not path.endswith((".cpp", ".c")):
        return False
    m = re.match(r'#include\s+"([^"]+)"', line)
    stem = lambda p: os.path.splitext(os.path.basename(p))[0]
    return bool(m) and stem(m.group(1)) == stem(path)


def main(argv):
    fix = bool(argv) and argv[0] == "--fix"
    files = argv[1:] if fix else argv
    if not shutil.which(FORMAT):
        print(f"{FORMAT} is not installed (Debian package clang-format-16)", file=sys.stderr)
        return 77
    os.chdir(ROOT)
    if not files:
        files = subprocess.run(["git", "ls-files", "--", "*.cpp", "*.hpp", "*.h", "*.c"], check=True,
                               capture_output=True, text=True).stdout.split()

    texts, pieces = {}, []  # pieces: (file, first, last, own header or None, block lines)
    for path in files:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        texts[path] = lines
        for n, (first, last) in enumerate(blocks(lines)):
            block = lines[first:last + 1]
            own = None
            named = [j for j, line in enumerate(block) if own_header(path, line)] if n == 0 else []
            if named:
                own = block.pop(named[0])
                while block and not block[0].strip():
                    block = block[1:]
            pieces.append((path, first, last, own, block))

    # Each block after a comment line that no include sorts across.
    joined = []
    for i, (_, _, _, _, block) in enumerate(pieces):
        joined.append(f"// block {i}")
        joined.extend(block)
    formatted = subprocess.run([FORMAT, "--style=file", "--assume-filename=includes.hpp"], input="\n".join(joined) + "\n",
                               check=True, capture_output=True, text=True).stdout.split("\n")
    wanted, current = {}, None
    for line in formatted:
        m = re.fullmatch(r"// block (\d+)", line)
        if m:
            current = int(m.group(1))
            wanted[current] = []
        elif current is not None:
            wanted[current].append(line)
    while wanted and wanted[len(pieces) - 1] and not wanted[len(pieces) - 1][-1]:
        wanted[len(pieces) - 1].pop()

    bad = []
    for i in reversed(range(len(pieces))):  # from the end, so that earlier indexes hold
        path, first, last, own, block = pieces[i]
        right = ([own, ""] if own else []) + wanted[i]
        if own is not None and not block:
            right = [own]
        if texts[path][first:last + 1] != right:
            bad.append((path, first + 1))
            texts[path][first:last + 1] = right
    if fix:
        for path in sorted({p for p, _ in bad}):
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(texts[path]))
        return 0
    for path, line in sorted(bad):
        print(f"{path}:{line}: #include lines out of order", file=sys.stderr)
    if bad:
        print("cmake/includes.py --fix puts them in order.", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
