#!/usr/bin/python3
"""Checks the include layering of the C++ sources and names what breaks it.

    include_layers.py [ROOT]

- core/ includes neither desktop/ nor shell/, and desktop/ never includes shell/;
- the folders of core/, of desktop/ and of shell/ form no include cycle, each room on its own:
  folder A depends on folder B when a file directly in A includes a file directly in B (the
  room itself counts as a folder of its own).

Prints each fault and exits 1, or prints nothing and exits 0.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_ENDINGS = (".cpp", ".hpp", ".h")
# The room of a file and the rooms it may not include.
FORBIDDEN = {"core": ("desktop", "shell"), "desktop": ("shell",)}
# The rooms whose folders must include one another in layers.
LAYERED_ROOMS = ("core", "desktop", "shell")


def includes(root, room):
    """(file, included path) for every quoted include of the sources below `room`."""
    out = []
    for folder, dirs, files in os.walk(os.path.join(root, room)):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            out.extend((rel, m.group(1)) for m in INCLUDE.finditer(text))
    return out


def room_faults(root):
    faults = []
    for room, forbidden in FORBIDDEN.items():
        for source, included in includes(root, room):
            if included.split("/", 1)[0] in forbidden:
                faults.append(
                    f"{source} includes {included}: {room}/ must not include it"
                )
    return faults


def folder_graph(pairs, room):
    """{folder: {included folder: (file, include)}} for the includes between folders of `room`."""
    graph = {}
    for source, included in pairs:
        if not included.startswith(room + "/"):
            continue
        a, b = os.path.dirname(source), os.path.dirname(included)
        if a != b:
            graph.setdefault(a, {}).setdefault(b, (source, included))
            graph.setdefault(b, {})
    return graph


def cycles(graph):
    """The strongly connected components of more than one folder, each with one closed path."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = set()
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.add(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append((component, closed_path(graph, component)))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def closed_path(graph, component):
    """A shortest path from the component's first folder back to itself, inside the component."""
    start = min(component)
    paths = {start: [start]}
    queue = [start]
    for v in queue:
        for w in sorted(graph[v]):
            if w not in component:
                continue
            if w == start:
                return paths[v] + [start]
            if w not in paths:
                paths[w] = paths[v] + [w]
                queue.append(w)
    raise AssertionError("a component always closes")


def cycle_faults(root, room):
    graph = folder_graph(includes(root, room), room)
    faults = []
    for component, path in cycles(graph):
        lines = [f"include cycle between folders: {' -> '.join(path)}"]
        if len(component) > 2:
            lines.append(f"  the cycle joins {', '.join(sorted(component))}")
        # Every edge inside the cycle is one that may be cut.
        for a in sorted(component):
            for b, (source, included) in sorted(graph[a].items()):
                if b in component:
                    lines.append(f"  {a} -> {b}: {source} includes {included}")
        faults.append("\n".join(lines))
    return faults


def all_faults(root):
    return room_faults(root) + [
        fault for room in LAYERED_ROOMS for fault in cycle_faults(root, room)
    ]


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    faults = all_faults(root)
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
