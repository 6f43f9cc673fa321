"""Native field_test routines against the same steps written in Python.

    python benchmarks/run.py                  # every case (a few minutes)
    python benchmarks/run.py --quick          # a short run (under a minute)
    python benchmarks/run.py --cases runtime.realistic,import
    python benchmarks/run.py --markdown       # the table in the form the READMEs use
    python benchmarks/run.py --list           # the cases, for --cases
    python benchmarks/run.py --profile        # also the module's top functions (callgrind)

Both implementations run in this process on the same field objects and the
same values, sample for sample in alternating order; each time is the median
of the samples of one call. The interpreted one is benchmarks/interpreted.py,
the baseline a user could otherwise write. Ratio = interpreted / native:
above 1, native is faster. Progress goes to stderr, the table to stdout.
Nothing here judges the figures.
"""

import argparse
import ast
import fnmatch
import gc
import inspect
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from itertools import repeat
from time import perf_counter_ns

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import logging  # noqa: E402

import field_test  # noqa: E402

import callgrind  # noqa: E402
import interpreted  # noqa: E402
from fields import (  # noqa: E402
    COUNT_VALUES, LOGGING, LOGGING_LABELS, RUNTIME_FIELDS, SIMPLE_FIELDS, WEIGHT_VALUES,
    WEIGHT_WRONG_VALUES, MisdisplayedLookupCountField, WeightField, count_displays)

IMPLEMENTATIONS = (("native", field_test), ("interpreted", interpreted))
KIND_LABELS = {"realistic": "realistic field", "trivial": "trivial field", "cfield": "C-callable field"}
# Logging variants per field kind: (d) needs a field that runs no Python to mean anything.
RUNTIME_VARIANTS = {"realistic": "abc", "trivial": "abc", "cfield": "abcd"}
CALLGRIND_VARIANTS = {"realistic": "abc", "trivial": "abc", "cfield": "bcd"}
SMALL_DISPLAYS = 10
HUGE_DISPLAYS = 1_000_000
# Error paths and the display loops run with the instance stub, so that the
# path itself, not logging, is what is timed.
QUIET_LOG = "c"


class use_logging:
    """Sets the global `logging` of both implementations for a block."""

    def __init__(self, replacement):
        self.replacement = replacement

    def __enter__(self):
        for _, module in IMPLEMENTATIONS:
            module.logging = self.replacement

    def __exit__(self, *exc):
        for _, module in IMPLEMENTATIONS:
            module.logging = logging


# -- the timed loops: one call per pass, nothing else ---------------------


def loop_runtime(n, cls, field, db, internal, runtime, display, detail, clock=perf_counter_ns):
    it = repeat(None, n)
    t0 = clock()
    for _ in it:
        cls.runtime_field_test(field, db, internal, runtime, display, detail)
    return clock() - t0


def loop_runtime_failure(n, cls, field, db, internal, runtime, display, detail, clock=perf_counter_ns):
    it = repeat(None, n)
    t0 = clock()
    for _ in it:
        try:
            cls.runtime_field_test(field, db, internal, runtime, display, detail)
        except AssertionError:
            pass
    return clock() - t0


def loop_binding_error(n, cls, field, db, internal, runtime, display, clock=perf_counter_ns):
    # detail_value left out: TypeError before any step runs.
    it = repeat(None, n)
    t0 = clock()
    for _ in it:
        try:
            cls.runtime_field_test(field, db, internal, runtime, display)
        except TypeError:
            pass
    return clock() - t0


def loop_simple(n, cls, field, db, internal, displays, clock=perf_counter_ns):
    it = repeat(None, n)
    t0 = clock()
    for _ in it:
        cls.simple_field_test(field, db, internal, displays)
    return clock() - t0


def loop_simple_failure(n, cls, field, db, internal, displays, clock=perf_counter_ns):
    it = repeat(None, n)
    t0 = clock()
    for _ in it:
        try:
            cls.simple_field_test(field, db, internal, displays)
        except AssertionError:
            pass
    return clock() - t0


ROUTINE_OF = {loop_runtime: "runtime_field_test", loop_runtime_failure: "runtime_field_test",
              loop_binding_error: "runtime_field_test", loop_simple: "simple_field_test",
              loop_simple_failure: "simple_field_test"}


@dataclass
class Timed:
    key: str
    label: str
    loop: object
    args: tuple  # the routine's arguments after cls
    log: str  # key of fields.LOGGING

    @property
    def routine(self):
        return ROUTINE_OF[self.loop]


def timed_cases(display_sizes):
    cases = []
    for kind, (field_class, values) in RUNTIME_FIELDS.items():
        for v in RUNTIME_VARIANTS[kind]:
            cases.append(Timed(f"runtime.{kind}.{v}",
                               f"runtime_field_test, {KIND_LABELS[kind]}, {LOGGING_LABELS[v]} ({v})",
                               loop_runtime, (field_class(),) + values, v))
    for kind, field_class in SIMPLE_FIELDS.items():
        for n in display_sizes:
            cases.append(Timed(f"display.{kind}.{n}",
                               f"simple_field_test, {KIND_LABELS[kind]}, {n:,} display values",
                               loop_simple, (field_class(),) + COUNT_VALUES + (count_displays(n),), QUIET_LOG))
    db, internal, runtime, display, _detail = WEIGHT_VALUES
    cases += [
        Timed("errors.binding", "binding error (TypeError, missing argument)",
              loop_binding_error, (WeightField(), db, internal, runtime, display), QUIET_LOG),
        Timed("errors.first_check", "check failure (AssertionError at line 56)",
              loop_runtime_failure, (WeightField(),) + WEIGHT_WRONG_VALUES, QUIET_LOG),
        Timed("errors.huge_note",
              f"check failure at line 17, {HUGE_DISPLAYS:,} display values in the note (C field)",
              loop_simple_failure,
              (MisdisplayedLookupCountField(),) + COUNT_VALUES + (count_displays(HUGE_DISPLAYS),), QUIET_LOG),
    ]
    return cases


# -- timing ---------------------------------------------------------------


def sample_count(case, cls, sample_ns):
    """Calls per sample so that one sample lasts about sample_ns."""
    n = 1
    while True:
        elapsed = case.loop(n, cls, *case.args)
        if elapsed >= sample_ns or n >= 1 << 20:
            return max(1, int(n * sample_ns / max(elapsed, 1)))
        n *= 4


def time_case(case, repeats, sample_ns):
    """Per-call times of each implementation (ns), one per sample, the
    samples of the two taken in turn."""
    with use_logging(LOGGING[case.log]):
        for _, module in IMPLEMENTATIONS:  # warm up both (caches, specialisation)
            case.loop(3, module.FieldTest, *case.args)
        n = max(sample_count(case, module.FieldTest, sample_ns) for _, module in IMPLEMENTATIONS)
        samples = {name: [] for name, _ in IMPLEMENTATIONS}
        gc_was_enabled = gc.isenabled()
        gc.collect()
        gc.disable()
        try:
            for r in range(repeats):
                order = IMPLEMENTATIONS if r % 2 == 0 else IMPLEMENTATIONS[::-1]
                for name, module in order:
                    samples[name].append(case.loop(n, module.FieldTest, *case.args) / n)
        finally:
            if gc_was_enabled:
                gc.enable()
    return samples


def quartiles(values):
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], statistics.median(values), q[2]


# -- both implementations must do the same work ---------------------------


def routine_steps(tree, routine, checks_as_if):
    """(line, kind, what) of every statement of a routine. A check is an
    assert in the module's source and a one-line `if not (...): raise
    AssertionError` in interpreted.py (checks_as_if), which -O keeps."""
    func = next(n for n in ast.walk(tree) if isinstance(n, ast.FunctionDef) and n.name == routine)
    out = [(func.lineno, "def", ast.dump(func.args))]

    def walk(body):
        for st in body:
            if isinstance(st, ast.Assert) and not checks_as_if:
                out.append((st.lineno, "check", ast.dump(st.test)))
            elif (checks_as_if and isinstance(st, ast.If) and isinstance(st.test, ast.UnaryOp)
                  and isinstance(st.test.op, ast.Not) and not st.orelse and len(st.body) == 1
                  and isinstance(st.body[0], ast.Raise) and st.body[0].lineno == st.lineno
                  and ast.dump(st.body[0]) == ast.dump(ast.parse("raise AssertionError").body[0])):
                out.append((st.lineno, "check", ast.dump(st.test.operand)))
            elif isinstance(st, ast.If) and not st.orelse:
                out.append((st.lineno, "if", ast.dump(st.test)))
                walk(st.body)
            elif isinstance(st, ast.For) and not st.orelse:
                out.append((st.lineno, "for", ast.dump(st.target), ast.dump(st.iter)))
                walk(st.body)
            else:
                out.append((st.lineno, type(st).__name__, ast.dump(st)))

    walk(func.body)
    return out


def check_same_source():
    """interpreted.py has the module's statements on the module's lines."""
    native = ast.parse(inspect.getsource(field_test))
    with open(interpreted.__file__) as f:
        ours = ast.parse(f.read())
    for routine in ("simple_field_test", "runtime_field_test"):
        a, b = routine_steps(native, routine, False), routine_steps(ours, routine, True)
        for x, y in zip(a, b):
            if x != y:
                sys.exit(f"interpreted.py differs from field_test's own source in {routine}:\n"
                         f"  native      {x}\n  interpreted {y}")
        if len(a) != len(b):
            sys.exit(f"interpreted.py has {len(b)} statements in {routine}, field_test {len(a)}")


class RecordingLog:
    """Records each message with the routine and line it was logged from."""

    def __init__(self, events):
        self.events = events

    def info(self, message):
        frame = sys._getframe(1)
        self.events.append(("log", frame.f_code.co_name, frame.f_lineno, message))


class TracedField:
    """Wraps a field and records every member read and every call with its
    arguments, in order."""

    __slots__ = ("_field", "_events")
    DATA = frozenset({"sample", "internal_form", "runtime_form"})

    def __init__(self, field, events):
        self._field = field
        self._events = events

    def __getattr__(self, name):
        events = self._events
        events.append(("read", name))
        value = getattr(self._field, name)
        if name in self.DATA or not callable(value):
            return value

        def traced(*args):
            events.append(("call", name, repr(args)))
            return value(*args)

        return traced


def outcome(module, routine, args):
    """How a call ends: ("returned",) or (exception type, line in the
    routine, message of a TypeError)."""
    try:
        getattr(module.FieldTest, routine)(*args)
        return ("returned",)
    except (AssertionError, TypeError) as exc:
        line = None
        tb = exc.__traceback__
        while tb is not None:
            code = tb.tb_frame.f_code
            if code.co_name == routine and code.co_filename == module.__file__:
                line = tb.tb_lineno
            tb = tb.tb_next
        return (type(exc).__name__, line, str(exc) if isinstance(exc, TypeError) else "")


def check_equivalent(cases):
    """Refuses to compare implementations that do different work: on every
    input, the same messages from the same lines, the same member reads and
    calls in the same order, and the same end (exception type and line)."""
    check_same_source()
    for case in cases:
        args = case.args
        if isinstance(args[-1], list) and len(args[-1]) > 30:
            # The trace of a million-element loop proves nothing more than
            # one of thirty; the full input runs untraced below.
            args = args[:-1] + (args[-1][:30],)
        seen = []
        for _, module in IMPLEMENTATIONS:
            events = []
            with use_logging(RecordingLog(events)):
                end = outcome(module, case.routine, (TracedField(args[0], events),) + args[1:])
            with use_logging(RecordingLog(plain := [])):
                full_end = outcome(module, case.routine, case.args)
            with use_logging(LOGGING[case.log]):
                own_end = outcome(module, case.routine, case.args)
            seen.append((end, events, full_end, plain, own_end))
        if seen[0] != seen[1]:
            (e0, ev0, f0, p0, o0), (e1, ev1, f1, p1, o1) = seen
            first = next((i for i, (x, y) in enumerate(zip(ev0, ev1)) if x != y), min(len(ev0), len(ev1)))
            sys.exit(f"{case.key}: the two implementations behave differently\n"
                     f"  native      {e0} / {f0} / {o0}, {len(ev0)} events, "
                     f"event {first}: {ev0[first] if first < len(ev0) else '-'}\n"
                     f"  interpreted {e1} / {f1} / {o1}, {len(ev1)} events, "
                     f"event {first}: {ev1[first] if first < len(ev1) else '-'}")
    if logging.getLogger().getEffectiveLevel() != logging.WARNING or logging.root.manager.disable:
        sys.exit("logging is not at its default level (WARNING); variant (a) would not be what it says")


# -- import time ----------------------------------------------------------

# Prints the wall time of `import field_test` in ns and the file imported.
WALL_PROGRAM = ("{pre}import time\nt = time.perf_counter_ns()\nimport field_test\n"
                "t = time.perf_counter_ns() - t\nprint(t, field_test.__file__)")
IMPORTTIME_LINE = re.compile(r"import time:\s*(\d+)\s*\|\s*(\d+)\s*\|\s*field_test\s*$", re.M)


def import_times(runs):
    """In fresh interpreters, one kind of run after the other: self and
    cumulative time of `import field_test` from -X importtime, its wall
    time, and its wall time with logging (which it imports) already
    imported. Lists of µs."""
    times = {"self": [], "cumulative": [], "wall": [], "wall_after_logging": []}
    with tempfile.TemporaryDirectory() as tmp:  # nothing of the repository on the path

        def python(*argv):
            done = subprocess.run([sys.executable, *argv], cwd=tmp, capture_output=True, text=True)
            if done.returncode != 0:
                raise RuntimeError(f"{argv[0]} {argv[1]} failed: {done.stderr[-1000:]}")
            return done

        def wall(pre):
            ns, path = python("-c", WALL_PROGRAM.format(pre=pre)).stdout.split(maxsplit=1)
            if os.path.realpath(path.strip()) != os.path.realpath(field_test.__file__):
                raise RuntimeError(f"a fresh interpreter imports {path.strip()}, not {field_test.__file__}")
            return int(ns) / 1000

        for i in range(runs + 2):
            m = IMPORTTIME_LINE.search(python("-X", "importtime", "-c", "import field_test").stderr)
            if not m:
                raise RuntimeError("no field_test line in the -X importtime output")
            plain, after_logging = wall(""), wall("import logging\n")
            if i < 2:
                continue  # the first starts fill the file cache
            times["self"].append(int(m.group(1)))
            times["cumulative"].append(int(m.group(2)))
            times["wall"].append(plain)
            times["wall_after_logging"].append(after_logging)
    return times


# -- output ---------------------------------------------------------------


def fmt_time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.1f} ns"


COLUMNS = ("case", "native", "interpreted", "ratio", "ratio q1–q3", "spread n / i")


class Table:
    def __init__(self):
        self.rows = []

    def add(self, case, native="", interp="", ratio="", ratio_range="", spread=""):
        self.rows.append((case, native, interp, ratio, ratio_range, spread))

    def text(self):
        widths = [max(len(r[i]) for r in self.rows + [COLUMNS]) for i in range(len(COLUMNS))]

        def line(cols):
            return "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                             for i, (c, w) in enumerate(zip(cols, widths))).rstrip()

        return "\n".join([line(COLUMNS), line(tuple("-" * w for w in widths))] +
                         [line(r) for r in self.rows])

    def markdown(self):
        out = ["| " + " | ".join(COLUMNS) + " |", "|---|" + "---:|" * (len(COLUMNS) - 1)]
        out += ["| " + " | ".join(c.replace("|", "\\|") for c in r) + " |" for r in self.rows]
        return "\n".join(out)


def progress(text):
    print(text, file=sys.stderr, flush=True)


def add_timed(table, case, samples):
    nat, itp = samples["native"], samples["interpreted"]
    ratios = [i / n for n, i in zip(nat, itp)]  # sample r of each, taken one after the other
    nq, iq, rq = quartiles(nat), quartiles(itp), quartiles(ratios)
    table.add(case.label, fmt_time(nq[1]), fmt_time(iq[1]), f"{rq[1]:.2f}",
              f"{rq[0]:.2f}–{rq[2]:.2f}",
              f"{(nq[2] - nq[0]) / nq[1]:.0%} / {(iq[2] - iq[0]) / iq[1]:.0%}")
    return nq[1], iq[1]


def selected(key, patterns):
    return patterns is None or any(key == p or key.startswith(p + ".") or fnmatch.fnmatchcase(key, p)
                                   for p in patterns)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    ap.add_argument("--quick", action="store_true",
                    help="fewer samples, 10,000 display values, callgrind for (c) only: under a minute")
    ap.add_argument("--cases", help="comma-separated case names or prefixes or patterns (see --list)")
    ap.add_argument("--list", action="store_true", help="list the case names and exit")
    ap.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    ap.add_argument("--repeats", type=int, help="samples per implementation and case (default 31, quick 7)")
    ap.add_argument("--workers", type=int, default=4, help="callgrind runs at a time (default 4)")
    ap.add_argument("--no-cachegrind", action="store_true",
                    help="leave out the simulated instruction-cache misses (cachegrind)")
    ap.add_argument("--profile", action="store_true",
                    help="also list the module's top functions by self cost (callgrind)")
    args = ap.parse_args()

    repeats = args.repeats or (7 if args.quick else 31)
    sample_ns = 4_000_000 if args.quick else 20_000_000
    big = 10_000 if args.quick else 100_000
    display_sizes = (SMALL_DISPLAYS, big)
    import_runs = 30
    cg_calls = (20, 120) if args.quick else (100, 1100)
    cg_setups = [(kind, v) for kind, variants in CALLGRIND_VARIANTS.items() for v in variants
                if not args.quick or v == "c"]
    # Display values per simple_field_test call of the two per-element runs.
    cg_displays = (10, 210) if args.quick else (10, 1010)
    cg_setups += [("display", kind) for kind in SIMPLE_FIELDS]

    all_cases = timed_cases(display_sizes)
    all_keys = [c.key for c in all_cases] + ["import"] + [f"callgrind.{k}.{v}" for k, v in cg_setups]
    if args.list:
        print("\n".join(all_keys))
        return
    patterns = args.cases.split(",") if args.cases else None
    if patterns and not any(selected(k, patterns) for k in all_keys):
        sys.exit(f"--cases {args.cases} selects nothing; --list shows the names")
    # A per-element row needs both sizes of its field kind.
    kinds = {c.key.split(".")[1] for c in all_cases if c.key.startswith("display.") and selected(c.key, patterns)}
    cases = [c for c in all_cases if selected(c.key, patterns)
             or (c.key.startswith("display.") and c.key.split(".")[1] in kinds)]
    cg_setups = [s for s in cg_setups if selected(f"callgrind.{s[0]}.{s[1]}", patterns)]
    # The callgrind runs use the inputs of the runtime cases of the same name.
    cg_keys = {f"runtime.{k}.{v}" for k, v in cg_setups if k != "display"}
    checked = cases + [c for c in all_cases if c.key in cg_keys and c not in cases]

    progress("checking that both implementations do the same work on every input")
    check_equivalent(checked)

    table = Table()
    medians = {}
    for case in cases:
        progress(f"timing {case.key}")
        medians[case.key] = add_timed(table, case, time_case(case, repeats, sample_ns))
        kind = case.key.split(".")[1]
        if case.key == f"display.{kind}.{big}" and f"display.{kind}.{SMALL_DISPLAYS}" in medians:
            # (time at n - time at 10) / (n - 10): what one more display value costs.
            small, large = medians[f"display.{kind}.{SMALL_DISPLAYS}"], medians[case.key]
            per = [(b - s) / (big - SMALL_DISPLAYS) for b, s in zip(large, small)]
            table.add(f"per display value, {KIND_LABELS[kind]} ({big:,} vs {SMALL_DISPLAYS})",
                      fmt_time(per[0]), fmt_time(per[1]), f"{per[1] / per[0]:.2f}")

    if selected("import", patterns):
        progress(f"import time, {import_runs} fresh interpreters")
        try:
            times = import_times(import_runs)
            for key, label in (("self", "self, -X importtime"),
                               ("cumulative", "cumulative (with logging), -X importtime"),
                               ("wall", "wall, fresh interpreter"),
                               ("wall_after_logging", "wall, logging already imported")):
                q = quartiles(times[key])
                table.add(f"import field_test, {label} (median of {len(times[key])})",
                          f"{q[1] / 1000:.2f} ms", "", "", "", f"q1–q3 {q[0] / 1000:.2f}–{q[2] / 1000:.2f} ms")
        except RuntimeError as exc:
            table.add(f"import field_test: skipped, {exc}")

    profile_rows = []
    if cg_setups:
        instruction_rows(table, cg_setups, cg_calls, cg_displays, args.workers, not args.no_cachegrind)
        if args.profile:
            profile_rows = profile(cg_calls, args.workers)

    head = (f"CPython {platform.python_version()} ({sys.executable}, built with {platform.python_compiler()}), "
            f"{platform.machine()}, {os.cpu_count()} CPUs; field_test from {os.path.dirname(field_test.__file__)}")
    note = (f"Times: median of {repeats} samples per implementation, the two taken in turn, gc off while "
            f"sampling. Ratio = interpreted / native (above 1: native faster): the median, and q1–q3, of the "
            f"ratios of samples taken one after the other. Spread = (q3 - q1) / median of each "
            f"implementation's samples.")
    if cg_setups:
        note += (f" Instructions: valgrind --tool=callgrind, the difference between runs of "
                 f"{cg_calls[1]} and {cg_calls[0]} calls, per call; per display value, between "
                 f"{callgrind.DISPLAY_CALLS} simple_field_test calls with {cg_displays[1]:,} and with "
                 f"{cg_displays[0]} display values (stub (c)). I1 misses: the same difference under "
                 f"valgrind --tool=cachegrind --cache-sim=yes, first-level instruction cache simulated as 32 KiB, 8-way, 64-byte lines. "
                 f"PYTHONHASHSEED=0 in every valgrind run.")
    if args.markdown:
        print(f"### CPython {platform.python_version()}\n\n{head}\n\n{note}\n\n{table.markdown()}")
    else:
        print(f"{head}\n{note}\n\n{table.text()}")
    for line in profile_rows:
        print(line)


# -- instruction counts ---------------------------------------------------


def instruction_rows(table, setups, calls, displays, workers, with_cachegrind):
    if shutil.which("valgrind") is None:
        table.add("instructions (callgrind): skipped, valgrind is not installed")
        return
    runtime = [(kind, v) for kind, v in setups if kind != "display"]
    shown = [v for kind, v in setups if kind == "display"]
    tools = ("callgrind", "cachegrind") if with_cachegrind else ("callgrind",)
    results = {}
    for tool in tools:
        for (small, big), jobs in ((calls, [(impl, kind, v, "pass") for kind, v in runtime
                                            for impl in ("native", "interpreted")]),
                                   (displays, [(impl, kind, QUIET_LOG, "display") for kind in shown
                                               for impl in ("native", "interpreted")])):
            if not jobs:
                continue
            progress(f"{tool}: {len(jobs) * 2} runs, {workers} at a time")
            got = callgrind.measure_many(jobs, small, big, workers, tool=tool)
            results.update({(tool,) + job: value for job, value in got.items()})

    def row(label, tool, kind, v, case, event, per):
        nat, itp = (results[(tool, impl, kind, v, case)] for impl in ("native", "interpreted"))
        failed = next((r for r in (nat, itp) if isinstance(r, RuntimeError)), None)
        if failed is not None:
            table.add(f"{label}: skipped, {failed}"[:300])
            return None
        a, b = (r.total if tool == "callgrind" else r[event] for r in (nat, itp))
        digits = ",.0f" if tool == "callgrind" or a / per >= 100 else ",.1f"
        # A ratio of counts near zero says nothing.
        ratio = f"{b / a:.2f}" if min(a, b) / per >= 1 else ""
        table.add(label, f"{a / per:{digits}}", f"{b / per:{digits}}", ratio)
        return nat

    shares = []
    for kind, v in runtime:
        what = f"runtime_field_test, {KIND_LABELS[kind]} ({v})"
        nat = row(f"instructions per call, {what}", "callgrind", kind, v, "pass", "Ir", calls[1] - calls[0])
        if nat is not None and v in "cd":
            shares.append((kind, v, nat))
        if with_cachegrind:
            row(f"I1 misses per call, {what}", "cachegrind", kind, v, "pass", "I1mr", calls[1] - calls[0])
    per_display = callgrind.DISPLAY_CALLS * (displays[1] - displays[0])
    for kind in shown:
        row(f"instructions per display value, {KIND_LABELS[kind]}", "callgrind", kind, QUIET_LOG,
            "display", "Ir", per_display)
        if with_cachegrind:
            row(f"I1 misses per display value, {KIND_LABELS[kind]}", "cachegrind", kind, QUIET_LOG,
                "display", "I1mr", per_display)
    n = calls[1] - calls[0]
    for kind, v, nat in shares:
        own = sum(c for ob, c in nat.by_object.items() if ob and callgrind.module_binary(ob))
        parts = ", ".join(f"{os.path.basename(ob or '?')} {c / nat.total:.1%}"
                          for ob, c in sorted(nat.by_object.items(), key=lambda kv: -kv[1])
                          if c / nat.total >= 0.001 and not (ob and callgrind.module_binary(ob)))
        table.add(f"module's own share of a native call, {KIND_LABELS[kind]} ({v})",
                  f"{own / nat.total:.1%}", "", "", "", f"{own / n:,.0f} per call; {parts}")


def profile(calls, workers):
    """The module's top functions by self cost, for a passing and a failing
    call of the realistic field with the instance stub."""
    # The installed binary is stripped; the build tree keeps the same code
    # (same build-id) with its symbol table, which gives function names.
    installed = installed_binary()
    twin = installed and callgrind.unstripped_twin(installed, os.path.join(os.path.dirname(HERE), "build"))
    if twin is None:
        return ["", "--profile: no unstripped binary with the installed build-id under build/; "
                    "function names unavailable"]
    small, big = calls
    n = big - small
    with tempfile.TemporaryDirectory() as tmp:
        os.symlink(twin, os.path.join(tmp, os.path.basename(twin)))
        setups = [("native", "realistic", "c", "pass"), ("native", "realistic", "c", "fail")]
        profiles = callgrind.measure_many(setups + [("interpreted", "realistic", "c", "fail")],
                                          small, big, workers, module_dir=tmp)
    out = ["", f"Profile of the binary as installed, with names from {os.path.relpath(twin)}, "
               f"runtime_field_test, realistic field, instance stub (c)"]
    failing = profiles[("interpreted", "realistic", "c", "fail")]
    if not isinstance(failing, RuntimeError):
        out.append(f"  interpreted failing call (AssertionError at line 56): {failing.total / n:,.0f} Ir per call")
    for setup, title in zip(setups, ("passing call", "failing call (AssertionError at line 56)")):
        d = profiles[setup]
        if isinstance(d, RuntimeError):
            out.append(f"  {title}: {d}")
            continue
        own = {fn: v for (ob, fn), v in d.by_function.items() if ob and callgrind.module_binary(ob)}
        total = sum(own.values())
        out.append(f"  {title}: {d.total / n:,.0f} Ir per call, module self cost {total / n:,.0f}; top functions:")
        for fn, v in sorted(own.items(), key=lambda kv: -kv[1])[:12]:
            if v > 0:
                out.append(f"    {v / n:>8,.0f}  {v / total:6.1%}  {short(fn)}")
        out.append("  what the module calls outside itself (calls and inclusive Ir, per call):")
        outs = [(k, v) for k, v in d.calls_out.items()
                if k[0] and callgrind.module_binary(k[0]) and k[1] and not callgrind.module_binary(k[1])]
        for (_ob, _cob, cfn), (count, incl) in sorted(outs, key=lambda kv: -kv[1][1])[:12]:
            if incl > 0:
                out.append(f"    {count / n:6.1f} x  {incl / n:>9,.0f}  {short(cfn)}")
    return out


def installed_binary():
    """The binary that `import field_test` loads (its __file__ names the
    source the module serves, beside it)."""
    from importlib.machinery import EXTENSION_SUFFIXES
    folder = os.path.dirname(field_test.__file__)
    for suffix in EXTENSION_SUFFIXES:
        path = os.path.join(folder, "field_test" + suffix)
        if os.path.exists(path):
            return path
    return None


def short(fn):
    """A C++ name without its parameter list and namespace noise."""
    fn = fn or "?"
    fn = fn.replace("(anonymous namespace)::", "").replace("std::__cxx11::", "std::")
    if "(" in fn and not fn.startswith("std::"):
        fn = fn[:fn.index("(")]
    return fn[:100]


if __name__ == "__main__":
    main()
