#!/usr/bin/env python3
"""Checks the quoted includes of the shipped headers.

    check_include_graph.py <source root> <header>...

Each header is a path relative to the source root. Every `#include "..."` in it must name a file
under the source root, and no chain of such includes may lead from a header back to itself.
Exits 0 when both hold, 1 otherwise, naming each unresolved include and at least one cycle
through every header that lies on one.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def includes(root, header):
    with open(os.path.join(root, header), encoding="utf-8") as f:
        return [m.group(1) for m in map(INCLUDE.match, f) if m]


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root, headers = sys.argv[1], sys.argv[2:]

    problems = []
    graph = {}
    pending = list(headers)
    while pending:
        header = pending.pop()
        if header in graph:
            continue
        graph[header] = []
        for target in includes(root, header):
            if not os.path.isfile(os.path.join(root, target)):
                problems.append(f"{header}: includes \"{target}\", which is not under {root}")
                continue
            graph[header].append(target)
            pending.append(target)

    # Depth-first search; an edge back to a header on the current path closes a cycle.
    cycles = set()
    state = {}  # header -> "open" while on the path, "done" after

    def visit(header, path):
        state[header] = "open"
        path.append(header)
        for target in graph[header]:
            if state.get(target) == "open":
                cycle = path[path.index(target):]
                start = cycle.index(min(cycle))  # one spelling per cycle
                cycles.add(tuple(cycle[start:] + cycle[:start]))
            elif target not in state:
                visit(target, path)
        path.pop()
        state[header] = "done"

    for header in sorted(graph):
        if header not in state:
            visit(header, [])
    for cycle in sorted(cycles):
        problems.append("include cycle: " + " -> ".join(cycle + (cycle[0],)))

    for problem in problems:
        print(problem)
    if not problems:
        print(f"{len(graph)} headers, {sum(map(len, graph.values()))} includes, no cycle")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
