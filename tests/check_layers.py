#!/usr/bin/env python3
"""Checks the library's layering, as docs/architecture.md draws it.

Layers, lowest first: the export macro and the status codes every layer
shares (plovit/plovit_global.h, plovit/engine/zip_status.h), engine
(plovit/engine), classes (plovit/*), facade
(plovit/facade and the public compress_facade, compress_async and
compress_job pairs), tool (examples). Every
include that names a project file must point to the same layer or a lower
one, the include graph must have no circle, and only the facade's file-system
access may branch on the platform macro. With --engine-archive, the engine's
objects must also call one another without a circle.
"""

import argparse
import os
import re
import subprocess
import sys

LAYERS = ["base", "engine", "classes", "facade", "tool"]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SOURCE_SUFFIXES = (".h", ".cpp", ".h.in")
# The generated header lives in the build tree; its template is the file.
GENERATED = {"plovit/version.h": "plovit/version.h.in"}
PLATFORM_MACRO = "PLOVIT_UNIX_FILES"
# The facade's installed pairs, which sit in plovit/ beside the classes.
FACADE_PAIRS = ("compress_facade.", "compress_async.", "compress_job.")
PLATFORM_FILES = {"plovit/facade/fs.h", "plovit/facade/fs_unix.cpp",
                  "plovit/facade/fs_portable.cpp"}


def layer_of(path):
    if path in ("plovit/plovit_global.h", "plovit/engine/zip_status.h"):
        return "base"
    if path.startswith("plovit/engine/"):
        return "engine"
    if path.startswith("plovit/facade/") or os.path.basename(path).startswith(FACADE_PAIRS):
        return "facade"
    if path.startswith("plovit/"):
        return "classes"
    if path.startswith("examples/"):
        return "tool"
    return None


def project_files(root):
    found = []
    for top in ("plovit", "examples"):
        for directory, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if name.endswith(SOURCE_SUFFIXES):
                    found.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(found)


def resolve(root, including, quote, name):
    """The project file an include names, None for a system or Qt header."""
    candidates = []
    if quote == '"':
        candidates.append(os.path.normpath(os.path.join(os.path.dirname(including), name)))
    candidates.append(os.path.normpath(name))
    candidates.append(os.path.normpath(os.path.join("plovit", name)))
    for candidate in candidates:
        candidate = GENERATED.get(candidate, candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    if quote == '"' or name.startswith("plovit/"):
        raise LookupError(f"{including}: cannot find the included {name}")
    return None


def include_graph(root, files):
    graph = {}
    problems = []
    for path in files:
        targets = []
        with open(os.path.join(root, path), encoding="utf-8") as source:
            for line in source:
                match = INCLUDE.match(line)
                if not match:
                    continue
                try:
                    target = resolve(root, path, match.group(1), match.group(2))
                except LookupError as error:
                    problems.append(str(error))
                    continue
                if target is not None:
                    targets.append(target)
        graph[path] = targets
    return graph, problems


def upward_arrows(graph):
    problems = []
    for path, targets in graph.items():
        for target in targets:
            if LAYERS.index(layer_of(target)) > LAYERS.index(layer_of(path)):
                problems.append(f"{path} ({layer_of(path)}) includes {target} ({layer_of(target)})")
    return problems


def find_circle(graph):
    """One circle of the graph as a list of nodes, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for target in graph.get(node, []):
            if state.get(target) == "open":
                return stack[stack.index(target):] + [target]
            if target not in state:
                circle = visit(target)
                if circle:
                    return circle
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            circle = visit(node)
            if circle:
                return circle
    return None


def platform_branches(root, files):
    problems = []
    for path in files:
        if path in PLATFORM_FILES:
            continue
        with open(os.path.join(root, path), encoding="utf-8") as source:
            if PLATFORM_MACRO in source.read():
                problems.append(f"{path} branches on {PLATFORM_MACRO}, which only the "
                                "facade's file-system access may do")
    return problems


def object_symbols(archive, nm):
    """For each object of a static archive: the symbols it defines and those it needs."""
    output = subprocess.run([nm, "-A", archive], check=True, capture_output=True,
                            text=True).stdout
    defined, needed = {}, {}
    for line in output.splitlines():
        # archive.a:member.o:[value] type name
        match = re.match(r"^.*?\.a:([^:]+):\s*(?:[0-9a-fA-F]+\s+)?(\S)\s+(\S+)$", line)
        if not match:
            continue
        member, kind, symbol = match.groups()
        if kind == "U":
            needed.setdefault(member, set()).add(symbol)
        elif kind.isupper() and kind != "N":
            # Only global symbols link one object to another.
            defined.setdefault(member, set()).add(symbol)
    return defined, needed


def object_graph(archive, nm):
    defined, needed = object_symbols(archive, nm)
    owner = {}
    for member, symbols in defined.items():
        for symbol in symbols:
            owner.setdefault(symbol, member)
    graph = {}
    for member in set(defined) | set(needed):
        graph[member] = sorted({owner[s] for s in needed.get(member, ())
                                if s in owner and owner[s] != member})
    return graph


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--engine-archive", help="the engine's static archive, to check its objects")
    parser.add_argument("--nm", default="nm")
    args = parser.parse_args()
    root = os.path.abspath(args.root)

    files = project_files(root)
    graph, problems = include_graph(root, files)
    problems += upward_arrows(graph)
    circle = find_circle(graph)
    if circle:
        problems.append("include circle: " + " -> ".join(circle))
    problems += platform_branches(root, files)
    if args.engine_archive:
        circle = find_circle(object_graph(args.engine_archive, args.nm))
        if circle:
            problems.append("engine objects call in a circle: " + " -> ".join(circle))

    for problem in problems:
        print(problem)
    arrows = sum(len(targets) for targets in graph.values())
    print(f"{len(files)} files, {arrows} include arrows, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
