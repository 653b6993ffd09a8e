#!/usr/bin/env python3
"""Writes fuzz/unlinked_sources.txt: the library sources no fuzz harness links.

The fuzz build compiles every library the harnesses link again, with clang
and the sanitizers, yet a harness takes a parser or a record reader out of
each: the sharing server's TLS streams or the page server's WebSocket are
never linked into one. This builds the harnesses once with one unit per
source and the linker's trace on (in build-fuzz-trace/), and lists every
source whose object no harness's link took. The fuzz build leaves those
out; when a change makes a harness need one of them, the harness fails to
link, and scripts/test.sh builds the whole libraries instead and says so,
until this script is run again.

    scripts/fuzz_sources.py [ninja options, e.g. -j8]
"""
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TRACE = Path(os.environ.get("QUENMOOR_FUZZ_TRACE_DIR", ROOT / "build-fuzz-trace"))
LIST = ROOT / "fuzz" / "unlinked_sources.txt"
# "src/traffic/libquenmoor_traffic.a(json_cursor.cpp.o)"
MEMBER = re.compile(r"^(\S+)/lib([A-Za-z0-9_]+)\.a\((\S+\.o)\)$")


def main() -> int:
    flags = [
        "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_FLAGS=-O0", "-DCMAKE_CXX_FLAGS_DEBUG=-g0", "-DCMAKE_C_FLAGS_DEBUG=-g0",
        "-DCMAKE_C_COMPILER=clang-16", "-DCMAKE_CXX_COMPILER=clang++-16",
        "-DQUENMOOR_FUZZ=ON", "-DQUENMOOR_FUZZ_WHOLE=ON", "-DQUENMOOR_UNITY_BUILD=OFF",
        "-DQUENMOOR_WERROR=OFF", "-DQUENMOOR_BUILD_TESTS=OFF", "-DQUENMOOR_BUILD_WINDOW=OFF",
        "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--trace",
    ]
    if shutil.which("ccache"):
        flags += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(TRACE), "-G", "Ninja", *flags],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", str(TRACE), *sys.argv[1:], "fuzzers"], check=True, stdout=subprocess.DEVNULL)
    # Link every harness again, so that each link's trace is printed now.
    for harness in (TRACE / "fuzz").glob("fuzz_*"):
        if harness.is_file():
            harness.unlink()
    linked = subprocess.run(["ninja", "-C", str(TRACE), "fuzzers"], check=True, capture_output=True,
                            text=True).stdout

    commands = json.loads((TRACE / "compile_commands.json").read_text())
    objects: dict[str, Path] = {}
    for entry in commands:
        source = Path(entry["file"]).resolve()
        if ROOT / "fuzz" in source.parents or ROOT not in source.parents:
            continue
        output = entry.get("output") or re.search(r"\s-o\s+(\S+)", entry["command"]).group(1)
        # Only what the harnesses' build compiled: the libraries they link.
        if (TRACE / output).is_file():
            objects[output] = source
    taken: set[Path] = set()
    for line in linked.splitlines():
        match = MEMBER.match(line.strip())
        if not match:
            continue
        folder, library, member = match.groups()
        prefix = f"{folder}/CMakeFiles/{library}.dir/"
        for output, source in objects.items():
            if output.startswith(prefix) and output.endswith("/" + member) or output == prefix + member:
                taken.add(source)
    if not taken:
        print("no harness link took a library object: is the trace on?", file=sys.stderr)
        return 1
    unlinked = sorted(str(s.relative_to(ROOT)) for s in set(objects.values()) - taken)
    LIST.write_text(
        "# Sources of the libraries the fuzz harnesses link that no harness's\n"
        "# link takes: the fuzz build leaves them out. Written by\n"
        "# scripts/fuzz_sources.py; run it again when a harness fails to link.\n"
        + "".join(name + "\n" for name in unlinked))
    print(f"{len(taken)} sources linked, {len(unlinked)} left out of the fuzz build")
    return 0


if __name__ == "__main__":
    sys.exit(main())
