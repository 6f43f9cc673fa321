"""Profilers, tracers, debuggers, coverage and monitoring tools hear of the
routines what they hear of the module's source run as plain Python: the
call, each step line reached, an exception raised and the return or the
unwinding, in the same order, with the same lines.

One difference stands by design: a routine's code object starts at its
`def` line, which tracebacks and inspect show, where plain Python's
decorated function starts at its `@classmethod` line; so the 'call' event
(PY_START) reports the code's first line, the def line, and the tests
compare it as "the code's first line"."""

import cProfile
import os
import pstats
import sys
import textwrap

import pytest

import field_test
from support import fake, plain, table, tools
from support.versions import expected

MONITORING = hasattr(sys, "monitoring")
TOOL = 4  # a monitoring tool id none of the interpreter's own tools takes
FIRST = "first line"


# --------------------------------------------------------------------------
# The event streams of one call.

class Recorder:
    """Events of frames and code named after routine `r`, as (event, line);
    the code's first line reads FIRST."""

    def __init__(self, r):
        self.name = r.name
        self.events = []

    def note(self, what, frame, line=None):
        if line is None:
            line = frame.f_lineno
        self.events.append((what, FIRST if line == frame.f_code.co_firstlineno else line))

    def ours(self, code):
        return code.co_name == self.name and code.co_filename in (field_test.__file__,
                                                                 plain.FILENAME)


def traced(variant):
    """A global trace function of kind `variant` for a Recorder."""
    def install(rec):
        def local(frame, what, arg):
            rec.note(what if what != "exception" else ("exception", arg[0].__name__), frame)
            if variant == "drop_f_trace" and what == "line" and frame.f_lineno > 12:
                frame.f_trace = None
            return local

        def global_(frame, what, arg):
            if not rec.ours(frame.f_code):
                return None
            rec.note(what, frame)
            if variant == "call_only":
                return None
            if variant == "no_lines":
                frame.f_trace_lines = False
            return local
        sys.settrace(global_)
        return lambda: sys.settrace(None)
    return install


def profiled(rec):
    def profile(frame, what, arg):
        if rec.ours(frame.f_code) and what in ("call", "return"):
            rec.note((what, repr(arg)), frame)
    sys.setprofile(profile)
    return lambda: sys.setprofile(None)


def monitored(rec):
    mon = sys.monitoring
    e = mon.events
    names = {e.PY_START: "PY_START", e.PY_RETURN: "PY_RETURN", e.PY_UNWIND: "PY_UNWIND",
             e.RAISE: "RAISE", e.LINE: "LINE"}

    def callback(event):
        def seen(code, *args):
            if rec.ours(code):
                frame = sys._getframe(1)
                what = names[event]
                if event == e.RAISE:
                    what = (what, type(args[1]).__name__)
                elif event == e.PY_RETURN:
                    what = (what, repr(args[1]))
                rec.note(what, frame, args[0] if event == e.LINE else None)
        return seen

    mon.use_tool_id(TOOL, "field_test tests")
    for event in names:
        mon.register_callback(TOOL, event, callback(event))
    mon.set_events(TOOL, sum(names))

    def remove():
        mon.set_events(TOOL, 0)
        mon.free_tool_id(TOOL)
    return remove


OBSERVERS = {
    "settrace": traced("all"),
    "settrace_call_only": traced("call_only"),
    "settrace_no_lines": traced("no_lines"),
    "settrace_drop_f_trace": traced("drop_f_trace"),
    "setprofile": profiled,
    "monitoring": monitored,
}


def field_for(r, case):
    """A fresh fake field of `r` for a call of kind `case`, and the values
    that replace the field's own."""
    if case == "passes":
        return fake.Field(r, record=False), {}
    if case == "check_fails":
        return fake.Field(r, record=False, fail={("from_db", 0): fake.WRONG}), {}
    if case == "field_raises":
        return fake.Field(r, record=False, fail={("to_display", 0): fake.Raise(ValueError)}), {}
    if case == "forms_false":
        return fake.Field(r, record=False, internal_form=False, runtime_form=False), {}
    if case == "no_display_values":
        return fake.Field(r, record=False, display_values=[]), {"display_values": []}
    if case == "late_display_fails":
        values = [fake.Token("d0"), fake.Token("d1"), fake.Token("d2")]
        field = fake.Field(r, record=False, display_values=values,
                           fail={("from_display", 2): fake.Raise(KeyError)})
        return field, {"display_values": values}
    raise ValueError(case)


def stream(observer, r, case, cls):
    rec = Recorder(r)
    field, replaced = field_for(r, case)
    remove = OBSERVERS[observer](rec)
    try:
        tools.run(r, field, cls=cls, **replaced)
        outcome = "returned"
    except Exception as exc:  # noqa: B902 - whatever the field raised
        outcome = type(exc).__name__
    finally:
        remove()
    return rec.events, outcome


CASES = ["passes", "check_fails", "field_raises", "forms_false"]
SIMPLE_ONLY = ["no_display_values", "late_display_fails"]


@pytest.mark.parametrize("observer", sorted(OBSERVERS))
@pytest.mark.parametrize("r, case", [(r, c) for r in table.ROUTINES for c in CASES]
                         + [(table.SIMPLE, c) for c in SIMPLE_ONLY])
def test_event_streams_as_plain_python(observer, r, case):
    if observer == "monitoring" and not MONITORING:
        pytest.skip("sys.monitoring is 3.12+")
    native = stream(observer, r, case, field_test.FieldTest)
    as_plain = stream(observer, r, case, plain.FieldTest())
    if observer == "monitoring" and not expected.native_monitoring_events:
        # 3.12 fires monitoring events from its evaluation loop only: its
        # monitoring tools do not hear of a routine.
        assert native == ([], as_plain[1]) and as_plain[0]
        return
    assert native == as_plain
    assert native[0], "the observer heard nothing"


def test_jump_from_a_tracer_raises_and_the_routine_goes_on(log_records):
    r = table.SIMPLE
    refused = []

    def local(frame, what, arg):
        if what == "line" and frame.f_lineno == 11:
            try:
                frame.f_lineno = 19
            except ValueError as exc:
                refused.append(str(exc))
        return local

    def global_(frame, what, arg):
        return local if frame.f_code.co_name == r.name else None

    field = fake.Field(r)
    sys.settrace(global_)
    try:
        tools.run(r, field)
    finally:
        sys.settrace(None)
    # The routine cannot leave its steps: the interpreter refuses the jump
    # and every step still runs, in order.
    assert len(refused) == 1 and refused[0]
    assert [rec.lineno for rec in log_records] == [line for line, _ in r.log_steps()]
