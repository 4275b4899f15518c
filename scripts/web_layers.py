#!/usr/bin/python3
"""Checks that the page's store stands below its screens and names what breaks it.

    web_layers.py [ROOT]

- no module under web/src/stores imports a screen (web/src/screens/), a component
  (web/src/components/) or the sections table (web/src/sections.tsx), directly or through the
  modules it imports;
- no import circle passes through the store: a module outside web/src/stores that the store
  imports never imports the store back.

Type-only imports count: they tie the files together as much as any other. Prints each fault
and exits 1, or prints nothing and exits 0.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
from include_layers import cycles  # noqa: E402

SRC = "web/src"
STORES = SRC + "/stores/"
# What the store may not import, by the start of its path, and how a fault names it.
ABOVE_THE_STORE = (
    (SRC + "/screens/", "a screen"),
    (SRC + "/components/", "a component"),
    (SRC + "/sections.tsx", "the sections table"),
)
ENDINGS = (".ts", ".tsx")
# `import … from "x"` and `export … from "x"` (over several lines), `import "x"`, `import("x")`.
IMPORTS = (
    re.compile(
        r'^\s*(?:import|export)\b[^;]*?\bfrom\s*["\']([^"\']+)["\']', re.M | re.S
    ),
    re.compile(r'^\s*import\s*["\']([^"\']+)["\']', re.M),
    re.compile(r'\bimport\s*\(\s*["\']([^"\']+)["\']\s*\)'),
)


def modules(root):
    """{module path: source text} for the script modules below web/src."""
    out = {}
    for folder, dirs, files in os.walk(os.path.join(root, SRC)):
        dirs[:] = sorted(d for d in dirs if d != "node_modules")
        for name in sorted(files):
            if name.endswith(ENDINGS) and not name.endswith(".d.ts"):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    rel = os.path.relpath(path, root).replace(os.sep, "/")
                    out[rel] = f.read()
    return out


def resolve(source, specifier, known):
    """The module a relative specifier names, as the bundler finds it; None for a package."""
    if not specifier.startswith("."):
        return None
    base = os.path.normpath(
        os.path.join(os.path.dirname(source), specifier.split("?", 1)[0])
    ).replace(os.sep, "/")
    for candidate in (
        base,
        base + ".ts",
        base + ".tsx",
        base + "/index.ts",
        base + "/index.tsx",
    ):
        if candidate in known:
            return candidate
    return None


def import_graph(root):
    """{module: {imported module: the specifier that imports it}}."""
    texts = modules(root)
    graph = {path: {} for path in texts}
    for path, text in texts.items():
        for pattern in IMPORTS:
            for m in pattern.finditer(text):
                target = resolve(path, m.group(1), texts)
                if target and target != path:
                    graph[path].setdefault(target, m.group(1))
    return graph


def above_the_store(path):
    return next(
        (what for start, what in ABOVE_THE_STORE if path.startswith(start)), None
    )


def in_store(path):
    return path.startswith(STORES)


def chain_lines(graph, chain):
    return [f'  {a} imports "{graph[a][b]}"' for a, b in zip(chain, chain[1:])]


def shortest(graph, starts, accept, through):
    """A shortest chain from one of `starts` to a module `accept` takes, stepping only through
    modules `through` takes; None when there is none."""
    paths = {s: [s] for s in starts}
    queue = list(starts)
    for v in queue:
        for w in sorted(graph[v]):
            if accept(w):
                return paths[v] + [w]
            if w not in paths and through(w):
                paths[w] = paths[v] + [w]
                queue.append(w)
    return None


def reach_faults(graph):
    """Each import of a screen, a component or the sections table by the store or by a module
    the store reaches, with the chain of imports from the store."""
    # The store's own modules first, so a chain starts at one of them rather than at a test.
    stores = sorted((p for p in graph if in_store(p)), key=lambda p: (".test." in p, p))
    # The modules the store reaches without passing what lies above it, each by a shortest chain.
    chains = {s: [s] for s in stores}
    queue = list(stores)
    for v in queue:
        for w in sorted(graph[v]):
            if w not in chains and not above_the_store(w):
                chains[w] = chains[v] + [w]
                queue.append(w)
    faults = []
    for v in sorted(chains, key=lambda p: (len(chains[p]), p)):
        for w, specifier in sorted(graph[v].items()):
            what = above_the_store(w)
            if not what:
                continue
            chain = chains[v] + [w]
            if len(chain) == 2:
                faults.append(
                    f'{v} imports "{specifier}" ({w}): nothing under {STORES} may import {what}'
                )
            else:
                faults.append(
                    "\n".join(
                        [
                            f"{chain[0]} imports {what} through other modules: {' -> '.join(chain)}"
                        ]
                        + chain_lines(graph, chain)
                    )
                )
    return faults


def circle_faults(graph):
    """Each import circle that leaves the store and comes back to it, unless it passes what lies
    above the store (which reach_faults names already)."""
    faults = []
    for component, _ in cycles(graph):
        if any(above_the_store(p) for p in component):
            continue
        inside = sorted(p for p in component if in_store(p))
        if not inside or len(inside) == len(component):
            continue
        within = component.__contains__
        out = shortest(
            graph, [inside[0]], lambda w: within(w) and not in_store(w), within
        )
        back = shortest(graph, [out[-1]], lambda w: w == inside[0], within)
        circle = out + back[1:]
        faults.append(
            "\n".join(
                [f"import circle through the store: {' -> '.join(circle)}"]
                + chain_lines(graph, circle)
            )
        )
    return faults


def all_faults(root):
    graph = import_graph(root)
    return reach_faults(graph) + circle_faults(graph)


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    faults = all_faults(root)
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
