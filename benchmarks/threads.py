"""How the routines' throughput grows with threads, beside the interpreted equivalent's.

    python benchmarks/threads.py [--seconds S] [--threads 1,2,4,8] [--repeat N] [--markdown]

Each thread calls one routine on a field of its own, with sample values of
its own, as fast as it can, for S seconds (default 2) after all threads
have started together. Every thread's field is a new instance of the same
class, so the routine's shared read sites see one class (the class's own
sample, which each call reads, is shared too, and both implementations
count it at each read); the values passed are copies that no other thread
refers to: a str, an int or a Weight that every thread passed would have
its reference count written by all of them, and the threads would contend
for it whatever the routine does. Each case runs with three kinds of
`logging`: (a) the real module at its default level, whose logger objects
every call counts; (b) the no-op class stub, whose info is a staticmethod,
which the interpreter counts at each read as well; (f) a no-op class whose
info is a plain function, read uncounted by both. Throughput is calls per
second of wall time over all threads; a row's scaling is its throughput
over the same case's with one thread, and "relative" is the module's
scaling over the interpreted equivalent's (1.0: it scales exactly as
well). On a machine that other work shares, wall time says more about the
scheduler than about the code, so the same is also given per second of
each thread's own processor time (time.thread_time): calls per CPU second
with N threads over those with one. Contention (reference counts or caches
that every thread writes) costs processor time and shows there whatever
the load. Meant for a free-threaded build with the GIL off; with the GIL
the threads take turns.
"""

import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import field_test  # noqa: E402
import interpreted  # noqa: E402
from fields import (  # noqa: E402
    COUNT_VALUES, LOGGING, WEIGHT_VALUES, CountField, Weight, WeightField, count_displays)


def own(value):
    """An equal copy of a sample value that only the calling thread refers
    to (a one-character str, a small int and None are immortal: kept)."""
    if isinstance(value, str):
        return value[:1] + value[1:] if len(value) > 1 else value
    if isinstance(value, int) and not isinstance(value, bool):
        return int(str(value))
    if isinstance(value, Weight):
        return Weight(own(value.grams))
    if isinstance(value, (list, tuple)):
        return type(value)(own(v) for v in value)
    return value


class FunctionLog:
    """(f) info is a plain function read off the class: the function itself."""

    def info(message):
        pass


LOGS = {"a": LOGGING["a"], "b": LOGGING["b"], "f": FunctionLog}

CASES = {
    "simple.realistic": lambda impl: (impl.FieldTest.simple_field_test,
                                      (CountField(),) + own(COUNT_VALUES + (count_displays(3),))),
    "runtime.realistic": lambda impl: (impl.FieldTest.runtime_field_test,
                                       (WeightField(),) + own(WEIGHT_VALUES)),
}


def throughput(case, impl, threads, seconds):
    barrier = threading.Barrier(threads + 1)
    stop = threading.Event()
    counts = [0] * threads
    cpu = [0.0] * threads

    def worker(k):
        routine, args = CASES[case](impl)  # a field of the thread's own
        barrier.wait()
        n = 0
        begun = time.thread_time()
        while not stop.is_set():
            for _ in range(100):
                routine(*args)
            n += 100
        cpu[k] = time.thread_time() - begun
        counts[k] = n

    pool = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    barrier.wait()
    started = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for t in pool:
        t.join()
    wall = time.perf_counter() - started
    return sum(counts) / wall, sum(counts) / sum(cpu)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--repeat", type=int, default=1,
                    help="runs of each row, the best shown (other work only slows a run)")
    ap.add_argument("--markdown", action="store_true")
    args = ap.parse_args()
    counts = [int(n) for n in args.threads.split(",")]
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"# {sys.version.split()[0]} {'GIL on' if gil else 'GIL off'}, "
          f"{os.cpu_count()} processors, {args.seconds:g} s per run, best of {args.repeat}")
    sep = "|" if args.markdown else " "
    print(sep.join(["case", "logging", "threads", "module calls/s", "interpreted calls/s",
                    "module scaling", "interpreted scaling", "relative",
                    "module calls/CPU-s", "interpreted calls/CPU-s", "relative per CPU-s"]))
    if args.markdown:
        print("|".join(["---"] * 11))
    for case, log in [(c, g) for c in CASES for g in LOGS]:
        field_test.logging = interpreted.logging = LOGS[log]
        base = {}
        for n in counts:
            runs = [(throughput(case, field_test, n, args.seconds),
                     throughput(case, interpreted, n, args.seconds)) for _ in range(args.repeat)]
            mod, mod_cpu = (max(r[0][k] for r in runs) for k in (0, 1))
            ref, ref_cpu = (max(r[1][k] for r in runs) for k in (0, 1))
            base.setdefault("m", (mod, mod_cpu))
            base.setdefault("i", (ref, ref_cpu))
            ms, rs = mod / base["m"][0], ref / base["i"][0]
            mc, rc = mod_cpu / base["m"][1], ref_cpu / base["i"][1]
            print(sep.join([case, log, str(n), f"{mod:,.0f}", f"{ref:,.0f}",
                            f"{ms:.2f}", f"{rs:.2f}",
                            f"{ms / rs:.2f}", f"{mod_cpu:,.0f}", f"{ref_cpu:,.0f}",
                            f"{mc / rc:.2f}"]))


if __name__ == "__main__":
    main()
