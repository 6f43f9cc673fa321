"""Native field_test routines against the same steps written in Python.

    python3 benchmarks/run.py            # full run (about a minute)
    python3 benchmarks/run.py --quick    # fewer samples, smaller callgrind runs
    python3 benchmarks/run.py --profile  # also the module's top functions

Both implementations run in this process on the same field objects and the
same values, sample for sample in alternating order; each figure is the
median time of one call. The interpreted one is benchmarks/interpreted.py,
the baseline a user could otherwise write. Nothing here asserts on timing:
the targets are printed beside the figures for a reader to judge.
"""

import argparse
import gc
import itertools
import os
import platform
import shutil
import statistics
import sys
import tempfile
import tracemalloc
from time import perf_counter_ns

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import logging  # noqa: E402

import field_test  # noqa: E402
from field_test import FieldTest  # noqa: E402

import callgrind  # noqa: E402
from callgrind import NullLog  # noqa: E402
import interpreted  # noqa: E402
from fields import (  # noqa: E402
    WEIGHT_VALUES, WEIGHT_WRONG_VALUES, CountField, LookupCountField, WeightField, count_displays)
from interpreted import FieldTest as FieldTestPy  # noqa: E402

IMPLEMENTATIONS = (("native", FieldTest, field_test), ("interpreted", FieldTestPy, interpreted))
DISPLAY_SIZES = (10, 1_000, 100_000)
LOOKUP_SIZES = (10, 10_000)


class RecordingLog:
    def __init__(self):
        self.messages = []

    def info(self, message):
        self.messages.append(message)


class use_logging:
    """Sets the global `logging` of both implementations for a block."""

    def __init__(self, replacement):
        self.replacement = replacement

    def __enter__(self):
        for _, _, module in IMPLEMENTATIONS:
            module.logging = self.replacement

    def __exit__(self, *exc):
        for _, _, module in IMPLEMENTATIONS:
            module.logging = logging


# -- the timed loops: one call per pass, nothing else ---------------------


def loop_runtime(n, cls, field, db, internal, runtime, display, detail, clock=perf_counter_ns):
    it = itertools.repeat(None, n)
    t0 = clock()
    for _ in it:
        cls.runtime_field_test(field, db, internal, runtime, display, detail)
    return clock() - t0


def loop_simple(n, cls, field, db, internal, displays, clock=perf_counter_ns):
    it = itertools.repeat(None, n)
    t0 = clock()
    for _ in it:
        cls.simple_field_test(field, db, internal, displays)
    return clock() - t0


def loop_binding_error(n, cls, field, db, internal, runtime, display, clock=perf_counter_ns):
    # detail_value left out: TypeError before any step runs.
    it = itertools.repeat(None, n)
    t0 = clock()
    for _ in it:
        try:
            cls.runtime_field_test(field, db, internal, runtime, display)
        except TypeError:
            pass
    return clock() - t0


def loop_check_failure(n, cls, field, db, internal, runtime, display, detail, clock=perf_counter_ns):
    # from_db(db) != internal: AssertionError at the first check.
    it = itertools.repeat(None, n)
    t0 = clock()
    for _ in it:
        try:
            cls.runtime_field_test(field, db, internal, runtime, display, detail)
        except AssertionError:
            pass
    return clock() - t0


class Case:
    def __init__(self, label, loop, args, logging_stub=False):
        self.label = label
        self.loop = loop
        self.args = args
        self.logging_stub = logging_stub


def sample_count(case, impl_cls, sample_ns):
    """Calls per sample so that one sample lasts about sample_ns."""
    n = 1
    while True:
        elapsed = case.loop(n, impl_cls, *case.args)
        if elapsed >= sample_ns or n >= 1 << 20:
            return max(1, int(n * sample_ns / max(elapsed, 1)))
        n *= 4


def time_case(case, repeats, sample_ns):
    """Median and spread (interquartile range / median) of the per-call
    time of each implementation, in ns."""
    with use_logging(NullLog() if case.logging_stub else logging):
        for _, cls, _ in IMPLEMENTATIONS:  # warm up both (caches, specialisation)
            case.loop(3, cls, *case.args)
        n = max(sample_count(case, cls, sample_ns) for _, cls, _ in IMPLEMENTATIONS)
        per_call = {name: [] for name, _, _ in IMPLEMENTATIONS}
        gc_was_enabled = gc.isenabled()
        gc.disable()
        try:
            for r in range(repeats):
                order = IMPLEMENTATIONS if r % 2 == 0 else IMPLEMENTATIONS[::-1]
                for name, cls, _ in order:
                    per_call[name].append(case.loop(n, cls, *case.args) / n)
        finally:
            if gc_was_enabled:
                gc.enable()
    result = {}
    for name, values in per_call.items():
        q = statistics.quantiles(values, n=4)
        med = statistics.median(values)
        result[name] = (med, (q[2] - q[0]) / med)
    return result, n


# -- both implementations must do the same work ---------------------------


def check_equivalent():
    """Refuses to compare implementations that do different work: same
    messages in the same order, same outcome, on every benchmark input."""
    runs = {
        "runtime pass": lambda cls: cls.runtime_field_test(WeightField(), *WEIGHT_VALUES),
        "runtime check failure": lambda cls: cls.runtime_field_test(WeightField(), *WEIGHT_WRONG_VALUES),
        "runtime binding error": lambda cls: cls.runtime_field_test(WeightField(), *WEIGHT_VALUES[:4]),
        "simple pass": lambda cls: cls.simple_field_test(CountField(), "42", 42, count_displays(30)),
        "simple pass, C callables": lambda cls: cls.simple_field_test(
            LookupCountField(), "42", 42, count_displays(30)),
    }
    for label, run in runs.items():
        seen = []
        for _, cls, _ in IMPLEMENTATIONS:
            log = RecordingLog()
            with use_logging(log):
                try:
                    outcome = repr(run(cls))
                except (AssertionError, TypeError) as exc:
                    outcome = type(exc).__name__
            seen.append((outcome, log.messages))
        if seen[0] != seen[1]:
            sys.exit(f"benchmark inputs behave differently in the two implementations ({label}):\n"
                     f"  native      {seen[0][0]}, {len(seen[0][1])} messages\n"
                     f"  interpreted {seen[1][0]}, {len(seen[1][1])} messages")
    if logging.getLogger().getEffectiveLevel() != logging.WARNING or logging.root.manager.disable:
        sys.exit("logging is not at its default level (WARNING); case (a) would not be what it says")


# -- peak memory of one call ----------------------------------------------


def peak_memory(cls, displays):
    field = CountField()
    cls.simple_field_test(field, "42", 42, displays)  # first-call allocations out of the way
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base, _ = tracemalloc.get_traced_memory()
        cls.simple_field_test(field, "42", 42, displays)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return peak - base


# -- output ---------------------------------------------------------------


def fmt_time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.1f} ns"


def row(cols, widths):
    return "  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                     for i, (c, w) in enumerate(zip(cols, widths)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer samples and shorter callgrind runs")
    ap.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    ap.add_argument("--profile", action="store_true",
                    help="also list the module's top functions by self cost (callgrind)")
    args = ap.parse_args()

    repeats = 9 if args.quick else 31
    sample_ns = 5_000_000 if args.quick else 20_000_000

    check_equivalent()

    print(f"Python {platform.python_version()} ({sys.executable}), {platform.machine()}, "
          f"{os.cpu_count()} CPUs; field_test from {os.path.dirname(field_test.__file__)}")
    print(f"median of {repeats} samples per figure, gc disabled while sampling; "
          f"ratio = interpreted / native (above 1: native is faster)\n")

    db, internal, runtime, display, detail = WEIGHT_VALUES
    wrong = WEIGHT_WRONG_VALUES
    cases = [
        ("(a)", Case("runtime_field_test, logging at WARNING", loop_runtime,
                     (WeightField(), db, internal, runtime, display, detail)), ">= 1.1"),
        ("(b)", Case("runtime_field_test, no-op logging stub", loop_runtime,
                     (WeightField(), db, internal, runtime, display, detail), logging_stub=True), ">= 1.4"),
    ]
    displays = {n: count_displays(n) for n in DISPLAY_SIZES}
    for n in DISPLAY_SIZES:
        cases.append(("", Case(f"simple_field_test, {n:,} display values", loop_simple,
                               (CountField(), "42", 42, displays[n])), ""))
    cases += [
        ("", Case("binding error (TypeError, missing argument)", loop_binding_error,
                  (WeightField(), db, internal, runtime, display)), ""),
        ("", Case("check failure (AssertionError at line 56)", loop_check_failure,
                  (WeightField(),) + wrong), ""),
    ]
    # Diagnostic: a field made of C callables, so that no Python code runs
    # inside the field and the routines' own overhead stands alone.
    lookup_displays = {n: count_displays(n) for n in LOOKUP_SIZES}
    for n in LOOKUP_SIZES:
        cases.append(("[C field]", Case(f"simple_field_test, {n:,} display values", loop_simple,
                                        (LookupCountField(), "42", 42, lookup_displays[n])), ""))

    widths = (48, 11, 12, 7, 13, 9)
    print(row(("case", "native", "interpreted", "ratio", "spread n/i", "target"), widths))
    print(row(tuple("-" * w for w in widths), widths))
    medians = {}
    for tag, case, target in cases:
        result, _ = time_case(case, repeats, sample_ns)
        nat, nat_spread = result["native"]
        itp, itp_spread = result["interpreted"]
        label = f"{case.label} {tag}".strip()
        medians[case.label + (f" {tag}" if tag.startswith("[") else "")] = (nat, itp)
        print(row((label, fmt_time(nat), fmt_time(itp), f"{itp / nat:.2f}",
                   f"{nat_spread:.0%}/{itp_spread:.0%}", target), widths), flush=True)

    # Cost of one display value: both loops' work for it (from_display with
    # its check, to_display with its membership test, the servicing).
    def per_element(sizes, tag, target_for_last):
        small = medians[f"simple_field_test, {sizes[0]:,} display values{tag}"]
        for n in sizes[1:]:
            big = medians[f"simple_field_test, {n:,} display values{tag}"]
            per = [(b - s) / (n - sizes[0]) for b, s in zip(big, small)]
            target = target_for_last if n == sizes[-1] else ""
            print(row((f"  per display value ({n:,} vs {sizes[0]}){tag}", fmt_time(per[0]), fmt_time(per[1]),
                       f"{per[1] / per[0]:.2f}", f"n/i {per[0] / per[1]:.2f}", target), widths))

    per_element(DISPLAY_SIZES, "", "n/i <= 0.7")
    per_element(LOOKUP_SIZES, " [C field]", "")

    print("\nPeak traced memory of one simple_field_test call (tracemalloc, above the memory in use before it):")
    mw = (22, 12, 12)
    print(row(("display values", "native", "interpreted"), mw))
    for n in DISPLAY_SIZES:
        print(row((f"{n:,}",) + tuple(f"{peak_memory(cls, displays[n]):,} B" for _, cls, _ in IMPLEMENTATIONS), mw))

    if not args.no_callgrind:
        print()
        instruction_share(args.quick, args.profile)


def instruction_share(quick, profile):
    print("Instructions of runtime_field_test with the no-op logging stub (valgrind --tool=callgrind):")
    if shutil.which("valgrind") is None:
        print("  skipped: valgrind is not installed (apt-get install valgrind)")
        return
    small, big = (20, 220) if quick else (100, 1100)
    calls = big - small
    try:
        native = callgrind.measure(small, big, "native")
        interp = callgrind.measure(small, big, "interpreted")
    except RuntimeError as exc:
        print(f"  skipped: {exc}")
        return
    share_report(native, calls)
    print(f"  interpreted: {interp.total / calls:,.0f} instructions per call; "
          f"ratio interpreted / native {interp.total / native.total:.2f}")

    if not profile:
        return
    # The installed binary is stripped; the build tree keeps the same code
    # (same build-id) with its symbol table, which gives function names.
    installed = installed_binary()
    twin = callgrind.unstripped_twin(installed, os.path.join(os.path.dirname(HERE), "build")) if installed else None
    if twin is None:
        print("\n  --profile: no unstripped binary with the installed build-id under build/; "
              "function names unavailable")
        return
    with tempfile.TemporaryDirectory() as tmp:
        os.symlink(twin, os.path.join(tmp, os.path.basename(twin)))
        passing = callgrind.measure(small, big, "native", "pass", module_dir=tmp)
        failing = callgrind.measure(small, big, "native", "fail", module_dir=tmp)
    failing_interp = callgrind.measure(small, big, "interpreted", "fail")
    print(f"\n  Profile of the binary as installed, with names from {os.path.relpath(twin)}")
    function_report("passing call, no-op logging stub", passing, calls)
    print(f"\n  failing call (AssertionError at line 56): native {failing.total / calls:,.0f}, "
          f"interpreted {failing_interp.total / calls:,.0f} instructions per call")
    function_report("failing call", failing, calls)


def installed_binary():
    """The binary that `import field_test` loads."""
    import importlib.machinery
    for d in sys.path:
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            p = os.path.join(d or ".", "field_test" + suffix)
            if os.path.exists(p):
                return p
    return None


def share_report(d, calls):
    total = d.total
    module = sum(v for ob, v in d.by_object.items() if ob and callgrind.module_binary(ob))
    print(f"  native: {total / calls:,.0f} instructions per call ({calls} calls)")
    print(f"  module's own share (self cost of its binary / whole call): {module / total:.1%}"
          f"  ({module / calls:,.0f} per call; target <= 15%)")
    for ob, v in sorted(d.by_object.items(), key=lambda kv: -kv[1]):
        if v / total >= 0.001:
            print(f"    {v / total:6.1%}  {v / calls:>9,.0f}  {os.path.basename(ob or '?')}")


def function_report(title, d, calls, top=12):
    own = {fn: v for (ob, fn), v in d.by_function.items() if ob and callgrind.module_binary(ob)}
    module_total = sum(own.values())
    print(f"  {title}: module self cost {module_total / calls:,.0f} Ir per call; top functions:")
    for fn, v in sorted(own.items(), key=lambda kv: -kv[1])[:top]:
        if v > 0:
            print(f"    {v / calls:>8,.0f}  {v / module_total:6.1%}  {short(fn)}")
    print(f"  {title}: what the module calls outside itself (calls and inclusive Ir, per call):")
    outs = [(k, v) for k, v in d.calls_out.items()
            if k[0] and callgrind.module_binary(k[0]) and k[1] and not callgrind.module_binary(k[1])]
    for (_ob, _cob, cfn), (n, incl) in sorted(outs, key=lambda kv: -kv[1][1])[:top]:
        if incl > 0:
            print(f"    {n / calls:6.1f} x  {incl / calls:>9,.0f}  {short(cfn)}")


def short(fn):
    """A C++ name without its parameter list and namespace noise."""
    fn = fn or "?"
    fn = fn.replace("(anonymous namespace)::", "").replace("std::__cxx11::", "std::")
    if "(" in fn and not fn.startswith("std::"):
        fn = fn[:fn.index("(")]
    return fn[:100]


if __name__ == "__main__":
    main()
