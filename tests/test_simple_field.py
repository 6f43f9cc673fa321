"""Steps, lines and messages of FieldTest.simple_field_test."""

import builtins
import ctypes
import functools
import os
import subprocess
import sys
import textwrap
import threading
import traceback

import pytest

import fakes
import field_test
from fakes import (
    WRONG, BoolError, Call, EqResult, EqualsNone, LogRecorder,
    Raise, SimpleFake, Truthiness, Wrapped, last_frame, log_lines, routine_entries,
    check_logging_replacement,
)
from field_test import FieldTest

ROUTINE = "simple_field_test"
D, I, DISPLAY, SAMPLE = "D", "I", ("a", "b"), 5

# line -> message of every log step, in step order
LOG_STEPS = {
    9: "Testing internal value to db value",
    11: "Testing db value to internal value",
    13: "Testing display value to internal value",
    16: "Testing internal value to display value",
    18: "Testing guess internal value",
    21: "Testing passthrough to db value",
    23: "Testing passthrough from db value",
    25: "Testing passthrough from display value",
    27: "Testing passthrough to display value",
    31: "Testing None to db value",
    33: "Testing None from db value",
    35: "Testing None get value",
    37: "Testing None from display value",
    39: "Testing None to display value",
    42: "Testing Sample value generation",
    44: "Testing Sample value infernal value type",
    46: "Testing Sample value to_db from_db routine",
    48: "Testing Sample value to_display from_display routine",
}

# (line, member, args) of every field call of a passing run, in order
CALLS = [
    (7, "validate", (None,)),
    (10, "to_db", (I,)),
    (12, "from_db", (D,)),
    (15, "from_display", ("a",)),
    (15, "from_display", ("b",)),
    (17, "to_display", (I,)),
    (19, "guess_value", (I,)),
    (22, "to_db", (D,)),
    (24, "from_db", (I,)),
    (26, "from_display", (I,)),
    (29, "to_display", ("a",)),
    (29, "to_display", ("b",)),
    (32, "to_db", (None,)),
    (34, "from_db", (None,)),
    (36, "get_value", (None,)),
    (38, "from_display", (None,)),
    (40, "to_display", (None,)),
    (47, "to_db", (SAMPLE,)),
    (47, "from_db", (Wrapped("to_db", SAMPLE),)),
    (49, "to_display", (SAMPLE,)),
    (49, "from_display", (Wrapped("to_display", SAMPLE),)),
]

PARAMS = {"cls", "field", "db_value", "internal_value", "display_values"}


def expected_log(before=10**6, internal_form=True):
    return [(msg, ROUTINE, line, field_test.__file__)
            for line, msg in LOG_STEPS.items()
            if line < before and (internal_form or line != 44)]


def expected_calls(upto=10**6):
    return [("call", m, a, line) for line, m, a in CALLS if line <= upto]


def run(fake, display_values=None, db=D, internal=I):
    if display_values is None:
        display_values = list(DISPLAY)
    return FieldTest.simple_field_test(fake, db, internal, display_values)


def assert_routine_line(exc, line):
    entries = routine_entries(exc, ROUTINE)
    assert [e.lineno for e in entries] == [line]


def assert_check_failed(exc, line):
    assert type(exc) is AssertionError
    assert exc.args == () and str(exc) == ""
    last = traceback.extract_tb(exc.__traceback__)[-1]
    assert (last.filename, last.name, last.lineno) == (field_test.__file__, ROUTINE, line)


# ---------------------------------------------------------------- passing runs

@pytest.mark.parametrize("internal_form, n_messages, n_sample_reads", [
    (int, 18, 5),
    ((str, int), 18, 5),
    (None, 17, 4),
    (False, 17, 4),
    (0, 17, 4),
])
def test_passing_run(internal_form, n_messages, n_sample_reads, log_records):
    fake = SimpleFake(internal_form=internal_form)
    assert run(fake) is None

    assert len(log_records) == n_messages
    assert log_lines(log_records) == expected_log(internal_form=bool(internal_form))
    assert all(r.args == () for r in log_records)
    assert fake.lines(("call",)) == expected_calls()
    assert fake.reads.count("sample") == n_sample_reads
    assert all(who == ROUTINE for _, _, _, who, _ in fake.events)

    # 43 reads the form while 42 is current; 45 reads sample then form while 44 is
    branch = [("get", "internal_form", None, 42)]
    if internal_form:
        branch += [("get", "sample", None, 44), ("get", "internal_form", None, 44)]
    assert [e for e in fake.lines() if 42 <= e[3] < 46] == branch

    # 47 and 49 fetch their three members under the log line, then call under their own
    w_db, w_disp = Wrapped("to_db", SAMPLE), Wrapped("to_display", SAMPLE)
    assert [e for e in fake.lines() if e[3] >= 46] == [
        ("get", "from_db", None, 46), ("get", "to_db", None, 46), ("get", "sample", None, 46),
        ("call", "to_db", (SAMPLE,), 47), ("call", "from_db", (w_db,), 47),
        ("get", "sample", None, 47),
        ("get", "from_display", None, 48), ("get", "to_display", None, 48),
        ("get", "sample", None, 48),
        ("call", "to_display", (SAMPLE,), 49), ("call", "from_display", (w_disp,), 49),
        ("get", "sample", None, 49),
    ]


@pytest.mark.parametrize("result", [False, 0, WRONG, None], ids=repr)
def test_validate_result_is_ignored(result, log_records):
    fake = SimpleFake(fail={("validate", (None,)): result})
    assert run(fake) is None
    assert len(log_records) == 18


# ---------------------------------------------------------------- failed checks

FAILURES = [
    (10, dict(fail={("to_db", (I,)): WRONG})),
    (12, dict(fail={("from_db", (D,)): WRONG})),
    (15, dict(fail={("from_display", ("b",)): WRONG})),
    (17, dict(fail={("to_display", (I,)): "c"})),
    (19, dict(fail={("guess_value", (I,)): WRONG})),
    (22, dict(fail={("to_db", (D,)): I})),
    (24, dict(fail={("from_db", (I,)): D})),
    (26, dict(fail={("from_display", (I,)): "a"})),
    (29, dict(fail={("to_display", ("b",)): "c"})),
    # falsy but not None: the None checks test identity, not truth
    (32, dict(fail={("to_db", (None,)): ""})),
    (34, dict(fail={("from_db", (None,)): 0})),
    (36, dict(fail={("get_value", (None,)): False})),
    (38, dict(fail={("from_display", (None,)): ()})),
    (40, dict(fail={("to_display", (None,)): []})),
    (45, dict(internal_form=str)),
    (47, dict(fail={("from_db", 4): SAMPLE + 1})),
    (49, dict(fail={("from_display", 5): str(SAMPLE)})),
]


@pytest.mark.parametrize("line, kwargs", FAILURES, ids=[f"line{l}" for l, _ in FAILURES])
def test_failed_check(line, kwargs, log_records):
    fake = SimpleFake(**kwargs)
    with pytest.raises(AssertionError) as info:
        run(fake)
    exc = info.value
    assert_check_failed(exc, line)
    assert_routine_line(exc, line)
    assert log_lines(log_records) == expected_log(before=line)
    # nothing after the failing check ran
    assert fake.lines(("call",)) == expected_calls(upto=line)

    frame = last_frame(exc)
    assert frame.f_code.co_name == ROUTINE
    loc = frame.f_locals
    assert set(loc) == (PARAMS | {"value"} if line >= 15 else PARAMS)
    assert loc["field"] is fake and loc["cls"] is FieldTest
    if line >= 15:
        assert loc["value"] == "b"


def test_failure_inside_except_block_is_chained():
    fake = SimpleFake(fail={("to_db", (I,)): WRONG})
    try:
        raise KeyError("outer")
    except KeyError as exc:
        outer = exc
        with pytest.raises(AssertionError) as info:
            run(fake)
    assert info.value.__context__ is outer
    assert info.value.__cause__ is None


@pytest.mark.parametrize("line, member", [
    (32, "to_db"), (34, "from_db"), (36, "get_value"),
    (38, "from_display"), (40, "to_display"),
])
def test_none_checks_use_identity(line, member, log_records):
    lookalike = EqualsNone()
    fake = SimpleFake(fail={(member, (None,)): lookalike})
    with pytest.raises(AssertionError) as info:
        run(fake)
    assert_check_failed(info.value, line)
    assert lookalike.compared == []
    assert log_lines(log_records) == expected_log(before=line)


def test_nan_returned_unchanged_fails_line_12(log_records):
    nan = float("nan")
    fake = SimpleFake(internal=nan)
    with pytest.raises(AssertionError) as info:
        run(fake, internal=nan)
    assert_check_failed(info.value, 12)
    assert fake.calls[-1] == ("from_db", (D,))
    assert log_lines(log_records) == expected_log(before=12)


# Outcomes of ``result == expected`` that are not bools: None means the run passes.
OUTCOMES = [
    pytest.param(lambda: Truthiness(True), None, id="truthy"),
    pytest.param(lambda: Truthiness(False), AssertionError, id="falsy"),
    pytest.param(lambda: 1, None, id="one"),
    pytest.param(lambda: [], AssertionError, id="empty-list"),
    pytest.param(lambda: NotImplemented, AssertionError, id="not-implemented"),
    pytest.param(lambda: Truthiness(BoolError("truth")), BoolError, id="bool-raises"),
]
SITES = [
    pytest.param(10, ("to_db", (I,)), id="line10"),
    pytest.param(15, ("from_display", ("a",)), id="line15"),
    pytest.param(47, ("from_db", 4), id="line47"),
]


@pytest.mark.parametrize("line, key", SITES)
@pytest.mark.parametrize("make_outcome, raises", OUTCOMES)
def test_comparison_outcome_truth(line, key, make_outcome, raises, log_records):
    fake = SimpleFake(fail={key: EqResult(make_outcome())})
    if raises is None:
        assert run(fake) is None
        assert len(log_records) == 18
        return
    with pytest.raises(raises) as info:
        run(fake)
    if raises is AssertionError:
        assert_check_failed(info.value, line)
    else:
        assert str(info.value) == "truth"
        assert_routine_line(info.value, line)
    assert log_lines(log_records) == expected_log(before=line)


# ---------------------------------------------------------------- display values

class GetItemOnly:
    def __init__(self, items):
        self._items = list(items)

    def __getitem__(self, index):
        return self._items[index]


class NonIteratorFromIter:
    def __iter__(self):
        return 1


class IterError(Exception):
    pass


class BreaksOnSecondElement:
    def __init__(self):
        self.requests = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.requests += 1
        if self.requests == 2:
            raise IterError("second element")
        return "a"


class OwnContains(list):
    def __contains__(self, item):
        return False


ABSENT = object()

DISPLAY_CASES = [
    # factory, outcome (None = passes), from_display arguments before the failure, value
    pytest.param(lambda: ("a", "b"), None, None, None, id="tuple"),
    pytest.param(lambda: GetItemOnly("ab"), None, None, None, id="getitem-only"),
    pytest.param(lambda: [], (AssertionError, "", 17), [], ABSENT, id="empty"),
    pytest.param(lambda: (v for v in "ab"), (AssertionError, "", 17),
                 [("a",), ("b",)], "b", id="generator"),
    pytest.param(lambda: OwnContains("ab"), (AssertionError, "", 17),
                 [("a",), ("b",)], "b", id="own-contains"),
    pytest.param(lambda: 5, (TypeError, "'int' object is not iterable", 14),
                 [], ABSENT, id="int"),
    pytest.param(lambda: NonIteratorFromIter(),
                 (TypeError, "iter() returned non-iterator of type 'int'", 14),
                 [], ABSENT, id="iter-returns-int"),
    pytest.param(lambda: BreaksOnSecondElement(), (IterError, "second element", 14),
                 [("a",)], "a", id="next-raises"),
]


@pytest.mark.parametrize("make, outcome, from_display_args, value", DISPLAY_CASES)
def test_display_values(make, outcome, from_display_args, value, log_records):
    fake = SimpleFake()
    display_values = make()
    if outcome is None:
        assert run(fake, display_values) is None
        assert log_lines(log_records) == expected_log()
        return
    exc_type, message, line = outcome
    with pytest.raises(exc_type) as info:
        run(fake, display_values)
    exc = info.value
    assert type(exc) is exc_type and str(exc) == message
    assert_routine_line(exc, line)
    if exc_type is AssertionError:
        assert_check_failed(exc, line)
    assert log_lines(log_records) == expected_log(before=line)
    assert fake.calls_of("from_display") == from_display_args

    frame = [f for f, _ in traceback.walk_tb(exc.__traceback__)
             if f.f_code.co_name == ROUTINE][0]
    assert frame.f_locals.get("value", ABSENT) == value


class LineIterable:
    """Iterable that notes the routine's current line at each iter()/next()."""

    def __init__(self, items):
        self.items = list(items)
        self.seen = []

    def _note(self, what):
        f = sys._getframe(2)
        self.seen.append((what, f.f_code.co_name, f.f_lineno))

    def __iter__(self):
        self._note("iter")
        return LineIterator(self)


class LineIterator:
    def __init__(self, owner):
        self.owner = owner
        self.pos = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.owner._note("next")
        if self.pos == len(self.owner.items):
            raise StopIteration
        self.pos += 1
        return self.owner.items[self.pos - 1]


def test_loop_requests_run_under_previous_then_body_line():
    display_values = LineIterable(DISPLAY)
    assert run(SimpleFake(), display_values) is None
    assert {who for _, who, _ in display_values.seen} == {ROUTINE}
    assert [(what, line) for what, _, line in display_values.seen] == [
        # loop at 14: first request under 13, later ones under 15
        ("iter", 13), ("next", 13), ("next", 15), ("next", 15),
        # membership at 17 iterates the container
        ("iter", 17), ("next", 17),
        # loop at 28, with the membership test of 29 inside each pass
        ("iter", 27), ("next", 27),
        ("iter", 29), ("next", 29),
        ("next", 29),
        ("iter", 29), ("next", 29), ("next", 29),
        ("next", 29),
    ]


# ---------------------------------------------------------------- sample and forms

SAMPLE_CASES = [
    # fake arguments, outcome: None (passes) or (exception type, line)
    pytest.param(dict(sample=lambda: [1, 2], internal_form=list), None, id="fresh-equal-lists"),
    # each use reads anew: the round trips see 6 and 7, never the 5 of line 45
    pytest.param(dict(sample_reads=[5, 6, 6, 7, 7]), None, id="read-anew"),
    pytest.param(dict(sample_reads=[5, 5, 6]), (AssertionError, 47), id="unequal-at-47"),
    pytest.param(dict(sample_reads=[5, 5, 5, 5, 6]), (AssertionError, 49), id="unequal-at-49"),
    pytest.param(dict(internal_form=3), (TypeError, 45), id="form-not-a-class"),
]


@pytest.mark.parametrize("kwargs, outcome", SAMPLE_CASES)
def test_sample(kwargs, outcome, log_records):
    fake = SimpleFake(**kwargs)
    if outcome is None:
        assert run(fake) is None
        assert len(log_records) == 18
        assert fake.reads.count("sample") == 5
        return
    exc_type, line = outcome
    with pytest.raises(exc_type) as info:
        run(fake)
    assert type(info.value) is exc_type
    assert_routine_line(info.value, line)
    if exc_type is TypeError:
        with pytest.raises(TypeError) as plain:
            isinstance(SAMPLE, 3)
        assert str(info.value) == str(plain.value)
    assert log_lines(log_records) == expected_log(before=line)


# ---------------------------------------------------------------- exceptions pass through

class FieldError(Exception):
    pass


PASS_THROUGH = [
    pytest.param(7, lambda e: dict(fail={("validate", (None,)): Raise(e)}), id="validate-7"),
    pytest.param(15, lambda e: dict(fail={("from_display", 2): Raise(e)}), id="from_display-15"),
    pytest.param(17, lambda e: dict(fail={("to_display", (I,)): Raise(e)}), id="to_display-17"),
    pytest.param(40, lambda e: dict(fail={("to_display", (None,)): Raise(e)}), id="to_display-40"),
    pytest.param(43, lambda e: dict(raise_on_read={"internal_form": e}), id="read-form-43"),
    pytest.param(43, lambda e: dict(internal_form=Truthiness(e)), id="form-truth-43"),
    pytest.param(45, lambda e: dict(raise_on_read={"sample": e}), id="read-sample-45"),
    pytest.param(47, lambda e: dict(fail={("to_db", 4): Raise(e)}), id="to_db-47"),
    pytest.param(49, lambda e: dict(fail={("from_display", 5): Raise(e)}), id="from_display-49"),
    pytest.param(19, lambda e: dict(missing={"guess_value"}), id="missing-member-19"),
]


@pytest.mark.parametrize("line, make_kwargs", PASS_THROUGH)
def test_field_exception_passes_through(line, make_kwargs, log_records):
    raised = FieldError("from the field")
    kwargs = make_kwargs(raised)
    fake = SimpleFake(**kwargs)
    with pytest.raises(Exception) as info:
        run(fake)
    exc = info.value
    if "missing" in kwargs:
        assert type(exc) is AttributeError
    else:
        assert exc is raised and exc.args == ("from the field",)
    entries = traceback.extract_tb(exc.__traceback__)
    mine = [i for i, e in enumerate(entries) if e.name == ROUTINE]
    assert len(mine) == 1
    assert entries[mine[0]].filename == field_test.__file__
    assert entries[mine[0]].lineno == line
    # the field's own entries follow the routine's
    assert entries[mine[0] + 1].filename == fakes.__file__
    assert log_lines(log_records) == expected_log(before=line)


# ---------------------------------------------------------------- logging

MESSAGES = list(LOG_STEPS.values())


@pytest.mark.parametrize("where", ["module", "builtins"])
def test_logging_replacement_receives_each_message(where, monkeypatch, log_records):
    check_logging_replacement(where, monkeypatch, log_records, lambda: run(SimpleFake()), MESSAGES)


def test_logging_is_looked_up_at_every_step(monkeypatch):
    first, second, third = LogRecorder(), LogRecorder(), LogRecorder()
    monkeypatch.setattr(field_test, "logging", first)

    def rebind_module(*args):
        field_test.logging = second
        return I

    def rebind_info(*args):
        second.info = third.info
        return I

    fake = SimpleFake(fail={("from_db", (D,)): Call(rebind_module),
                            ("guess_value", (I,)): Call(rebind_info)})
    assert run(fake) is None
    got = lambda rec: [args[0] for args, _ in rec.calls]
    assert got(first) == [LOG_STEPS[9], LOG_STEPS[11]]
    assert got(second) == [LOG_STEPS[13], LOG_STEPS[16], LOG_STEPS[18]]
    assert got(third) == [m for line, m in LOG_STEPS.items() if line > 19]


def test_missing_logging_fails_at_first_log_step(monkeypatch, log_records):
    assert not hasattr(builtins, "logging")
    monkeypatch.delattr(field_test, "logging")
    fake = SimpleFake()
    with pytest.raises(NameError) as info:
        run(fake)
    assert str(info.value) == "name 'logging' is not defined"
    assert_routine_line(info.value, 9)
    assert fake.calls == [("validate", (None,))]
    assert log_records == []


def test_logging_info_error_passes_through(monkeypatch):
    raised = FieldError("info")
    recorder = LogRecorder(fail_at=3, exc=raised)
    monkeypatch.setattr(field_test, "logging", recorder)
    fake = SimpleFake()
    with pytest.raises(FieldError) as info:
        run(fake)
    assert info.value is raised
    assert_routine_line(info.value, 13)
    assert [m for m, _ in fake.calls] == ["validate", "to_db", "from_db"]


# ---------------------------------------------------------------- re-entry

def test_nested_call_from_field_method(log_records):
    inner_fails = SimpleFake(fail={("to_db", (I,)): WRONG})
    inner = SimpleFake()
    caught = []

    def nested(value):
        try:
            FieldTest.simple_field_test(inner_fails, D, I, list(DISPLAY))
        except AssertionError as exc:
            caught.append(exc)
        FieldTest.simple_field_test(inner, D, I, list(DISPLAY))
        # the outer call's frame is current again (nested <- _call <- method <- routine)
        f = sys._getframe(3)
        caught.append((f.f_code.co_name, f.f_lineno))
        return value

    outer = SimpleFake(fail={("guess_value", (I,)): Call(nested)})
    assert run(outer) is None

    exc, outer_line = caught
    assert outer_line == (ROUTINE, 19)
    assert_check_failed(exc, 10)
    assert_routine_line(exc, 10)
    assert inner.lines(("call",)) == expected_calls()
    assert outer.lines(("call",)) == expected_calls()
    full = expected_log()
    assert log_lines(log_records) == (
        expected_log(before=19) + expected_log(before=10) + full
        + [e for e in full if e[2] > 19])


# ---------------------------------------------------------------- interpreter servicing

class Interrupt(Exception):
    pass


def _raise_interrupt():
    raise Interrupt("pending")


def _pending_call_setup():
    testcapi = pytest.importorskip("_testcapi")
    # a C-level from_display that schedules a pending call raising Interrupt
    return testcapi._pending_threadfunc, True, [_raise_interrupt, _raise_interrupt]


def _async_exc_setup():
    set_async_exc = ctypes.PyDLL(None).PyThreadState_SetAsyncExc
    set_async_exc.argtypes = (ctypes.c_ulong, ctypes.py_object)
    set_async_exc.restype = ctypes.c_int
    post = functools.partial(set_async_exc, threading.get_ident())
    # from_display(Interrupt) posts Interrupt to this thread and returns 1
    return post, 1, [Interrupt, Interrupt]


@pytest.mark.parametrize("setup", [_pending_call_setup, _async_exc_setup],
                         ids=["pending-call", "async-exception"])
def test_loop_services_interpreter_between_passes(setup, log_records):
    from_display, internal, display_values = setup()
    fake = SimpleFake(internal=internal, display=())
    # C callables run no bytecode, so only the loop's own servicing can raise
    fake.__dict__["from_display"] = from_display
    with pytest.raises(Interrupt) as info:
        run(fake, display_values, internal=internal)
    assert_routine_line(info.value, 14)
    assert log_lines(log_records) == expected_log(before=14)
    assert [n for k, n, *_ in fake.events if n == "from_display"] == ["from_display"]


# ---------------------------------------------------------------- optimisation

def test_checks_survive_optimisation():
    script = textwrap.dedent(f"""
        import sys, traceback
        sys.path.insert(0, {os.path.dirname(fakes.__file__)!r})
        from fakes import SimpleFake, WRONG
        from field_test import FieldTest
        try:
            FieldTest.simple_field_test(
                SimpleFake(fail={{("to_db", ("I",)): WRONG}}), "D", "I", ["a", "b"])
        except AssertionError as exc:
            print("failed", traceback.extract_tb(exc.__traceback__)[-1].lineno)
        else:
            print("passed")
        print(sys.flags.optimize)
    """)
    for flag in ("-O", "-OO"):
        out = subprocess.run([sys.executable, flag, "-c", script],
                             capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout.split() == ["failed", "10", str(len(flag) - 1)]
