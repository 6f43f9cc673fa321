"""Instruction counts and simulated instruction-cache misses of field_test
calls under valgrind's callgrind and cachegrind tools.

run.py uses this file two ways:

* as the program that valgrind runs (``python callgrind.py child CALLS IMPL
  FIELD LOGGING [pass|fail|display [MODULE_DIR]]``): import everything,
  install the logging variant (fields.LOGGING) in the implementation's
  module, make WARMUP_CALLS calls of runtime_field_test with the field kind
  (fields.RUNTIME_FIELDS), then CALLS more, and exit; "fail" uses the
  realistic field's values that fail the first check; "display" instead
  makes DISPLAY_CALLS calls of simple_field_test with CALLS display values
  (fields.SIMPLE_FIELDS, fields.count_displays);
* as a library that runs those children and parses their output files.

Two runs that differ only in CALLS differ only by the extra calls (or the
extra display values), so subtracting their counts gives the cost of those
alone: start-up, imports and exit cancel out. The module's own share is its
binary's self cost within that difference. Every child runs with
PYTHONHASHSEED=0, so that the counts repeat.
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
from collections import defaultdict
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
WARMUP_CALLS = 20
# The simulated caches, the same on every machine (valgrind would take the
# host's): a 32 KiB, 8-way first-level instruction cache, as most x86-64
# cores have.
CACHES = ("--I1=32768,8,64", "--D1=32768,8,64", "--LL=8388608,16,64")
# simple_field_test calls of a "display" child, each over CALLS display values.
DISPLAY_CALLS = 20


def module_binary(path):
    return re.fullmatch(r"field_test\..*\.so", os.path.basename(path)) is not None


# -- the program that runs under valgrind ----------------------------------


def child(calls, impl, kind, log, case="pass", module_dir=None):
    if module_dir:
        sys.path.insert(0, module_dir)
    sys.path.insert(0, HERE)
    import field_test
    import interpreted
    from fields import COUNT_VALUES, LOGGING, RUNTIME_FIELDS, SIMPLE_FIELDS, WEIGHT_WRONG_VALUES, count_displays

    module = field_test if impl == "native" else interpreted
    cls = module.FieldTest
    module.logging = LOGGING[log]
    if case == "display":
        field = SIMPLE_FIELDS[kind]()
        db, internal = COUNT_VALUES
        short, displays = count_displays(10), count_displays(calls)
        for _ in range(WARMUP_CALLS):
            cls.simple_field_test(field, db, internal, short)
        for _ in range(DISPLAY_CALLS):
            cls.simple_field_test(field, db, internal, displays)
        return
    field_class, values = RUNTIME_FIELDS[kind]
    field = field_class()
    if case == "fail":
        values = WEIGHT_WRONG_VALUES
    db, internal, runtime, display, detail = values

    def loop(n):
        for _ in range(n):
            try:
                cls.runtime_field_test(field, db, internal, runtime, display, detail)
            except AssertionError:
                if case == "pass":
                    raise

    loop(WARMUP_CALLS)
    loop(calls)


# -- running valgrind and reading its output --------------------------------


def is_script(path):
    # A "#!" wrapper (every interpreter of .ci/debian-python is one) execs the
    # real interpreter, which valgrind follows only with --trace-children.
    with open(path, "rb") as f:
        return f.read(2) == b"#!"


def run_callgrind(calls, out_dir, args, module_dir=None, tool="callgrind"):
    """Runs the child under callgrind (or cachegrind, simulating the caches);
    returns (CompletedProcess, output file or None). args: impl, field kind,
    logging variant, pass|fail|display."""
    tag = "-".join(args) + f"-{calls}-{tool}"
    cmd = ["valgrind", f"--tool={tool}", f"--{tool}-out-file={out_dir}/{tag}.%p"]
    if tool == "cachegrind":
        cmd += ["--cache-sim=yes", *CACHES]
    if is_script(sys.executable):
        cmd.append("--trace-children=yes")
    cmd += [sys.executable, os.path.abspath(__file__), "child", str(calls), *args]
    if module_dir:
        cmd.append(module_dir)
    env = dict(os.environ, PYTHONHASHSEED="0")
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    outs = [os.path.join(out_dir, f) for f in os.listdir(out_dir) if f.startswith(tag + ".")]
    # With --trace-children the wrapper shell may leave a small file of its own.
    out = max(outs, key=os.path.getsize) if outs else None
    return done, out


class Profile:
    """Self cost (first event, Ir) per object and per function, and the
    calls that each object's functions make, with their inclusive cost."""

    def __init__(self):
        self.by_object = defaultdict(int)
        self.by_function = defaultdict(int)  # (object, function) -> self Ir
        # (caller object, callee object, callee function) -> [calls, inclusive Ir]
        self.calls_out = defaultdict(lambda: [0, 0])
        self.total = 0


def parse(path):
    """Reads a callgrind.out file (name compression and relative
    positions as callgrind writes them by default)."""
    names = {"ob": {}, "fn": {}}
    prof = Profile()
    ob = fn = None
    cob = cfn = None
    pending_call = None  # the calls= line just seen: the next cost line is inclusive
    npos = 1  # position columns before the costs ("line", or "instr line")

    def name_of(kind, text):
        # "(id) name" defines, "(id)" refers, a bare name stands alone.
        m = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not m:
            return text
        ident, value = m.groups()
        table = names[kind]
        if value is not None:
            table[ident] = value
        return table.get(ident, text)

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                parts = line.split()
                cost = int(parts[npos]) if len(parts) > npos else 0
                if pending_call is not None:
                    key = (ob, cob if cob is not None else ob, cfn)
                    entry = prof.calls_out[key]
                    entry[0] += pending_call
                    entry[1] += cost
                    pending_call = None
                    cob = cfn = None
                else:
                    prof.by_object[ob] += cost
                    prof.by_function[(ob, fn)] += cost
                continue
            key, _, value = line.partition("=")
            if key == "ob":
                ob = name_of("ob", value)
            elif key == "fn":
                fn = name_of("fn", value)
            elif key == "cob":
                cob = name_of("ob", value)
            elif key == "cfn":
                cfn = name_of("fn", value)
            elif key == "calls":
                pending_call = int(value.split()[0])
            elif line.startswith("positions:"):
                npos = len(line.split()) - 1
            elif line.startswith(("summary:", "totals:")):
                prof.total = max(prof.total, int(line.split()[1]))
    return prof


def parse_totals(path):
    """The whole run's total of each event of a cachegrind.out file."""
    events = totals = None
    with open(path) as f:
        for line in f:
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("summary:"):
                totals = [int(v) for v in line.split()[1:]]
    if events is None or totals is None:
        raise RuntimeError(f"{path}: no events or summary line")
    return dict(zip(events, totals))


def difference(big, small):
    """The cost of the extra calls: per-object and per-function deltas."""
    d = Profile()
    for k in set(big.by_object) | set(small.by_object):
        d.by_object[k] = big.by_object.get(k, 0) - small.by_object.get(k, 0)
    for k in set(big.by_function) | set(small.by_function):
        d.by_function[k] = big.by_function.get(k, 0) - small.by_function.get(k, 0)
    for k in set(big.calls_out) | set(small.calls_out):
        b = big.calls_out.get(k, [0, 0])
        s = small.calls_out.get(k, [0, 0])
        d.calls_out[k] = [b[0] - s[0], b[1] - s[1]]
    d.total = sum(d.by_object.values())
    return d


def measure_many(setups, small_calls, big_calls, workers=4, module_dir=None, tool="callgrind"):
    """Profile of (big_calls - small_calls) calls for each setup, a tuple
    (impl, field kind, logging variant, pass|fail|display); the children run
    `workers` at a time (instruction counts do not depend on the load).
    Returns {setup: Profile or RuntimeError}; with tool="cachegrind",
    {setup: {event: difference} or RuntimeError}, the events' whole-run
    totals (Ir, I1mr, ...) subtracted."""
    with tempfile.TemporaryDirectory() as tmp:
        jobs = [(setup, calls) for setup in setups for calls in (small_calls, big_calls)]

        def one(job):
            setup, calls = job
            done, out = run_callgrind(calls, tmp, setup, module_dir, tool)
            if done.returncode != 0 or out is None:
                return RuntimeError(f"valgrind failed ({done.returncode}): {done.stderr[-2000:]}")
            return parse(out) if tool == "callgrind" else parse_totals(out)

        with ThreadPoolExecutor(max_workers=workers) as pool:
            results = dict(zip(jobs, pool.map(one, jobs)))
    profiles = {}
    for setup in setups:
        small, big = results[(setup, small_calls)], results[(setup, big_calls)]
        failed = next((r for r in (small, big) if isinstance(r, RuntimeError)), None)
        if failed is not None:
            profiles[setup] = failed
        elif tool == "callgrind":
            profiles[setup] = difference(big, small)
        else:
            profiles[setup] = {event: big[event] - small.get(event, 0) for event in big}
    return profiles


# -- an unstripped copy of the installed binary, for function names --------


def build_id(path):
    """The GNU build-id of an ELF file as hex, or None."""
    with open(path, "rb") as f:
        data = f.read()
    head = struct.pack("<III", 4, 20, 3) + b"GNU\0"
    at = data.find(head)
    if at < 0:
        return None
    start = at + len(head)
    return data[start:start + 20].hex()


def unstripped_twin(installed, search_root):
    """A binary under search_root with the installed binary's build-id that
    still has its symbol table: the same code, with function names."""
    wanted = build_id(installed)
    if wanted is None:
        return None
    for root, _dirs, files in os.walk(search_root):
        for name in files:
            path = os.path.join(root, name)
            if (name == os.path.basename(installed) and os.path.realpath(path) != os.path.realpath(installed)
                    and build_id(path) == wanted and has_symtab(path)):
                return path
    return None


def has_symtab(path):
    with open(path, "rb") as f:
        data = f.read()
    return b".symtab\0" in data


if __name__ == "__main__":
    if len(sys.argv) >= 6 and sys.argv[1] == "child":
        child(int(sys.argv[2]), *sys.argv[3:8])
    else:
        sys.exit("usage: callgrind.py child CALLS native|interpreted FIELD LOGGING "
                 "[pass|fail|display [MODULE_DIR]]")
