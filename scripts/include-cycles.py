#!/usr/bin/env python3
"""Lists the include cycles among the source units of the given folders.

A unit is a header with its source files (shell/AppDelegate.h, shell/AppDelegate.cpp); unit A reaches unit B
when one of A's files includes one of B's ("..." includes, paths from the repository's root). Every group of
units that reach one another is printed, largest first, and the exit status is 1 when there is one.

    scripts/include-cycles.py            # shell/
    scripts/include-cycles.py shell mainwindow
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".h", ".hpp", ".cpp", ".cc")


def unit_of(path):
    return os.path.splitext(path)[0]


def read_graph(folders):
    units = {}
    for folder in folders:
        for base, _, names in os.walk(os.path.join(ROOT, folder)):
            for name in names:
                if not name.endswith(SOURCES):
                    continue
                path = os.path.relpath(os.path.join(base, name), ROOT)
                with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
                    included = INCLUDE.findall(f.read())
                unit = units.setdefault(unit_of(path), set())
                unit.update(unit_of(i) for i in included)
    # Keep the edges that stay among the units read, and no unit's edge to itself.
    return {u: sorted(t for t in targets if t in units and t != u) for u, targets in units.items()}


def strongly_connected(graph):
    """Tarjan's algorithm, iterative."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, 0)]
        while work:
            node, edge = work.pop()
            if edge == 0:
                index[node] = low[node] = counter
                counter += 1
                stack.append(node)
                on_stack.add(node)
            targets = graph[node]
            if edge < len(targets):
                work.append((node, edge + 1))
                target = targets[edge]
                if target not in index:
                    work.append((target, 0))
                elif target in on_stack:
                    low[node] = min(low[node], index[target])
                continue
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
    return sorted(groups, key=len, reverse=True)


def main():
    folders = sys.argv[1:] or ["shell"]
    graph = read_graph(folders)
    groups = strongly_connected(graph)
    print(f"{len(graph)} units in {', '.join(folders)}; {len(groups)} include cycle(s)")
    for group in groups:
        print(f"  {len(group)} units: " + " ".join(group))
    return 1 if groups else 0


if __name__ == "__main__":
    sys.exit(main())
