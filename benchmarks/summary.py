"""The summary tables of benchmarks/README.md from the output of versions.py --markdown:
one row per case, one column per interpreter.

    python benchmarks/versions.py VENV... -- --markdown > results.md
    python benchmarks/summary.py results.md [--label VERSION=NAME ...]

Prints three tables: the time ratios (interpreted / native, above 1 native
is faster), the instruction ratios, and the simulated first-level
instruction-cache misses (native / interpreted, per call or per display
value). --label renames a column, e.g. --label 3.11.2="3.11.2 (Debian)".
"""

import argparse
import re
import sys

SECTION = re.compile(r"^### CPython (\S+)\s*$")


def read_tables(text):
    """{version: {case: (native, interpreted, ratio)}}, in the file's order."""
    tables = {}
    current = None
    for line in text.splitlines():
        m = SECTION.match(line)
        if m:
            current = tables.setdefault(m.group(1), {})
            continue
        if current is None or not line.startswith("| ") or line.startswith("| case") or line.startswith("|---"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split(" | ")]
        if len(cells) >= 4:
            current[cells[0]] = (cells[1], cells[2], cells[3])
    return tables


def short_case(case):
    case = case.replace("runtime_field_test, ", "").replace("simple_field_test, ", "")
    return re.sub(r", (class stub, staticmethod info|instance stub, info method|logging at WARNING|"
                  r"C stub, info = len) ", " ", case)


def emit(title, versions, labels, rows):
    print(f"{title}\n")
    print("| case | " + " | ".join(labels[v] for v in versions) + " |")
    print("|---|" + "---:|" * len(versions))
    for case, cells in rows:
        print(f"| {case} | " + " | ".join(cells) + " |")
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("results")
    ap.add_argument("--label", action="append", default=[], help="VERSION=NAME")
    args = ap.parse_args()
    with open(args.results) as f:
        tables = read_tables(f.read())
    if not tables:
        sys.exit(f"{args.results}: no '### CPython' tables (run versions.py with -- --markdown)")
    versions = list(tables)
    labels = {v: v for v in versions}
    for item in args.label:
        version, _, name = item.partition("=")
        labels[version] = name
    cases = []
    for table in tables.values():
        cases += [c for c in table if c not in cases]

    def pick(select, value):
        out = []
        for case in cases:
            if select(case):
                out.append((short_case(case), [value(tables[v].get(case)) for v in versions]))
        return out

    timed = lambda c: c.startswith(("runtime_field_test", "per display value", "binding error", "check failure"))
    emit("Times, interpreted / native (median of the paired samples):", versions, labels,
         pick(timed, lambda r: r[2] if r else ""))
    emit("Instructions (callgrind), interpreted / native:", versions, labels,
         pick(lambda c: c.startswith("instructions per"), lambda r: r[2] if r else ""))
    emit("Simulated I1 misses (cachegrind), native / interpreted:", versions, labels,
         pick(lambda c: c.startswith("I1 misses per"), lambda r: f"{r[0]} / {r[1]}" if r else ""))


if __name__ == "__main__":
    main()
