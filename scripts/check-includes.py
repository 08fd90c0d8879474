#!/usr/bin/env python3
"""Include arrows between the floors of the tree point only downwards.

Usage: scripts/check-includes.py [ROOT] [--floors FILE]

FILE (default scripts/floors.txt) names the floors, lowest first, one a line;
a line may name several folders, which then stand side by side on one floor
and may not include each other. A folder with sub-folders named in the file
(foundation/model, control_task/hardware, ...) counts as the floor of its own
files only, each named sub-folder as its own. Every production file (.h,
.cpp) belongs to the longest folder of the file that holds it, or to its
top-level folder; it may include headers of its own folder and of lower
floors. Production code is everything outside tests/, testing/, fuzz/ and
bench/ folders and outside the top-level folders bench, cmake, scripts.

A quoted include resolves as the compiler resolves it: beside the including
file first, then from ROOT; includes of no file of the tree (system and third
party headers) are not arrows. Prints each include line that goes up or
sideways, and each production file whose folder has no floor; exits 1 when
there is any.
"""
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.cc', '.c')
TEST_FOLDERS = {'tests', 'testing', 'fuzz', 'bench'}
NOT_PRODUCTION = {'bench', 'build', 'cmake', 'scripts'}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def tree_files(root):
    """Tracked files of a git tree, else every file outside build/ and .git/."""
    try:
        out = subprocess.run(['git', '-C', root, 'ls-files'], check=True, capture_output=True, text=True).stdout
        return [f for f in out.split('\n') if f]
    except (OSError, subprocess.CalledProcessError):
        found = []
        for folder, subfolders, names in os.walk(root):
            subfolders[:] = [d for d in subfolders if d not in ('build', '.git')]
            found += [os.path.relpath(os.path.join(folder, n), root) for n in names]
        return found


def is_production(path):
    parts = path.split('/')
    if len(parts) < 2 or parts[0] in NOT_PRODUCTION or parts[0].startswith('.'):
        return False
    return not any(p in TEST_FOLDERS for p in parts[:-1])


def read_floors(path):
    """Floor number of every folder the file names."""
    floor = {}
    level = 0
    with open(path) as fh:
        for line in fh:
            names = line.split('#')[0].split()
            if not names:
                continue
            for name in names:
                floor[name.strip('/')] = level
            level += 1
    return floor


def folder_of(path, folders):
    best = path.split('/')[0]
    for f in folders:
        if path.startswith(f + '/') and len(f) > len(best):
            best = f
    return best


def main(argv):
    root = '.'
    floors_path = None
    args = argv[1:]
    while args:
        a = args.pop(0)
        if a == '--floors' and args:
            floors_path = args.pop(0)
        elif a in ('-h', '--help'):
            print(__doc__)
            return 0
        else:
            root = a
    floors_path = floors_path or os.path.join(root, 'scripts', 'floors.txt')
    floor = read_floors(floors_path)
    files = set(f for f in tree_files(root) if f.endswith(SOURCE_SUFFIXES))
    bad = 0
    homeless = set()
    for f in sorted(files):
        if not is_production(f):
            continue
        a = folder_of(f, floor)
        if a not in floor:
            homeless.add(a)
            continue
        with open(os.path.join(root, f), errors='replace') as fh:
            for n, line in enumerate(fh, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(1)
                target = None
                for candidate in (os.path.normpath(os.path.join(os.path.dirname(f), name)), os.path.normpath(name)):
                    if candidate in files:
                        target = candidate
                        break
                if target is None:
                    continue
                b = folder_of(target, floor)
                if a == b or b not in floor or floor[b] < floor[a]:
                    continue  # a target without a floor is reported as its own file
                kind = 'sideways' if floor[b] == floor[a] else 'upwards'
                print('%s:%d: includes "%s" (%s -> %s, %s)' % (f, n, name, a, b, kind))
                bad += 1
    for a in sorted(homeless):
        print('%s/: production files in a folder without a floor in %s' % (a, floors_path))
        bad += 1
    if bad:
        print('include arrows: %d against the floors of %s' % (bad, floors_path))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
