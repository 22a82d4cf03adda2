#!/usr/bin/env python3
"""Checks the module graph: a library under src/<module>/ may include another
module's header only when it links that header's library itself
(target_link_libraries), so the graph in the CMakeLists is the graph of the
code. Tests, fuzz targets and programs may also use what their libraries
pass on publicly. A header belongs to the library that compiles the .cpp of
the same name, or, without one, to every library of its module.

  scripts/check-layers.py            # prints each fault, exits 1 on any
  scripts/check-layers.py --graph    # also prints module -> modules it includes

Includes of folders that are not modules (support/, localsvc/) are not checked.
"""

import os
import re
import sys
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/([^"]+)"', re.M)
CALL = re.compile(
    r"\b(add_library|add_executable|target_link_libraries|kelo_test|kelo_desktop_test|kelo_wayland_test|kelo_gnome_test|kelo_fuzz)"
    r"\s*\(([^()]*(?:\([^()]*\)[^()]*)*)\)",
    re.S,
)
SECTIONS = {"SOURCES", "LIBS", "LABELS", "ENV", "CORPUS", "PUBLIC", "PRIVATE", "INTERFACE"}
FLAGS = {"STATIC", "SHARED", "OBJECT", "SERIAL"}


class Target:
    def __init__(self, name, module, library):
        self.name, self.module, self.library = name, module, library
        self.sources, self.links, self.public = set(), set(), set()


def parse_module(module, targets):
    text = open(os.path.join(SRC, module, "CMakeLists.txt")).read()
    text = re.sub(r"#[^\n]*", "", text)
    for kind, body in CALL.findall(text):
        args = body.split()
        if not args:
            continue
        name, rest = args[0], args[1:]
        if kind == "target_link_libraries":
            t = targets.get(name)
            section = "PUBLIC"  # the plain signature passes everything on
        else:
            t = targets.setdefault(name, Target(name, module, kind == "add_library"))
            section = "SOURCES" if kind in ("add_library", "add_executable") else None
        if t is None:
            continue
        for a in rest:
            if a in SECTIONS:
                section = a
            elif a in FLAGS:
                continue
            elif section == "SOURCES" and not a.startswith("$"):
                t.sources.add(a)
            elif section in ("LIBS", "PUBLIC", "PRIVATE", "INTERFACE"):
                t.links.add(a)
                if section in ("LIBS", "PUBLIC", "INTERFACE"):
                    t.public.add(a)


def main():
    graph = "--graph" in sys.argv[1:]
    modules = sorted(m for m in os.listdir(SRC)
                     if os.path.isfile(os.path.join(SRC, m, "CMakeLists.txt")))
    targets = {}
    for m in modules:
        parse_module(m, targets)

    # Which target owns each header: the library compiling its .cpp, else the module.
    owner = {}
    for t in targets.values():
        if t.library:
            for s in t.sources:
                stem = os.path.splitext(s)[0]
                owner[f"{t.module}/{stem}.h"] = t.name
    module_libs = defaultdict(set)
    for t in targets.values():
        if t.library:
            module_libs[t.module].add(t.name)

    def reach(t):
        """A library's own links; anything else also sees what they pass on."""
        if t.library:
            return set(t.links)
        seen, todo = set(), list(t.links)
        while todo:
            n = todo.pop()
            if n in seen:
                continue
            seen.add(n)
            if n in targets:
                todo.extend(targets[n].public)
        return seen

    faults, edges, test_edges = [], defaultdict(set), defaultdict(set)
    for m in modules:
        compiled_by = defaultdict(list)
        for t in targets.values():
            if t.module == m:
                for s in t.sources:
                    compiled_by[s].append(t)
        for f in sorted(os.listdir(os.path.join(SRC, m))):
            if not f.endswith((".h", ".cpp", ".inc")):
                continue
            users = compiled_by.get(f)
            if users is None:
                # A header: held to its own library's links, or to any of its module's.
                lib = owner.get(f"{m}/{os.path.splitext(f)[0]}.h")
                users = [targets[lib]] if lib else [targets[n] for n in module_libs[m]]
            links = [reach(u) for u in users]
            is_test = all(not u.library for u in users)
            src = open(os.path.join(SRC, m, f), errors="replace").read()
            for dep, header in INCLUDE.findall(src):
                if dep == m or dep not in modules:
                    continue
                (test_edges if is_test else edges)[m].add(dep)
                want = owner.get(f"{dep}/{header}") or module_libs[dep]
                want = {want} if isinstance(want, str) else set(want)
                if not all(l & want for l in links):
                    faults.append(f"src/{m}/{f}: includes \"{dep}/{header}\" but "
                                  f"{', '.join(sorted(u.name for u in users))} does not link "
                                  f"{' or '.join(sorted(want))}")

    if graph:
        print("module -> modules its code includes (tests only, in brackets)")
        for m in modules:
            extra = sorted(test_edges[m] - edges[m])
            line = f"  {m} -> {' '.join(sorted(edges[m])) or '-'}"
            if extra:
                line += f"  [{' '.join(extra)}]"
            print(line)
        sys.stdout.flush()
    for f in faults:
        print(f, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
