#!/usr/bin/env python3
"""Writes the guide's compiled snippets as functions of a C++ source.

Each block of docs/guide.md that follows a line "<!-- compiled: NAME -->"
becomes "void guideSnippet_NAME(QObject *parent)", its #include lines moved
to the top; guideSnippetNames lists them. A snippet that stops compiling
fails the build of the test that includes the output.
"""

import re
import sys

MARKER = re.compile(r"^<!-- compiled: ([A-Za-z0-9_]+) -->$")


def snippets(lines):
    found = []
    i = 0
    while i < len(lines):
        match = MARKER.match(lines[i])
        i += 1
        if not match:
            continue
        if i >= len(lines) or lines[i].strip() != "```cpp":
            raise SystemExit(f"guide: the snippet {match.group(1)} is not a cpp block")
        body = []
        i += 1
        while i < len(lines) and lines[i].strip() != "```":
            body.append(lines[i])
            i += 1
        found.append((match.group(1), body))
    return found


def main():
    guide, output = sys.argv[1], sys.argv[2]
    with open(guide, encoding="utf-8") as source:
        found = snippets(source.read().splitlines())
    includes, functions = [], []
    for name, body in found:
        code = []
        for line in body:
            if line.startswith("#include"):
                includes.append(line)
            else:
                code.append("    " + line if line else "")
        functions.append(f"[[maybe_unused]] static void guideSnippet_{name}"
                         f"([[maybe_unused]] QObject *parent) {{\n" + "\n".join(code) + "\n}\n")
    names = ", ".join(f'"{name}"' for name, _ in found)
    text = ("// Generated from docs/guide.md by tests/guide_snippets.py; do not edit.\n"
            + "\n".join(sorted(set(includes))) + "\n\n" + "\n".join(functions)
            + f"\nstatic const char *const guideSnippetNames[] = {{{names}}};\n")
    with open(output, "w", encoding="utf-8") as out:
        out.write(text)


if __name__ == "__main__":
    main()
