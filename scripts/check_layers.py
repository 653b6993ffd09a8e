#!/usr/bin/env python3
"""Fails when a file includes a header its target may not use.

    scripts/check_layers.py BUILD_DIR

The order comes from CMake itself: the link graph of the configured build
(`cmake --graphviz`). A file belongs to the target that compiles it (from
compile_commands.json); a header belongs to the library whose folder holds
it (the include/<folder>.library markers that cmake/library.cmake writes),
or else to the target that compiles the source beside it. A file may include
the headers of its own target and of every target that target links,
directly or through others. A test executable may include its own library,
what that library links, the testing library and the test helpers the
testing library links; nothing else the testing library happens to link.

Every C++ file under src/, tools/ and bench/ is
checked, test files included. Inside a library folder every include also
names its folder ("connection/connection_record.h", never a bare "core.h" found beside
the file), and no header includes, through any chain, a header that includes
it back. A folder's private headers (PRIVATE_HEADERS) are included only by
the folder's own files, tests, the testing library and benchmarks. Prints
one line per fault and exits 1 when there is any.
"""

import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from collections import Counter, defaultdict

CHECKED_TREES = ("src", "tools", "bench")
SOURCE_SUFFIXES = (".h", ".cpp")
TESTING_LIBRARY = "quenmoor_testing"
# Headers other folders may not include: the connection record and its lock
# have one owner; everyone else reads connection/connection_view.h.
PRIVATE_HEADERS = {
    "connection/connection_record.h": "connection",
    "connection/locked_command.h": "connection",
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
NODE = re.compile(r'^\s*"(node\d+)" \[ label = "([^"]+)", shape = (\w+) \];')
EDGE = re.compile(r'^\s*"(node\d+)" -> "(node\d+)"')


def link_graph(build_dir):
    """Target name -> set of directly linked target names; and executables."""
    with tempfile.TemporaryDirectory() as tmp:
        dot = os.path.join(tmp, "deps.dot")
        subprocess.run(["cmake", "--graphviz=" + dot, "."], cwd=build_dir, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(dot) as f:
            text = f.read()
    names, executables, deps = {}, set(), defaultdict(set)
    for line in text.splitlines():
        node = NODE.match(line)
        if node:
            names[node.group(1)] = node.group(2)
            if node.group(3) == "egg":
                executables.add(node.group(2))
    for line in text.splitlines():
        edge = EDGE.match(line)
        if edge and edge.group(1) != edge.group(2):
            deps[names[edge.group(1)]].add(names[edge.group(2)])
    return deps, executables


def closure(deps, start):
    seen, todo = set(), list(start)
    while todo:
        name = todo.pop()
        if name not in seen:
            seen.add(name)
            todo.extend(deps.get(name, ()))
    return seen


def compiled_files(build_dir):
    """Source path -> (target, include directories) from compile_commands.json."""
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    files = {}
    for entry in entries:
        args = entry.get("arguments") or shlex.split(entry["command"])
        output = args[args.index("-o") + 1] if "-o" in args else entry.get("output", "")
        found = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
        if not found:
            continue
        includes = []
        for i, arg in enumerate(args):
            for flag in ("-I", "-isystem"):
                if arg == flag and i + 1 < len(args):
                    includes.append(args[i + 1])
                elif arg.startswith(flag) and len(arg) > len(flag) and flag == "-I":
                    includes.append(arg[2:])
        directory = entry["directory"]
        includes = [os.path.realpath(os.path.join(directory, d)) for d in includes]
        for source in unity_sources(os.path.join(directory, entry["file"])):
            files[os.path.realpath(source)] = (found.group(1), includes)
    return files


def unity_sources(path):
    """The sources a unit compiles: a unity build's generated unit names the
    target's own sources in #include lines; any other unit is its own."""
    if "/Unity/unity_" not in path:
        return [path]
    with open(path) as f:
        return re.findall(r'^#include "([^"]+)"$', f.read(), re.MULTILINE)


def library_folders(build_dir):
    """Folder name -> (library, real path of its root)."""
    root = os.path.join(build_dir, "include")
    folders = {}
    for name in os.listdir(root):
        if name.endswith(".library"):
            folder = name[: -len(".library")]
            with open(os.path.join(root, name)) as f:
                library = f.read().strip()
            link = os.path.join(root, folder, folder)
            folders[folder] = (library, os.path.realpath(link))
    return folders


def is_test_side(rel):
    """Tests, the testing library and benchmarks may reach private headers."""
    return rel.startswith(("src/testing/", "bench/")) or re.search(r"_test\.cpp$|_e2e_test\.cpp$", rel) is not None


def include_cycles(graph, repo):
    """One fault per header chain that leads back to where it started."""
    faults, state, stack = [], {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                ring = stack[stack.index(nxt):] + [nxt]
                faults.append("include circle: " + " -> ".join(os.path.relpath(h, repo) for h in ring))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return faults


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    build_dir = os.path.realpath(sys.argv[1])
    repo = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
    deps, executables = link_graph(build_dir)
    compiled = compiled_files(build_dir)
    folders = library_folders(build_dir)

    def folder_of(path):
        for folder, (library, root) in folders.items():
            if path.startswith(root + os.sep):
                return folder, library
        return None, None

    # The target of each non-test library target that compiles in a directory,
    # and of each compiled file's stem, for headers outside library folders.
    by_stem, by_dir = {}, defaultdict(Counter)
    for path, (target, _) in compiled.items():
        by_stem[os.path.splitext(path)[0]] = target
        if target not in executables:
            by_dir[os.path.dirname(path)][target] += 1

    def owner(path):
        if path in compiled:
            return compiled[path][0]
        _, library = folder_of(path)
        if library:
            return library
        stem_owner = by_stem.get(os.path.splitext(path)[0])
        if stem_owner:
            return stem_owner
        counts = by_dir.get(os.path.dirname(path))
        return counts.most_common(1)[0][0] if counts else None

    targets_includes = defaultdict(list)
    for target, includes in compiled.values():
        for d in includes:
            if d not in targets_includes[target]:
                targets_includes[target].append(d)

    def allowed(target):
        direct = deps.get(target, set())
        if target in executables and target.endswith("_test") and TESTING_LIBRARY in direct:
            own = closure(deps, direct - {TESTING_LIBRARY})
            helpers = {t for t in closure(deps, {TESTING_LIBRARY}) if "test" in t}
            return own | helpers | {target, TESTING_LIBRARY}
        return closure(deps, direct) | {target}

    def resolve(including, text, target):
        """(real path, found beside the file) of a quoted include, or None."""
        head = text.split("/", 1)[0]
        if head in folders:
            candidate = os.path.join(folders[head][1], text.split("/", 1)[1]) if "/" in text else None
            if candidate and os.path.isfile(candidate):
                return os.path.realpath(candidate), False
        beside = os.path.join(os.path.dirname(including), text)
        if os.path.isfile(beside):
            return os.path.realpath(beside), True
        for d in targets_includes.get(target, ()):
            candidate = os.path.join(d, text)
            if os.path.isfile(candidate):
                return os.path.realpath(candidate), False
        return None

    listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", *CHECKED_TREES],
                            cwd=repo, check=True, capture_output=True, text=True).stdout.split()
    faults, checked = [], 0
    header_includes = defaultdict(set)
    for rel in sorted(listed):
        if not rel.endswith(SOURCE_SUFFIXES) or "/node_modules/" in rel:
            continue
        path = os.path.realpath(os.path.join(repo, rel))
        target = owner(path)
        if target is None:
            faults.append(f"{rel}: no target builds this file or a source beside it")
            continue
        checked += 1
        may_use = allowed(target)
        in_folder, _ = folder_of(path)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            include = match.group(1)
            found = resolve(path, include, target)
            if found is None:
                faults.append(f"{rel}:{line}: \"{include}\" is not found where {target} looks")
                continue
            header, beside = found
            if not header.startswith(repo + os.sep):
                continue
            if rel.endswith(".h"):
                header_includes[path].add(header)
            header_folder, _ = folder_of(header)
            if in_folder and header_folder and beside:
                faults.append(f"{rel}:{line}: \"{include}\" must name its folder: \"{header_folder}/...\"")
                continue
            private_to = PRIVATE_HEADERS.get(os.path.relpath(header, os.path.join(repo, "src")))
            if private_to and in_folder != private_to and not is_test_side(rel):
                faults.append(f"{rel}:{line}: \"{include}\" is private to src/{private_to}")
                continue
            header_owner = owner(header)
            if header_owner is None or header_owner in may_use:
                continue
            faults.append(f"{rel}:{line}: {target} may not include \"{include}\" of {header_owner} "
                          f"(it does not link it)")
    faults.extend(include_cycles(header_includes, repo))
    for fault in faults:
        print(fault)
    print(f"layering: {checked} files checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
