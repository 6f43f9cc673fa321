"""Routine frames and traceback entries, as callers and field methods see them."""

import builtins
import inspect
import io
import sys
import traceback

import pytest

import field_test
from field_test import FieldTest
from shell_support import (
    MODULE_FILE, PARAMS, RUNTIME, RUNTIME_CALL_LINES, RUNTIME_LOG_LINES, SIMPLE,
    SIMPLE_CALL_LINES, SIMPLE_LOG_LINES, bound_locals, routine_entries, runtime_args,
    runtime_field, simple_args, simple_field, tb_entries,
)

KINDS = {
    "simple": (SIMPLE, simple_field, simple_args),
    "runtime": (RUNTIME, runtime_field, runtime_args),
}


def run(kind, field, *extra):
    r, _, make_args = KINDS[kind]
    return getattr(FieldTest, r.__name__)(field, *make_args(), *extra)


def fail(kind, field):
    with pytest.raises(BaseException) as info:
        run(kind, field)
    return info.value


# --------------------------------------------------------------------------
# While the routine runs

@pytest.mark.parametrize("kind, expected", [
    ("simple", SIMPLE_CALL_LINES), ("runtime", RUNTIME_CALL_LINES)])
def test_member_calls_see_routine_at_current_line(kind, expected):
    r, make_field, _ = KINDS[kind]
    field = make_field()
    assert run(kind, field) is None
    assert [(name, line) for name, _, _, line in field.calls] == expected
    assert {caller for _, _, caller, _ in field.calls} == {r.__name__}


def test_frame_builtins_are_the_builtins_module_whatever_the_global_says(monkeypatch):
    seen = []
    field = simple_field(hooks={"validate": lambda f, args, caller: seen.append(caller.f_builtins)})
    monkeypatch.setattr(field_test, "__builtins__", {"marker": 1})
    assert run("simple", field) is None
    assert seen == [vars(builtins)]
    assert seen[0] is vars(builtins)


class ReadRecorder:
    """Mixin: records the routine's current line at each read of a method,
    which happens before the step sets its own line for the call."""

    METHODS = {"validate", "to_db", "from_db", "to_display", "from_display",
               "guess_value", "get_value", "from_runtime"}

    def __getattribute__(self, name):
        if name in ReadRecorder.METHODS:
            reads = object.__getattribute__(self, "__dict__").setdefault("reads", [])
            reads.append((name, sys._getframe(1).f_lineno))
        return object.__getattribute__(self, name)


READS = {
    "simple": [("validate", 6), ("to_db", 9), ("from_db", 11), ("from_display", 13),
               ("from_display", 15), ("to_display", 16), ("guess_value", 18), ("to_db", 21),
               ("from_db", 23), ("from_display", 25), ("to_display", 27), ("to_display", 29),
               ("to_db", 31), ("from_db", 33), ("get_value", 35), ("from_display", 37),
               ("to_display", 39), ("from_db", 46), ("to_db", 46), ("from_display", 48),
               ("to_display", 48)],
    "runtime": [("from_db", 55), ("to_db", 57), ("to_display", 59), ("get_value", 61),
                ("from_display", 63), ("from_runtime", 65), ("from_display", 67),
                ("guess_value", 69), ("guess_value", 71), ("guess_value", 73), ("from_db", 76),
                ("to_db", 78), ("to_display", 80), ("to_display", 82), ("get_value", 84),
                ("from_display", 86), ("from_display", 88), ("to_db", 91), ("from_db", 93),
                ("get_value", 95), ("from_display", 97), ("to_display", 99), ("from_db", 109),
                ("to_db", 109), ("from_display", 111), ("to_display", 111)],
}


@pytest.mark.parametrize("kind", ["simple", "runtime"])
def test_methods_are_read_before_the_line_changes(kind):
    _, make_field, _ = KINDS[kind]
    field = make_field()
    field.__class__ = type("Recording", (ReadRecorder, type(field)), {})
    assert run(kind, field) is None
    assert field.reads == READS[kind]


@pytest.mark.parametrize("kind, member, line", [
    ("simple", "validate", 7), ("simple", "from_display", 15),
    ("runtime", "from_db", 56), ("runtime", "from_runtime", 66)])
def test_frame_while_running_and_after(kind, member, line):
    r, make_field, _ = KINDS[kind]
    seen = []

    def hook(field, args, frame):
        if not seen:
            seen.append(dict(
                frame=frame, code=frame.f_code, line=frame.f_lineno,
                globals=frame.f_globals, builtins=frame.f_builtins,
                back=frame.f_back, locals=dict(frame.f_locals)))

    here = sys._getframe()
    routine_read = getattr(FieldTest, r.__name__)
    assert routine_read(make_field(hooks={member: hook}), *KINDS[kind][2]()) is None
    [s] = seen
    assert s["code"] is r.__code__
    assert s["line"] == line
    assert s["globals"] is field_test.__dict__
    assert s["builtins"] is builtins.__dict__
    assert s["back"] is here
    assert s["locals"] == {}
    assert s["frame"].f_back is None
    assert sys._getframe() is here


@pytest.mark.parametrize("kind, lines", [
    ("simple", SIMPLE_LOG_LINES), ("runtime", RUNTIME_LOG_LINES)])
def test_log_records_name_routine_and_line(log_records, kind, lines):
    r, make_field, _ = KINDS[kind]
    run(kind, make_field())
    ours = [rec for rec in log_records if rec.pathname == MODULE_FILE]
    assert [rec.lineno for rec in ours] == lines
    assert {rec.funcName for rec in ours} == {r.__name__}
    assert len(ours) == len(log_records)


@pytest.mark.parametrize("kind, member, line", [
    ("simple", "guess_value", 19), ("runtime", "from_runtime", 66)])
def test_stack_inspection_sees_routine(kind, member, line):
    r, make_field, _ = KINDS[kind]
    seen = {}

    def hook(field, args, frame):
        seen["stack"] = [(fi.function, fi.lineno, fi.filename) for fi in inspect.stack()]
        seen["extracted"] = [(f.name, f.lineno, f.filename) for f in traceback.extract_stack()]
        out = io.StringIO()
        traceback.print_stack(file=out)
        seen["printed"] = out.getvalue()

    getattr(FieldTest, r.__name__)(make_field(hooks={member: hook}), *KINDS[kind][2]())
    me = sys._getframe().f_code.co_name
    entry = (r.__name__, line, MODULE_FILE)
    stack = seen["stack"]
    i = stack.index(entry)
    assert stack[i + 1][0] == me
    extracted = seen["extracted"]
    j = extracted.index(entry)
    assert extracted[j - 1][0] == me
    assert f'File "{MODULE_FILE}", line {line}, in {r.__name__}' in seen["printed"]


# --------------------------------------------------------------------------
# Check failures

SIMPLE_FAILURES = [
    (10, dict(changes={("to_db", (5,)): "6"}), None),
    (12, dict(changes={("from_db", ("5",)): 6}), None),
    (15, dict(changes={("from_display", ("five",)): 6}), "five"),
    (17, dict(changes={("to_display", (5,)): "6"}), "five"),
    (19, dict(changes={("guess_value", (5,)): 6}), "five"),
    (22, dict(changes={("to_db", ("5",)): "6"}), "five"),
    (24, dict(changes={("from_db", (5,)): 6}), "five"),
    (26, dict(changes={("from_display", (5,)): 6}), "five"),
    (29, dict(changes={("to_display", ("5",)): "6"}), "5"),
    (32, dict(changes={("to_db", (None,)): 0}), "five"),
    (34, dict(changes={("from_db", (None,)): 0}), "five"),
    (36, dict(changes={("get_value", (None,)): 0}), "five"),
    (38, dict(changes={("from_display", (None,)): 0}), "five"),
    (40, dict(changes={("to_display", (None,)): 0}), "five"),
    (45, dict(internal_form=str), "five"),
    (47, dict(changes={("from_db", ("7",)): 8}), "five"),
    (49, dict(changes={("from_display", ("7",)): 8}), "five"),
]
RUNTIME_FAILURES = [
    (56, dict(changes={("from_db", ("5",)): 6})),
    (58, dict(changes={("to_db", (5,)): "6"})),
    (60, dict(changes={("to_display", (5,)): ("x", None)})),
    (62, dict(changes={("get_value", (5,)): (5, "x")})),
    (64, dict(changes={("from_display", ("d", "det")): (6, "r")})),
    (66, dict(changes={("from_runtime", ("r",)): 6})),
    (68, dict(changes={("from_display", ("d", None)): (6, None)})),
    (70, dict(changes={("guess_value", (5,)): (6, None)})),
    (72, dict(changes={("guess_value", ("d",)): (6, None)})),
    (74, dict(changes={("guess_value", ("det",)): (6, "r")})),
    (77, dict(changes={("from_db", (5,)): 6})),
    (79, dict(changes={("to_db", ("5",)): "6"})),
    (81, dict(changes={("to_display", ("d",)): ("x", None)})),
    (83, dict(changes={("to_display", ("d", "det")): ("x", "det")})),
    (85, dict(changes={("get_value", (5, "r")): (6, "r")})),
    (87, dict(changes={("from_display", (5, "r")): (6, "r")})),
    (89, dict(changes={("from_display", (5,)): (6, None)})),
    (92, dict(changes={("to_db", (None,)): 0})),
    (94, dict(changes={("from_db", (None,)): 0})),
    (96, dict(changes={("get_value", (None,)): [None, None]})),
    (98, dict(changes={("from_display", (None,)): (0, None)})),
    (100, dict(changes={("to_display", (None,)): (0, None)})),
    (105, dict(internal_form=str)),
    (108, dict(runtime_form=int)),
    (110, dict(changes={("to_db", (5, "r")): "55", ("from_db", ("55",)): 6})),
    (112, dict(changes={("to_display", (5, "r")): ("dd", "det"),
                        ("from_display", ("dd", "det")): (6, "r")})),
]
FAILURES = ([("simple", line, kw, value) for line, kw, value in SIMPLE_FAILURES]
            + [("runtime", line, kw, None) for line, kw in RUNTIME_FAILURES])


@pytest.mark.parametrize("kind, line, field_kw, value", FAILURES,
                         ids=["%s-%d" % (c[0], c[1]) for c in FAILURES])
def test_check_failure(kind, line, field_kw, value):
    r, make_field, make_args = KINDS[kind]
    field = make_field(**field_kw)
    exc = fail(kind, field)
    assert type(exc) is AssertionError
    assert exc.args == () and str(exc) == ""
    assert exc.__context__ is None and exc.__cause__ is None
    last = tb_entries(exc.__traceback__)[-1]
    assert last.tb_frame.f_code is r.__code__
    assert (last.tb_lineno, last.tb_lasti) == (line, -1)
    summary = traceback.extract_tb(exc.__traceback__)[-1]
    assert (summary.filename, summary.name, summary.lineno) == (MODULE_FILE, r.__name__, line)
    assert len(routine_entries(exc, r)) == 1
    frame = last.tb_frame
    assert frame.f_back is None
    # The failed frame keeps the values its variables had.
    values = frame.f_locals
    expected = dict(zip(PARAMS[r], (FieldTest, field) + make_args()))
    if kind == "runtime":
        expected["none_value"] = None
    if value is not None:
        expected["value"] = value
    assert set(values) == set(expected)
    for name, v in expected.items():
        assert values[name] == v, name
    assert values["cls"] is FieldTest and values["field"] is field
    assert sys._getframe().f_code.co_name == "test_check_failure"


def test_value_unbound_when_loop_never_ran():
    # An empty display_values: line 17 fails before `value` was ever bound.
    field = simple_field()
    with pytest.raises(AssertionError) as info:
        FieldTest.simple_field_test(field, "5", 5, [])
    values = bound_locals(info.value, SIMPLE)
    assert routine_entries(info.value, SIMPLE)[0].tb_lineno == 17
    assert "value" not in values and values["display_values"] == []


def test_failure_inside_except_has_handled_exception_as_context():
    field = simple_field(changes={("from_db", ("5",)): 6})
    try:
        raise KeyError("handled")
    except KeyError as handled:
        with pytest.raises(AssertionError) as info:
            FieldTest.simple_field_test(field, *simple_args())
        assert info.value.__context__ is handled
    assert info.value.__cause__ is None and info.value.args == ()


@pytest.mark.parametrize("kind, member, args, nth, line", [
    ("simple", "validate", (None,), 1, 7),
    ("simple", "from_display", ("five",), 1, 15),
    ("simple", "to_display", (7,), 1, 49),
    ("runtime", "from_runtime", ("r",), 1, 66),
    # Called with unpacked arguments while 109 is current; the entry says 110.
    ("runtime", "to_db", (5, "r"), 1, 110),
    # The first such call is the check at line 64.
    ("runtime", "from_display", ("d", "det"), 2, 112),
])
def test_field_exception_passes_through(kind, member, args, nth, line):
    r, make_field, _ = KINDS[kind]
    raised = ValueError("from the field")
    matching = []

    def hook(field, got, frame):
        if got == args:
            matching.append(got)
            if len(matching) == nth:
                raise raised

    exc = fail(kind, make_field(hooks={member: hook}))
    assert exc is raised
    entries = tb_entries(exc.__traceback__)
    [i] = [k for k, tb in enumerate(entries) if tb.tb_frame.f_code is r.__code__]
    assert (entries[i].tb_lineno, entries[i].tb_lasti) == (line, -1)
    # The field method's own entries follow the routine's.
    assert entries[i + 1].tb_frame.f_code.co_name == member
    assert entries[-1].tb_frame.f_code.co_name == "hook"


# --------------------------------------------------------------------------
# Re-entry and frame reuse

@pytest.mark.parametrize("inner_kind", ["simple", "runtime"])
def test_nested_call_has_its_own_frame(inner_kind):
    inner_r, make_inner, _ = KINDS[inner_kind]
    inner_frames = []

    def inner_hook(field, args, frame):
        chain, f = [], frame.f_back
        while f is not None:
            chain.append(f)
            f = f.f_back
        inner_frames.append((frame, chain))

    first_inner_member = "validate" if inner_kind == "simple" else "from_db"
    inner = make_inner(hooks={first_inner_member: inner_hook})
    seen = {}

    def outer_hook(field, args, frame):
        seen["frame"], seen["before"] = frame, frame.f_lineno
        assert run(inner_kind, inner) is None
        seen["after"] = frame.f_lineno
        seen["back"] = frame.f_back

    outer = simple_field(hooks={"guess_value": outer_hook})
    assert FieldTest.simple_field_test(outer, *simple_args()) is None
    assert [(n, l) for n, _, _, l in outer.calls] == SIMPLE_CALL_LINES
    expected_inner = SIMPLE_CALL_LINES if inner_kind == "simple" else RUNTIME_CALL_LINES
    assert [(n, l) for n, _, _, l in inner.calls] == expected_inner
    assert {c for _, _, c, _ in inner.calls} == {inner_r.__name__}
    assert seen["before"] == seen["after"] == 19
    assert seen["back"] is sys._getframe()
    inner_frame, chain = inner_frames[0]
    assert inner_frame is not seen["frame"]
    assert seen["frame"] in chain


def test_nested_failure_reports_both_lines():
    inner = simple_field(changes={("from_db", ("5",)): 6})

    def outer_hook(field, args, frame):
        FieldTest.simple_field_test(inner, *simple_args())

    outer = simple_field(hooks={"guess_value": outer_hook})
    exc = fail("simple", outer)
    assert type(exc) is AssertionError
    ours = routine_entries(exc, SIMPLE)
    assert [tb.tb_lineno for tb in ours] == [19, 12]
    assert ours[0].tb_frame is not ours[1].tb_frame
    assert ours[0].tb_frame.f_locals["field"] is outer
    assert ours[1].tb_frame.f_locals["field"] is inner


def test_frame_kept_by_caller_is_not_reused():
    kept = []
    first = simple_field(hooks={"to_db": lambda f, a, frame: kept.append(frame)})
    run("simple", first)
    frame = kept[0]
    line_after = frame.f_lineno
    assert frame.f_back is None

    during = []

    def watch(field, args, current):
        during.append((current, frame.f_back, frame.f_lineno))

    second = simple_field(changes={("from_db", ("5",)): 6}, hooks={"to_db": watch})
    exc = fail("simple", second)
    current, back, line = during[0]
    assert current is not frame
    assert (back, line) == (None, line_after)
    assert frame.f_lineno == line_after and frame.f_code is SIMPLE.__code__
    assert routine_entries(exc, SIMPLE)[0].tb_frame is not frame


def test_frame_in_traceback_is_not_reused():
    first = simple_field(changes={("to_db", (5,)): "6"})
    exc = fail("simple", first)
    failed = routine_entries(exc, SIMPLE)[0].tb_frame
    frames = []
    for _ in range(2):
        later = simple_field(hooks={"validate": lambda f, a, frame: frames.append(frame)})
        run("simple", later)
    assert all(f is not failed for f in frames)
    assert failed.f_locals["field"] is first
    assert routine_entries(exc, SIMPLE)[0].tb_lineno == 10
