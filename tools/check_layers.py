#!/usr/bin/env python3
"""Fails when a file of the program includes a layer above its own, or one beside it.

Every include is resolved to a file as the compiler finds it: a quoted one first beside the file that
includes it, then (quoted or in angle brackets) in each include root in turn; a relative path is
followed. An include that resolves to no file of the source tree is a system or third-party header.
The file found decides the layer, whatever the include's spelling.

    check_layers.py ROOT --include-root DIR [--include-root DIR ...]
      (exits 1 and names each file and include that breaks the order)
"""
import argparse
import os
import re
import sys

# The layers, each a set of folders (or files) of the tree and the layers it may include. A layer may
# always include itself. From the bottom:
#   base ─ platform (the facilities) ─ types ─ native-media ─ core ─ commands
#   platform/shell (over base and the facilities only) ─ config and frontend (the shell's
#   configuration and embedded page) ─ app ─ tools
LAYERS = [
    ("base", ["base"], []),
    ("platform", ["platform"], ["base"]),
    ("types", ["src/types"], ["base"]),
    ("native-media", ["native-media"], ["base", "platform", "types"]),
    ("core", ["src/core"], ["base", "platform", "types", "native-media"]),
    ("commands", ["src/commands"], ["base", "platform", "types", "native-media", "core"]),
    ("shell", ["platform/shell"], ["base", "platform"]),
    ("config", ["config"], ["base", "platform", "shell"]),
    ("frontend", ["frontend"], ["base", "platform", "shell"]),
    ("app", ["src/app", "src/main.cpp"],
     ["base", "platform", "types", "native-media", "core", "commands", "shell", "config", "frontend"]),
    ("tools", ["tools"],
     ["base", "platform", "types", "native-media", "core", "commands", "shell", "config", "frontend",
      "app"]),
]
EXTS = (".cpp", ".cc", ".hpp", ".h", ".inl", ".ipp")
SKIP_DIRS = {"node_modules", "dist", ".git"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(rel):
    """The layer of a path relative to the root (the longest folder that holds it), or None."""
    best, best_len = None, -1
    for name, places, _ in LAYERS:
        for place in places:
            if (rel == place or rel.startswith(place + "/")) and len(place) > best_len:
                best, best_len = name, len(place)
    return best


def allowed(layer):
    for name, _, below in LAYERS:
        if name == layer:
            return set(below) | {name}
    return set()


def resolve(root, including, quote, target, include_roots):
    """The file (relative to the root) that `#include` of target finds, or None if it is not ours."""
    dirs = ([os.path.dirname(including)] if quote == '"' else []) + include_roots
    for d in dirs:
        path = os.path.realpath(os.path.join(d, target))
        if os.path.isfile(path):
            rel = os.path.relpath(path, root)
            return None if rel.startswith("..") else rel.replace(os.sep, "/")
    return None


def sources(root):
    for name, places, _ in LAYERS:
        for place in places:
            top = os.path.join(root, place)
            if os.path.isfile(top):
                yield top
                continue
            for d, subdirs, files in os.walk(top):
                subdirs[:] = sorted(s for s in subdirs if s not in SKIP_DIRS)
                for f in sorted(files):
                    if f.endswith(EXTS):
                        yield os.path.join(d, f)


def check(root, include_roots):
    """The breaches: (file, include as written, file it names, why)."""
    root = os.path.realpath(root)
    include_roots = [os.path.realpath(r) for r in include_roots]
    found, seen = [], set()
    for path in sources(root):
        rel = os.path.relpath(os.path.realpath(path), root).replace(os.sep, "/")
        if rel in seen:
            continue
        seen.add(rel)
        own = layer_of(rel)
        with open(path, encoding="utf-8", errors="replace") as fh:
            for line in fh:
                m = INCLUDE.match(line)
                if not m:
                    continue
                quote, target = m.group(1), m.group(2).strip()
                hit = resolve(root, os.path.realpath(path), quote, target, include_roots)
                if hit is None:
                    continue
                theirs = layer_of(hit)
                written = f'"{target}"' if quote == '"' else f"<{target}>"
                if theirs is None:
                    found.append((rel, written, hit, "outside the program's layers"))
                elif theirs not in allowed(own):
                    found.append((rel, written, hit, f"{own} may not include {theirs}"))
    return found


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("root")
    p.add_argument("--include-root", action="append", default=[])
    a = p.parse_args(argv)
    found = check(a.root, a.include_root)
    for rel, written, hit, why in found:
        print(f"  {rel} includes {written} ({hit}): {why}")
    if found:
        print(f"{len(found)} include(s) break the layers' order")
        return 1
    print("No include goes up a layer or beside it")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
