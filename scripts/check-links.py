#!/usr/bin/env python3
"""Link arrows between the floors of the tree point only downwards.

Usage: scripts/check-links.py [--build DIR] [--floors FILE] [-DNAME=VALUE ...]

The include check (scripts/check-includes.py) holds the include lines against
the floors of FILE (default scripts/floors.txt); this one holds the link
libraries of each target of the build against the same floors. A target
stands on the floor of the folder of its sources (the highest, should they
lie in several); it may link targets of its own folder and of lower floors.
What it hands on to its users (INTERFACE) counts as linked. Libraries that
are not targets of the tree (system and third party ones) are not arrows.
Targets with a source outside the production code (tests, test support,
fuzz targets, benchmarks) may link across, as tests may include across.

The links are read from CMake: the direct link libraries of every target from
its dependency graph (cmake --graphviz), each target's sources and the places
of its link calls from its file API. Without --build a scratch tree is
configured (not built) in a temporary folder, otherwise the tree DIR is
configured again (its cache changed by the -D options given). Prints each link
that goes up or sideways, and each production target whose folder has no
floor; exits 1 when there is any, 2 when CMake could not configure the tree.
"""
import glob
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no cache of the include check beside it
_spec = importlib.util.spec_from_file_location('check_includes', os.path.join(HERE, 'check-includes.py'))
includes = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(includes)

LINKED_TYPES = {'EXECUTABLE', 'STATIC_LIBRARY', 'SHARED_LIBRARY', 'MODULE_LIBRARY', 'OBJECT_LIBRARY', 'INTERFACE_LIBRARY'}
GRAPHVIZ_OPTIONS = 'set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)\nset(GRAPHVIZ_GENERATE_DEPENDERS FALSE)\n'
NODE = re.compile(r'^\s*"([^"]+)"\s*\[\s*label\s*=\s*"([^"\\]*)')
EDGE = re.compile(r'^\s*"([^"]+)"\s*->\s*"([^"]+)"')


def configure(root, build, options):
    """Configures `build` (existing or new) with the file API query and the
    dependency graph; returns the graph's file."""
    query = os.path.join(build, '.cmake', 'api', 'v1', 'query')
    os.makedirs(query, exist_ok=True)
    open(os.path.join(query, 'codemodel-v2'), 'a').close()
    with open(os.path.join(build, 'CMakeGraphVizOptions.cmake'), 'w') as fh:
        fh.write(GRAPHVIZ_OPTIONS)
    graph = os.path.join(build, 'zorv-links.dot')
    if os.path.exists(os.path.join(build, 'CMakeCache.txt')):
        cmd = ['cmake', '--graphviz=' + graph] + options + [build]
    else:
        # The fuzz targets are tests: their probe of clang's runtime is not needed.
        cmd = ['cmake', '-S', root, '-B', build, '--graphviz=' + graph, '-DZORV_FUZZ_TARGETS=OFF'] + options
    run = subprocess.run(cmd, capture_output=True, text=True)
    if run.returncode != 0:
        sys.stdout.write(run.stdout[-4000:] + run.stderr[-4000:])
        print('link arrows: cmake could not configure %s' % build)
        sys.exit(2)
    return graph


def read_graph(path):
    """Direct link libraries of each target, by name."""
    names = {}
    links = {}
    with open(path) as fh:
        for line in fh:
            m = NODE.match(line)
            if m:
                names[m.group(1)] = m.group(2).split('\\n')[0]
                continue
            m = EDGE.match(line)
            if m and m.group(1) in names and m.group(2) in names:
                links.setdefault(names[m.group(1)], []).append(names[m.group(2)])
    return links


def read_targets(build):
    """Name -> (type, sources relative to the source tree, CMake folder,
    place of the definition, place of each dependency's link call)."""
    reply = os.path.join(build, '.cmake', 'api', 'v1', 'reply')
    index = max(glob.glob(os.path.join(reply, 'index-*.json')))
    with open(index) as fh:
        codemodel = json.load(fh)['reply']['codemodel-v2']['jsonFile']
    with open(os.path.join(reply, codemodel)) as fh:
        config = json.load(fh)['configurations'][0]
    names = {t['id']: t['name'] for t in config['targets']}
    targets = {}
    for t in config['targets']:
        with open(os.path.join(reply, t['jsonFile'])) as fh:
            d = json.load(fh)
        graph = d.get('backtraceGraph', {})
        sources = [s['path'] for s in d.get('sources', []) if not s.get('isGenerated')]
        places = {names[dep['id']]: place(graph, dep.get('backtrace')) for dep in d.get('dependencies', [])}
        targets[t['name']] = (d['type'], sources, d['paths']['source'], place(graph, d.get('backtrace')), places)
    return targets


def place(graph, node):
    """The first frame of a backtrace in a folder's own CMake file, as
    file:line (the helpers of cmake/ are where every call ends up)."""
    first = None
    while node is not None:
        n = graph['nodes'][node]
        if 'line' in n:
            where = '%s:%d' % (graph['files'][n['file']], n['line'])
            first = first or where
            if not graph['files'][n['file']].startswith(('cmake/', '/')):
                return where
        node = n.get('parent')
    return first


def folder(target, floor):
    """(production, folder) of a target: the folder of its sources, the
    highest when they lie in several, or of its CMake file when it has none."""
    kind, sources, cmake_dir, _, _ = target
    inside = [s for s in sources if not os.path.isabs(s) and not s.startswith('..')]
    if not inside:
        inside = [os.path.join(cmake_dir, 'CMakeLists.txt')]
    production = all(includes.is_production(s) for s in inside)
    folders = set(includes.folder_of(s, floor) for s in inside)
    return production, max(folders, key=lambda f: (floor.get(f, -1), f))


def report(floor, floors_path, links, targets):
    bad = 0
    homeless = set()
    for name in sorted(targets):
        t = targets[name]
        if t[0] not in LINKED_TYPES:
            continue
        production, a = folder(t, floor)
        if not production:
            continue
        if a not in floor:
            homeless.add(a)
            continue
        for dep in links.get(name, []):
            if dep not in targets or dep == name:
                continue  # a library from outside the tree
            b = folder(targets[dep], floor)[1]
            if a == b or b not in floor or floor[b] < floor[a]:
                continue
            kind = 'sideways' if floor[b] == floor[a] else 'upwards'
            where = t[4].get(dep) or t[3] or '%s/CMakeLists.txt' % t[2]
            print('%s: %s links %s (%s -> %s, %s)' % (where, name, dep, a, b, kind))
            bad += 1
    for a in sorted(homeless):
        print('%s/: production targets in a folder without a floor in %s' % (a, floors_path))
        bad += 1
    if bad:
        print('link arrows: %d against the floors of %s' % (bad, floors_path))
    return 1 if bad else 0


def main(argv):
    root = os.path.dirname(HERE)
    build = None
    floors_path = None
    options = []
    args = argv[1:]
    while args:
        a = args.pop(0)
        if a == '--build' and args:
            build = args.pop(0)
        elif a == '--floors' and args:
            floors_path = args.pop(0)
        elif a.startswith('-D'):
            options.append(a)
        else:
            print(__doc__)
            return 0 if a in ('-h', '--help') else 2
    floors_path = floors_path or os.path.relpath(os.path.join(root, 'scripts', 'floors.txt'))
    floor = includes.read_floors(floors_path)
    scratch = None
    if build is None:
        scratch = build = tempfile.mkdtemp(prefix='zorv-links.')
    try:
        graph = configure(root, build, options)
        return report(floor, floors_path, read_graph(graph), read_targets(build))
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main(sys.argv))
