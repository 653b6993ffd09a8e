#!/usr/bin/env python3
"""Counts the C++ suites' cases from a ctest log and the shards' gtest XML.

    test_counts.py BUILD_DIR CTEST_LOG   ->  prints "PASSED FAILED"

A test executable runs as shards ("NAME/shard-I", see cmake/testing.cmake);
each shard's cases are read from BUILD_DIR/test-results/NAME-I.xml so a
failure is named by its case. A shard that ctest saw fail while its XML
shows no failed case (a sanitizer report at exit, a crash before the file
was written, a time-out) counts as one failure of its own. Entries that are
not shards (scripts around a test program) count as one case each, as
ctest reports them; a skipped one counts as passed, as ctest's summary has it.
Names of failed cases go to standard error.
"""
import re
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\s*(\*{3})?(\S+)")


def ctest_results(log: Path) -> dict[str, bool]:
    """Each entry's name and whether ctest counted it as passing."""
    results = {}
    for line in log.read_text(errors="replace").splitlines():
        m = RESULT.match(line)
        if m:
            name, word = m.group(1), m.group(3)
            results[name] = word in ("Passed", "Skipped")
    return results


def shard_cases(xml_file: Path) -> tuple[int, list[str]]:
    """Passed count and failed case names of one shard's gtest XML."""
    root = ET.parse(xml_file).getroot()
    passed, failed = 0, []
    for case in root.iter("testcase"):
        if case.get("status") == "notrun" or case.find("skipped") is not None:
            continue
        if case.find("failure") is not None:
            failed.append(f"{case.get('classname')}.{case.get('name')}")
        else:
            passed += 1
    return passed, failed


def main() -> int:
    build, log = Path(sys.argv[1]), Path(sys.argv[2])
    passed = failed = 0
    for name, ok in ctest_results(log).items():
        shard = re.fullmatch(r"(.+)/shard-(\d+)", name)
        if not shard:
            passed += ok
            failed += not ok
            if not ok:
                print(f"failed: {name}", file=sys.stderr)
            continue
        xml_file = build / "test-results" / f"{shard.group(1)}-{shard.group(2)}.xml"
        try:
            p, bad = shard_cases(xml_file)
        except (OSError, ET.ParseError):
            p, bad = 0, []
        passed += p
        failed += len(bad)
        for case in bad:
            print(f"failed: {shard.group(1)}: {case}", file=sys.stderr)
        if not ok and not bad:
            failed += 1
            print(f"failed: {name} (the program itself: see its output)", file=sys.stderr)
    print(passed, failed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
