"""Steps, lines and messages of FieldTest.runtime_field_test."""

import builtins
import os
import subprocess
import sys
import textwrap
import traceback

import pytest

import fakes
import field_test
from fakes import (
    WRONG, AlwaysEqual, BoolError, Call, EqResult, EqualsNone, LogRecorder, Raise,
    RuntimeFake, Truthiness, Wrapped, last_frame, log_lines, routine_entries,
    check_logging_replacement,
)
from field_test import FieldTest

ROUTINE = "runtime_field_test"
D, I, R, V, T, N = "D", "I", "R", "V", "T", "N"
ITEMS = (7, "seven")  # the fake's default sample
OMIT = object()        # none_value left to its default

# line -> message of every log step, in step order
LOG_STEPS = {
    55: "Testing db value to internal value",
    57: "Testing internal value to db value",
    59: "Testing internal value to display value",
    61: "Testing internal value to get runtime value",
    63: "Testing display value to internal value",
    65: "Testing runtime value to internal value",
    67: "Testing display value to internal value",
    69: "Testing guess internal value",
    71: "Testing guess internal value",
    73: "Testing guess detail value",
    76: "Testing passthrough from db value",
    78: "Testing passthrough to db value",
    80: "Testing passthrough to display value",
    82: "Testing passthrough to display value with detail value",
    84: "Testing passthrough get value with runtime value",
    86: "Testing passthrough from display value with runtime",
    88: "Testing passthrough from display value without runtime",
    91: "Testing None to db value",
    93: "Testing None from db value",
    95: "Testing None get value",
    97: "Testing None from display value",
    99: "Testing None to display value",
    102: "Testing Sample value generation",
    104: "Testing Sample value infernal value type",
    107: "Testing Sample value runtime value type",
    109: "Testing Sample value to_db from_db routine",
    111: "Testing Sample value to_display from_display routine",
}


def calls(nv):
    """(step line, member, args, line current during the call) of a passing run."""
    w_db = Wrapped("to_db", ITEMS)
    w_disp, w_det = Wrapped("to_display", ITEMS), Wrapped("detail", ITEMS)
    table = [
        (56, "from_db", (D,)), (58, "to_db", (I,)), (60, "to_display", (I,)),
        (62, "get_value", (I,)), (64, "from_display", (V, T)), (66, "from_runtime", (R,)),
        (68, "from_display", (V, nv)), (70, "guess_value", (I,)), (72, "guess_value", (V,)),
        (74, "guess_value", (T,)), (77, "from_db", (I,)), (79, "to_db", (D,)),
        (81, "to_display", (V,)), (83, "to_display", (V, T)), (85, "get_value", (I, R)),
        (87, "from_display", (I, R)), (89, "from_display", (I,)),
        (92, "to_db", (None,)), (94, "from_db", (None,)), (96, "get_value", (None,)),
        (98, "from_display", (None,)), (100, "to_display", (None,)),
    ]
    rows = [(line, m, a, line) for line, m, a in table]
    # calls with unpacked arguments do not move the current line
    rows += [(110, "to_db", ITEMS, 109), (110, "from_db", (w_db,), 110),
             (112, "to_display", ITEMS, 111), (112, "from_display", (w_disp, w_det), 111)]
    return rows


def expected_calls(nv=None, upto=10**6):
    return [("call", m, a, seen) for line, m, a, seen in calls(nv) if line <= upto]


def expected_log(before=10**6, internal_form=True, runtime_form=True):
    skip = {104} if not internal_form else set()
    skip |= {107} if not runtime_form else set()
    return [(msg, ROUTINE, line, field_test.__file__)
            for line, msg in LOG_STEPS.items() if line < before and line not in skip]


def run(fake, nv=OMIT, internal=I):
    args = (fake, D, internal, R, V, T)
    if nv is OMIT:
        return FieldTest.runtime_field_test(*args)
    return FieldTest.runtime_field_test(*args, nv)


def make_fake(nv=OMIT, **kwargs):
    return RuntimeFake(none=None if nv is OMIT else nv, **kwargs)


def assert_routine_line(exc, line):
    assert [e.lineno for e in routine_entries(exc, ROUTINE)] == [line]


def assert_check_failed(exc, line):
    assert type(exc) is AssertionError
    assert exc.args == () and str(exc) == ""
    last = traceback.extract_tb(exc.__traceback__)[-1]
    assert (last.filename, last.name, last.lineno) == (field_test.__file__, ROUTINE, line)


# ---------------------------------------------------------------- passing runs

FORMS = [
    # internal_form, runtime_form, messages, sample reads
    pytest.param(int, str, 27, 6, id="both"),
    pytest.param(None, None, 25, 4, id="neither"),
    pytest.param(None, str, 26, 5, id="runtime-only"),
    pytest.param(int, None, 26, 5, id="internal-only"),
    pytest.param((bytes, int), (str,), 27, 6, id="class-tuples"),
    pytest.param(False, 0, 25, 4, id="false-and-zero"),
]


@pytest.mark.parametrize("nv", [OMIT, None, N], ids=["default", "None", "N"])
@pytest.mark.parametrize("internal_form, runtime_form, n_messages, n_sample_reads", FORMS)
def test_passing_run(internal_form, runtime_form, n_messages, n_sample_reads, nv,
                     log_records):
    fake = make_fake(nv, internal_form=internal_form, runtime_form=runtime_form)
    assert run(fake, nv) is None

    assert len(log_records) == n_messages
    assert log_lines(log_records) == expected_log(
        internal_form=bool(internal_form), runtime_form=bool(runtime_form))
    assert all(r.args == () for r in log_records)
    assert fake.lines(("call",)) == expected_calls(None if nv is OMIT else nv)
    assert fake.reads.count("sample") == n_sample_reads
    assert all(who == ROUTINE for _, _, _, who, _ in fake.events)

    # 103 and 106 read their forms under the line current before them
    branch = [("get", "internal_form", None, 102)]
    if internal_form:
        branch += [("get", "sample", None, 104), ("item", 0, None, 104),
                   ("get", "internal_form", None, 104)]
    branch += [("get", "runtime_form", None, 104 if internal_form else 102)]
    if runtime_form:
        branch += [("get", "sample", None, 107), ("item", 1, None, 107),
                   ("get", "runtime_form", None, 107)]
    assert [e for e in fake.lines() if 102 <= e[3] < 109] == branch

    w_db = Wrapped("to_db", ITEMS)
    w_disp, w_det = Wrapped("to_display", ITEMS), Wrapped("detail", ITEMS)
    assert [e for e in fake.lines() if e[3] >= 109] == [
        ("get", "from_db", None, 109), ("get", "to_db", None, 109),
        ("get", "sample", None, 109), ("call", "to_db", ITEMS, 109),
        ("call", "from_db", (w_db,), 110), ("get", "sample", None, 110),
        ("item", 0, None, 110),
        ("get", "from_display", None, 111), ("get", "to_display", None, 111),
        ("get", "sample", None, 111), ("call", "to_display", ITEMS, 111),
        ("call", "from_display", (w_disp, w_det), 111), ("get", "sample", None, 111),
    ]


# ---------------------------------------------------------------- failed checks

# line -> wrong result for the call made at that line (keyed as in ``calls``)
WRONG_RESULTS = {
    56: WRONG, 58: WRONG,
    60: [V, N],           # a list never equals the expected pair
    62: (I, WRONG), 64: (R, I), 66: WRONG, 68: (I, None), 70: (I, R), 72: (V, N),
    74: (I, N), 77: D, 79: I, 81: (V, T), 83: (V, N), 85: (I, N), 87: (I, N),
    89: (I, R),
    92: "", 94: 0,        # falsy but not None
    96: [None, None], 98: None, 100: (None,),
}
FAILURES = [(line, dict(fail={(m, a): WRONG_RESULTS[line]}))
            for line, m, a, _ in calls(N) if line in WRONG_RESULTS]
FAILURES += [
    (105, dict(internal_form=str)),
    (108, dict(runtime_form=int)),
    (110, dict(fail={("from_db", 4): ITEMS[0] + 1})),
    (112, dict(fail={("from_display", 6): list(ITEMS)})),
]


@pytest.mark.parametrize("line, kwargs", FAILURES, ids=[f"line{l}" for l, _ in FAILURES])
def test_failed_check(line, kwargs, log_records):
    fake = make_fake(N, **kwargs)
    with pytest.raises(AssertionError) as info:
        run(fake, N)
    exc = info.value
    assert_check_failed(exc, line)
    assert_routine_line(exc, line)
    assert log_lines(log_records) == expected_log(before=line)
    # nothing after the failing check ran
    assert fake.lines(("call",)) == expected_calls(N, upto=line)

    frame = last_frame(exc)
    assert frame.f_code.co_name == ROUTINE
    assert frame.f_locals == {
        "cls": FieldTest, "field": fake, "db_value": D, "internal_value": I,
        "runtime_value": R, "display_value": V, "detail_value": T, "none_value": N}


@pytest.mark.parametrize("line, member", [(92, "to_db"), (94, "from_db")])
def test_none_checks_use_identity(line, member, log_records):
    lookalike = EqualsNone()
    fake = make_fake(fail={(member, (None,)): lookalike})
    with pytest.raises(AssertionError) as info:
        run(fake)
    assert_check_failed(info.value, line)
    assert lookalike.compared == []
    assert log_lines(log_records) == expected_log(before=line)


def test_nan_returned_unchanged_fails_line_56(log_records):
    nan = float("nan")
    fake = make_fake(internal=nan)
    with pytest.raises(AssertionError) as info:
        run(fake, internal=nan)
    assert_check_failed(info.value, 56)
    assert fake.calls == [("from_db", (D,))]
    assert log_lines(log_records) == expected_log(before=56)


def test_nan_inside_pairs_counts_as_equal_to_itself(log_records):
    # Scalar checks get results that equal anything; pair checks get the very
    # NaN object back, which tuple equality accepts by identity.
    nan = float("nan")
    fake = make_fake(internal=nan, fail={
        ("from_db", (D,)): AlwaysEqual(), ("from_runtime", (R,)): AlwaysEqual(),
        ("from_db", (nan,)): AlwaysEqual()})
    assert run(fake, internal=nan) is None
    assert len(log_records) == 27


OUTCOMES = [
    pytest.param(lambda: Truthiness(True), None, id="truthy"),
    pytest.param(lambda: Truthiness(False), AssertionError, id="falsy"),
    pytest.param(lambda: 1, None, id="one"),
    pytest.param(lambda: [], AssertionError, id="empty-list"),
    pytest.param(lambda: NotImplemented, AssertionError, id="not-implemented"),
    pytest.param(lambda: Truthiness(BoolError("truth")), BoolError, id="bool-raises"),
]
SITES = [
    pytest.param(56, ("from_db", (D,)), id="line56"),
    pytest.param(60, ("to_display", (I,)), id="line60-pair"),
    pytest.param(110, ("from_db", 4), id="line110"),
    pytest.param(112, ("from_display", 6), id="line112"),
]


@pytest.mark.parametrize("line, key", SITES)
@pytest.mark.parametrize("make_outcome, raises", OUTCOMES)
def test_comparison_outcome_truth(line, key, make_outcome, raises, log_records):
    fake = make_fake(fail={key: EqResult(make_outcome())})
    if raises is None:
        assert run(fake) is None
        assert len(log_records) == 27
        return
    with pytest.raises(raises) as info:
        run(fake)
    if raises is AssertionError:
        assert_check_failed(info.value, line)
    else:
        assert str(info.value) == "truth"
        assert_routine_line(info.value, line)
    assert log_lines(log_records) == expected_log(before=line)


# ---------------------------------------------------------------- sample and forms

def _new_pair():
    return tuple([7, "seven"])


SAMPLE_CASES = [
    # fake arguments, outcome: None (passes) or (exception type, line)
    pytest.param(dict(sample=[7, "seven"]), None, id="list"),
    pytest.param(dict(sample=[7, "seven"], fail={("from_display", 6): ITEMS}),
                 (AssertionError, 112), id="list-vs-tuple-result"),
    pytest.param(dict(sample=_new_pair), None, id="fresh-tuple-each-read"),
    # 110 compares with item 0 of its second read, 112 round-trips its own reads
    pytest.param(dict(sample_reads=[ITEMS, ITEMS, (8, "x"), (8, "y"), (9, "z"), (9, "z")]),
                 None, id="read-anew"),
    pytest.param(dict(sample_reads=[ITEMS, ITEMS, ITEMS, (8, "seven")]),
                 (AssertionError, 110), id="second-read-differs-at-110"),
    pytest.param(dict(sample=(7,)), (IndexError, 108), id="one-item"),
    pytest.param(dict(sample=1), (TypeError, 105), id="int-with-internal-form"),
    pytest.param(dict(internal_form=3), (TypeError, 105), id="internal-form-not-a-class"),
    pytest.param(dict(runtime_form="str"), (TypeError, 108), id="runtime-form-not-a-class"),
]


@pytest.mark.parametrize("kwargs, outcome", SAMPLE_CASES)
def test_sample(kwargs, outcome, log_records):
    fake = make_fake(**kwargs)
    if outcome is None:
        assert run(fake) is None
        assert len(log_records) == 27
        assert fake.reads.count("sample") == 6
        return
    exc_type, line = outcome
    with pytest.raises(exc_type) as info:
        run(fake)
    exc = info.value
    assert type(exc) is exc_type
    assert_routine_line(exc, line)
    assert log_lines(log_records) == expected_log(before=line)
    # the interpreter's own wording for the same operation
    if exc_type is not AssertionError:
        sample = kwargs.get("sample", ITEMS)
        form = kwargs.get("internal_form", int) if line == 105 else kwargs.get("runtime_form", str)
        with pytest.raises(exc_type) as plain:
            isinstance(sample[0 if line == 105 else 1], form)
        assert str(exc) == str(plain.value)


def _unpack_message(bound, value):
    with pytest.raises(TypeError) as plain:
        bound(*value)
    return str(plain.value)


@pytest.mark.parametrize("line, kwargs, callee, value", [
    (110, dict(sample=1, internal_form=None, runtime_form=None), "to_db", 1),
    (112, dict(fail={("to_display", 5): 2.5}), "from_display", 2.5),
])
def test_unpacking_a_non_iterable(line, kwargs, callee, value, log_records):
    fake = make_fake(**kwargs)
    with pytest.raises(TypeError) as info:
        run(fake)
    assert_routine_line(info.value, line)
    bound = object.__getattribute__(fake, callee)
    type_name = type(value).__name__
    assert str(info.value) == _unpack_message(bound, value)
    assert str(info.value) == (f"{fakes.__name__}.RuntimeFake.{callee}() "
                               f"argument after * must be an iterable, not {type_name}")
    assert log_lines(log_records) == expected_log(
        before=line, internal_form=bool(fake._forms["internal_form"]),
        runtime_form=bool(fake._forms["runtime_form"]))
    if line == 110:
        # from_db and to_db were fetched but to_db never called with the sample
        assert fake.lines()[-3:] == [("get", "from_db", None, 109), ("get", "to_db", None, 109),
                                     ("get", "sample", None, 109)]


# ---------------------------------------------------------------- exceptions pass through

class FieldError(Exception):
    pass


PASS_THROUGH = [
    pytest.param(64, lambda e: dict(fail={("from_display", 1): Raise(e)}), id="from_display-64"),
    pytest.param(66, lambda e: dict(fail={("from_runtime", (R,)): Raise(e)}), id="from_runtime-66"),
    pytest.param(74, lambda e: dict(fail={("guess_value", (T,)): Raise(e)}), id="guess_value-74"),
    pytest.param(96, lambda e: dict(fail={("get_value", (None,)): Raise(e)}), id="get_value-96"),
    pytest.param(103, lambda e: dict(internal_form=Truthiness(e)), id="form-truth-103"),
    pytest.param(105, lambda e: dict(raise_on_read={"sample": e}), id="read-sample-105"),
    pytest.param(106, lambda e: dict(raise_on_read={"runtime_form": e}), id="read-form-106"),
    pytest.param(106, lambda e: dict(internal_form=None, runtime_form=Truthiness(e)),
                 id="form-truth-106"),
    pytest.param(110, lambda e: dict(fail={("to_db", 4): Raise(e)}), id="to_db-110"),
    pytest.param(112, lambda e: dict(fail={("to_display", 5): Raise(e)}), id="to_display-112"),
    pytest.param(66, lambda e: dict(missing={"from_runtime"}), id="missing-member-66"),
]


@pytest.mark.parametrize("line, make_kwargs", PASS_THROUGH)
def test_field_exception_passes_through(line, make_kwargs, log_records):
    raised = FieldError("from the field")
    kwargs = make_kwargs(raised)
    fake = make_fake(**kwargs)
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
    assert (entries[mine[0]].filename, entries[mine[0]].lineno) == (field_test.__file__, line)
    # the field's own entries follow the routine's
    assert entries[mine[0] + 1].filename == fakes.__file__
    # the failures at 106 and before never reach the runtime branch's log line
    skipped = kwargs.get("internal_form", int) is None
    assert log_lines(log_records) == expected_log(before=line, internal_form=not skipped)


# ---------------------------------------------------------------- logging

MESSAGES = list(LOG_STEPS.values())


@pytest.mark.parametrize("where", ["module", "builtins"])
def test_logging_replacement_receives_each_message(where, monkeypatch, log_records):
    check_logging_replacement(where, monkeypatch, log_records, lambda: run(make_fake()), MESSAGES)


def test_logging_is_looked_up_at_every_step(monkeypatch):
    first, second, third = LogRecorder(), LogRecorder(), LogRecorder()
    monkeypatch.setattr(field_test, "logging", first)

    def rebind_module(*args):
        field_test.logging = second
        return I

    def rebind_info(*args):
        second.info = third.info
        return I

    fake = make_fake(fail={("from_db", (D,)): Call(rebind_module),
                           ("from_runtime", (R,)): Call(rebind_info)})
    assert run(fake) is None
    got = lambda rec: [args[0] for args, _ in rec.calls]
    assert got(first) == [LOG_STEPS[55]]
    assert got(second) == [LOG_STEPS[line] for line in (57, 59, 61, 63, 65)]
    assert got(third) == [m for line, m in LOG_STEPS.items() if line > 66]


def test_missing_logging_fails_before_any_field_member(monkeypatch, log_records):
    assert not hasattr(builtins, "logging")
    monkeypatch.delattr(field_test, "logging")
    fake = make_fake()
    with pytest.raises(NameError) as info:
        run(fake)
    assert str(info.value) == "name 'logging' is not defined"
    assert_routine_line(info.value, 55)
    assert fake.events == []
    assert log_records == []


def test_logging_info_error_passes_through(monkeypatch):
    raised = FieldError("info")
    monkeypatch.setattr(field_test, "logging", LogRecorder(fail_at=3, exc=raised))
    fake = make_fake()
    with pytest.raises(FieldError) as info:
        run(fake)
    assert info.value is raised
    assert_routine_line(info.value, 59)
    assert fake.calls == [("from_db", (D,)), ("to_db", (I,))]


# ---------------------------------------------------------------- re-entry

def test_nested_call_from_field_method(log_records):
    inner_fails = make_fake(fail={("from_runtime", (R,)): WRONG})
    inner = make_fake(N)
    caught = []

    def nested(value):
        try:
            FieldTest.runtime_field_test(inner_fails, D, I, R, V, T)
        except AssertionError as exc:
            caught.append(exc)
        FieldTest.runtime_field_test(inner, D, I, R, V, T, N)
        # the outer call's frame is current again (nested <- _call <- method <- routine)
        f = sys._getframe(3)
        caught.append((f.f_code.co_name, f.f_lineno))
        return (I, None)

    outer = make_fake(fail={("guess_value", (V,)): Call(nested)})
    assert run(outer) is None

    exc, outer_line = caught
    assert outer_line == (ROUTINE, 72)
    assert_check_failed(exc, 66)
    assert_routine_line(exc, 66)
    assert inner.lines(("call",)) == expected_calls(N)
    assert outer.lines(("call",)) == expected_calls()
    full = expected_log()
    assert log_lines(log_records) == (
        expected_log(before=72) + expected_log(before=66) + full
        + [e for e in full if e[2] > 72])


# ---------------------------------------------------------------- optimisation

def test_checks_survive_optimisation():
    script = textwrap.dedent(f"""
        import sys, traceback
        sys.path.insert(0, {os.path.dirname(fakes.__file__)!r})
        from fakes import RuntimeFake, WRONG
        from field_test import FieldTest
        for key in [("from_db", ("D",)), ("from_db", 4)]:
            try:
                FieldTest.runtime_field_test(
                    RuntimeFake(fail={{key: WRONG}}), "D", "I", "R", "V", "T")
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
        assert out.stdout.split() == ["failed", "56", "failed", "110", str(len(flag) - 1)]
