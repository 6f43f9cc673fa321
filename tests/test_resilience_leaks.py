"""Reference balance and memory over 100,000 calls: passing calls, calls
that fail at every check line, and calls whose binding fails."""

import gc
import logging
import sys

import pytest

import field_test
from field_test import FieldTest
from support import drivers, marks, table, tools
from support.fake import WRONG, Field, FieldError
from support.versions import expected as interpreter

TOTAL_CALLS = 100_000


class PairCatcher:
    """get_value(None) result that keeps what the check compares it with:
    the module's constant (None, None)."""

    def __init__(self):
        self.seen = []

    def __eq__(self, other):
        self.seen.append(other)
        return True

    __hash__ = None


def module_constants():
    """Objects the module makes once and keeps: interned names, the logged
    messages, the constant pair, code and routine objects, the class."""
    objects = [sys.intern(n) for n in (
        "validate", "to_db", "from_db", "to_display", "from_display", "guess_value",
        "get_value", "from_runtime", "sample", "internal_form", "runtime_form",
        "logging", "info", "FieldTest", "simple_field_test", "runtime_field_test")]
    with tools.capture_logs() as records:
        for case in drivers.passing_cases():
            name, field, args = case.build()
            getattr(FieldTest, name)(field, *args)
    messages = [record.msg for record in records]
    r = table.RUNTIME
    field = Field(r, record=False)
    catcher = PairCatcher()
    pair_checks = [n for n, text in r.checks.items() if text.endswith("== (None, None)")]
    for line in pair_checks:
        field.fail_at(line, catcher)
    with tools.capture_logs(logging.WARNING):
        FieldTest.runtime_field_test(field, *field.args())
    assert len(catcher.seen) == len(pair_checks) and all(p == (None, None) for p in catcher.seen)
    assert all(p is catcher.seen[0] for p in catcher.seen)
    objects += list({id(m): m for m in messages}.values())
    objects.append(catcher.seen[0])
    for t in table.ROUTINES:
        r = tools.routine(t)
        objects += [r, r.__code__, r.__qualname__, FieldTest.__dict__[t.name]]
    objects += [FieldTest, field_test, field_test.__file__, field_test.logging]
    return objects


def binding_failures():
    """Calls that fail in argument binding, one per message."""
    f = Field(table.RUNTIME, record=False)
    d, i, r, v, t = f.args()
    return [
        lambda: FieldTest.runtime_field_test(f, d, i),
        lambda: FieldTest.runtime_field_test(f, d, i, r, v, t, None, None),
        lambda: FieldTest.simple_field_test(f, d, i, [v], colour=1),
        lambda: FieldTest.simple_field_test(f, d, i, [v], field=f),
        lambda: FieldTest.simple_field_test(f, d, i, [v], **{1: 2}),
    ], [f, d, i, r, v, t]


def test_calls_leave_references_and_memory_flat():
    passing = drivers.passing_cases()
    failing = drivers.failure_cases()
    bind_calls, bind_objects = binding_failures()
    # Half the calls pass, the other half fail, spread over the lines.
    per_pass = TOTAL_CALLS // 2 // len(passing)
    per_fail = TOTAL_CALLS // 2 // (len(failing) + len(bind_calls))
    runs = []
    watched = list(bind_objects) + [WRONG]
    for case in passing + failing:
        name, field, args = case.build()
        fn = getattr(FieldTest, name)
        runs.append((case, fn, field, args, per_pass if case.exc is None else per_fail))
        watched += [field, *args, *field.returned()]
    for call in bind_calls:
        runs.append((None, call, None, None, per_fail))
    constants = module_constants()
    watched += constants

    def run_all(scale):
        calls = 0
        for case, fn, field, args, count in runs:
            for _ in range(max(1, count // scale)):
                calls += 1
                try:
                    if case is None:
                        fn()
                    else:
                        fn(field, *args)
                except TypeError:
                    assert case is None
                except (AssertionError, FieldError) as e:
                    assert type(e) is case.exc and tools.routine_lines(e, case.routine) == [case.line]
                else:
                    assert case is not None and case.exc is None
        return calls

    with tools.capture_logs(logging.WARNING):
        run_all(100)  # warm-up: caches, free lists, idle frames
        # The type attribute cache holds references to the names it looked up.
        clear_type_cache = getattr(sys, interpreter.clear_type_cache)
        clear_type_cache()
        gc.collect()
        counts = tools.refcounts(watched)
        blocks = sys.getallocatedblocks()
        objects = len(gc.get_objects())
        calls = run_all(1)
        clear_type_cache()
        gc.collect()
        moved = tools.changed_refcounts(watched, counts)
        grown_blocks = sys.getallocatedblocks() - blocks
        grown_objects = len(gc.get_objects()) - objects

    print("calls %d, watched objects %d, references moved %d, blocks %+d, gc objects %+d"
          % (calls, len(watched), len(moved), grown_blocks, grown_objects))
    assert calls >= TOTAL_CALLS * 0.98
    assert moved == []
    # A leak of one object per call would show as tens of thousands.
    assert grown_objects <= 50, grown_objects
    if not tools.SANITIZED:  # no pymalloc under PYTHONMALLOC=malloc: the count stays 0
        assert grown_blocks <= 200, grown_blocks


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                    reason="sys.gettotalrefcount() exists in debug builds only")
def test_total_reference_count_stays_balanced():
    """The interpreter's count of all references (debug builds) over
    repeated passing calls, failing calls at every step and calls whose
    binding fails, of every routine: it sees a reference leaked to any
    object, also to one that no test watches (a temporary tuple, an
    exception's argument, a name the module looks up)."""
    calls = []
    for case in drivers.passing_cases() + drivers.failure_cases() + drivers.binding_cases():
        name, field, args = case.build()
        calls.append((case.exc, getattr(FieldTest, name), (field, *args)))
    bind_calls, _objects = binding_failures()
    calls += [(TypeError, call, ()) for call in bind_calls]
    assert {fn.__name__ for _, fn, _ in calls} >= {r.name for r in table.ROUTINES}
    rounds, per_round = 4, 20

    def run_round():
        for exc, fn, args in calls:
            for _ in range(per_round):
                try:
                    fn(*args)
                except Exception as e:  # noqa: B902 - checked against the case
                    assert exc is not None and isinstance(e, exc), e
                else:
                    assert exc is None

    clear_type_cache = getattr(sys, interpreter.clear_type_cache)
    deltas = []
    with tools.capture_logs(logging.WARNING):
        run_round()  # warm-up: caches, free lists, idle frames
        for _ in range(rounds):
            clear_type_cache()
            gc.collect()
            total = sys.gettotalrefcount()
            run_round()
            clear_type_cache()
            gc.collect()
            deltas.append(sys.gettotalrefcount() - total)
    print("calls per round %d, total reference count moved by %s"
          % (len(calls) * per_round, deltas))
    # One reference leaked per call of one case alone moves a round by
    # per_round; the interpreter's own bookkeeping moves it by a few at most.
    assert all(abs(d) < per_round // 2 for d in deltas), deltas


@marks.routines("name", view=lambda r: r.name)
def test_frames_do_not_pile_up(name):
    """A passing call reuses the routine's kept frame; failing calls leave
    theirs to the traceback, which frees them."""
    case = [c for c in drivers.failure_cases() if c.routine == name][0]
    _name, bad_field, bad_args = case.build()
    good = [c for c in drivers.passing_cases() if c.routine == name][0]
    _name, field, args = good.build()
    fn = getattr(FieldTest, name)
    code = tools.routine(name).__code__

    def frames():
        return sum(1 for o in gc.get_objects() if type(o) is type(sys._getframe())
                   and o.f_code is code)

    with tools.capture_logs(logging.WARNING):
        fn(field, *args)
        gc.collect()
        start = frames()
        for _ in range(1000):
            fn(field, *args)
            try:
                fn(bad_field, *bad_args)
            except case.exc:
                pass
        fn(field, *args)
        gc.collect()
        assert frames() <= start
        assert drivers.idle_frames(name), "no frame kept for the next call"
