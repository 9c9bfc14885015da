#!/usr/bin/env python3
"""The floors of the tree point one way: a file includes headers of its own floor or a lower one, and a
target defined under a floor links targets of its own floor or a lower one (or packages from outside the
tree). Lowest first: src/platform, src/include.core, src/libs.core, src/libs, then services/ and bench/;
tests/ stands above them all. Names every edge that points up and ends with 1 if there is one.

    floors.py [<source root>]"""
import os
import re
import sys

# (folder under the root, floor name, height). services/ and bench/ share a height.
FLOORS = [
    ("src/platform", "platform", 0),
    ("src/include.core", "include.core", 1),
    ("src/libs.core", "libs.core", 2),
    ("src/libs", "libs", 3),
    ("services", "services", 4),
    ("bench", "bench", 4),
    ("tests", "tests", 5),
]
# Folders whose files and targets are checked; tests/ may include and link anything.
CHECKED = ("src", "services", "bench")
SOURCE_ENDINGS = (".cpp", ".hpp", ".h", ".cc", ".hh", ".ipp", ".inl", ".inc", ".c")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"\n]+)"', re.M)
COMMAND = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)[ \t]*\(")
# Commands that define a target (the name comes first) and the argument words that start its links.
DEFINES = {"ostrany_library", "ostrany_executable", "ostrany_benchmark", "ostrany_unit_test",
           "ostrany_fuzz_target", "add_library", "add_executable"}
LINK_SECTIONS = {"DEPS", "PRIVATE_DEPS"}
# Words of ostrany_* and target_link_libraries calls that are not targets.
KEYWORDS = {"SOURCES", "DEPS", "PRIVATE_DEPS", "PROPERTIES", "INTERFACE", "PUBLIC", "PRIVATE",
            "STATIC", "SHARED", "OBJECT", "ALIAS", "IMPORTED", "GLOBAL", "debug", "optimized", "general"}


def floor_of(rel):
    """(name, height) of a path relative to the root, None outside the floors."""
    rel = rel.replace(os.sep, "/")
    for folder, name, height in FLOORS:
        if rel == folder or rel.startswith(folder + "/"):
            return name, height
    return None


def resolve_include(root, including, target):
    """The root-relative path an include names: beside the including file, then from src/, then from the
    root (the include directories of the build). A header not in the tree (generated) is placed by the
    folder it names."""
    here = os.path.dirname(including)
    for base in (here, "src", ""):
        rel = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(root, rel)):
            return rel
    for base in ("src", ""):
        rel = os.path.normpath(os.path.join(base, target))
        if floor_of(rel):
            return rel
    return None


def walk(root, top, wanted):
    for folder, dirs, files in os.walk(os.path.join(root, top)):
        dirs.sort()
        for name in sorted(files):
            if wanted(name):
                yield os.path.relpath(os.path.join(folder, name), root)


def include_edges(root):
    """(file, line, included path) for every quoted include of the checked folders."""
    for top in CHECKED:
        for rel in walk(root, top, lambda n: n.endswith(SOURCE_ENDINGS)):
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                target = resolve_include(root, rel, m.group(1))
                if target:
                    yield rel, text.count("\n", 0, m.start()) + 1, target


def cmake_commands(text):
    """(command, [(argument word, line)], line) of every command of a CMake file, in order; comments
    dropped, quoted arguments kept whole."""
    i, n, line = 0, len(text), 1
    while i < n:
        c = text[i]
        if c == "#":
            i = n if text.find("\n", i) < 0 else text.find("\n", i)
            continue
        m = COMMAND.match(text, i)
        if not m:
            line += c == "\n"
            i += 1
            continue
        command, start = m.group(1).lower(), line
        args, word, depth, i = [], "", 1, m.end()
        while i < n and depth:
            c = text[i]
            if c == '"':
                end = text.find('"', i + 1)
                end = n - 1 if end < 0 else end
                word += text[i:end + 1]
                line += text.count("\n", i, end + 1)
                i = end + 1
                continue
            if c == "#" and not word:
                i = n if text.find("\n", i) < 0 else text.find("\n", i)
                continue
            if c in "()" or c.isspace():
                depth += {"(": 1, ")": -1}.get(c, 0)
                if word:
                    args.append((word, line))
                word = ""
                line += c == "\n"
            else:
                word += c
            i += 1
        yield command, args, start


def cmake_files(root):
    for top in [folder for folder, _, _ in FLOORS]:
        if os.path.isdir(os.path.join(root, top)):
            yield from walk(root, top, lambda n: n == "CMakeLists.txt")


def link_edges(root):
    """Target definitions {name: CMakeLists.txt} and (file, line, target, linked target) links."""
    defined, links = {}, []
    for rel in cmake_files(root):
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            text = f.read()
        for command, args, _ in cmake_commands(text):
            if not args:
                continue
            name, words = args[0][0], [w for w, _ in args]
            if command in DEFINES:
                if "IMPORTED" not in words:
                    defined.setdefault(name, rel)
                if command.startswith("ostrany_"):
                    section = None
                    for word, line in args[1:]:
                        if word in KEYWORDS:
                            section = word
                        elif section in LINK_SECTIONS:
                            links.append((rel, line, name, word))
                elif "ALIAS" in words and words.index("ALIAS") + 1 < len(words):
                    links.append((rel, args[0][1], name, words[words.index("ALIAS") + 1]))
            elif command == "target_link_libraries":
                links += [(rel, line, name, word) for word, line in args[1:] if word not in KEYWORDS]
    # Words made by variables or generator expressions are packages found outside the tree.
    links = [(f, l, t, d) for f, l, t, d in links if "$" not in d and not d.startswith("-")]
    return defined, links


def wrong_way(root):
    """Every edge that points up a floor, as a line of text."""
    found = []
    for rel, line, target in include_edges(root):
        mine, theirs = floor_of(rel), floor_of(target)
        if mine and theirs and theirs[1] > mine[1]:
            found.append("%s:%d: include of %s (%s) from the %s floor" % (rel, line, target, theirs[0], mine[0]))
    defined, links = link_edges(root)
    for rel, line, target, dep in links:
        if dep not in defined:
            continue
        mine, theirs = floor_of(rel), floor_of(defined[dep])
        if mine and theirs and theirs[1] > mine[1]:
            found.append("%s:%d: %s (%s) links %s (%s, %s)" % (rel, line, target, mine[0], dep, theirs[0],
                                                               os.path.dirname(defined[dep])))
    return found


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    if not os.path.isdir(os.path.join(root, "src")):
        print("%s: no src folder" % root, file=sys.stderr)
        return 2
    found = wrong_way(root)
    for line in found:
        print(line)
    if found:
        heights = {}
        for _, name, height in FLOORS:
            heights.setdefault(height, []).append(name)
        print("%d edge(s) point up a floor (%s)" % (len(found), " < ".join("/".join(n) for _, n in sorted(heights.items()))))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
