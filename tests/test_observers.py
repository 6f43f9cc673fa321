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
import gc
import os
import pstats
import sys
import textwrap
import types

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
        lines = []

        def local(frame, what, arg):
            rec.note(what if what != "exception" else ("exception", arg[0].__name__), frame)
            if variant == "drop_f_trace" and what == "line" and frame.f_lineno > 12:
                frame.f_trace = None
            if variant == "raises" and what == "line":
                lines.append(frame.f_lineno)
                if len(lines) == 4:
                    raise RuntimeError("from the tracer")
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
    "settrace_raises": traced("raises"),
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
    if case == "nested":
        # The field's first to_db calls the same routine (of the caller's
        # module) on a field of its own: the two calls' events interleave.
        done = []

        def again(field, args, caller):
            if not done:
                done.append(True)
                inner = fake.Field(r, record=False)
                getattr(caller.f_globals["FieldTest"], r.name)(inner, *inner.args())
        return fake.Field(r, record=False, hooks={"to_db": again}), {}
    if case == "python_iterator":
        # Each pass over it ends with a StopIteration raised in Python code,
        # which the loop at line 14 swallows.
        values = Displays([fake.Token("d0"), fake.Token("d1")])
        return fake.Field(r, record=False, display_values=values), {"display_values": values}
    raise ValueError(case)


class Displays:
    """Display values whose iterator is Python code."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return DisplaysIterator(self.items)

    def __getitem__(self, index):
        return self.items[index]

    def __len__(self):
        return len(self.items)


class DisplaysIterator:
    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return self

    def __next__(self):
        if not self.items:
            raise StopIteration
        return self.items.pop(0)


def field_starting_the_observer(r, start):
    """A field whose first from_display, made in the first pass of a loop,
    starts the observer: the passes after it run while it watches."""
    values = [fake.Token("d0"), fake.Token("d1"), fake.Token("d2")]
    started = []

    def hook(field, args, caller):
        if not started:
            started.append(True)
            start()
    field = fake.Field(r, record=False, display_values=values, hooks={"from_display": hook})
    return field, {"display_values": values}


def stream(observer, r, case, cls):
    rec = Recorder(r)
    removers = []
    if case == "starts_in_a_loop":
        field, replaced = field_starting_the_observer(
            r, lambda: removers.append(OBSERVERS[observer](rec)))
    else:
        field, replaced = field_for(r, case)
        removers.append(OBSERVERS[observer](rec))
    try:
        tools.run(r, field, cls=cls, **replaced)
        outcome = "returned"
    except Exception as exc:  # noqa: B902 - whatever the field raised
        outcome = type(exc).__name__
    finally:
        for remove in removers:
            remove()
    return rec.events, outcome


CASES = ["passes", "check_fails", "field_raises", "forms_false", "nested"]
SIMPLE_ONLY = ["no_display_values", "late_display_fails", "python_iterator", "starts_in_a_loop"]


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
    # A trace or profile function set during a call is not told of the
    # frames already running; the monitoring tools hear of their lines.
    if case != "starts_in_a_loop" or observer == "monitoring":
        assert native[0], "the observer heard nothing"


def code_stream(observer, r, case, cls):
    """stream() of a function made from the routine's code, which the
    interpreter runs in a frame of its own."""
    rec = Recorder(r)
    field, replaced = field_for(r, case)
    args = list(field.args())
    params = r.params[2:]
    for param, value in replaced.items():
        args[params.index(param)] = value
    routine = cls.__dict__[r.name].__func__
    fn = types.FunctionType(routine.__code__, {"logging": tools.LogRecorder()}, None,
                            routine.__defaults__)
    remove = OBSERVERS[observer](rec)
    try:
        fn(cls, field, *args)
        outcome = "returned"
    except Exception as exc:  # noqa: B902 - whatever the field raised
        outcome = type(exc).__name__
    finally:
        remove()
    return rec.events, outcome


def _return_at_end(event):
    what = event[0] if isinstance(event[0], tuple) else (event[0],)
    return what[0] in ("return", "PY_RETURN")


@pytest.mark.parametrize("observer", sorted(OBSERVERS))
@pytest.mark.parametrize("r, case", [(r, c) for r in table.ROUTINES
                                     for c in ("passes", "check_fails", "field_raises")]
                         + [(table.SIMPLE, "python_iterator")])
def test_function_made_from_the_code_is_heard_as_plain_python(observer, r, case):
    """The interpreter tells the tools of the call, the exception and the
    return; the steps' lines (and a loop's StopIteration) come from the
    routine's steps. Two differences by design, both the interpreter's
    own, from the instructions that call the steps and return: a 'line'
    (LINE) event at the code's first line, where those instructions stand,
    before the steps' lines; and a passing call's 'return' (PY_RETURN) at
    that line, where plain Python returns from its last line."""
    if observer == "monitoring" and not MONITORING:
        pytest.skip("sys.monitoring is 3.12+")
    native, native_outcome = code_stream(observer, r, case, field_test.FieldTest)
    as_plain, plain_outcome = code_stream(observer, r, case, plain.FieldTest())
    assert native_outcome == plain_outcome
    if observer == "monitoring" and not expected.native_monitoring_events:
        # 3.12: nothing from native code (see above): neither the steps'
        # lines nor a loop's StopIteration.
        as_plain = [e for e in as_plain if e[0] not in ("LINE", ("RAISE", "StopIteration"))]
    wants_lines = observer not in ("settrace_call_only", "settrace_no_lines", "setprofile")
    first_line = [("line", FIRST)] if observer.startswith("settrace") and wants_lines else (
        [("LINE", FIRST)] if observer == "monitoring" else [])
    assert native[1:1 + len(first_line)] == first_line
    native = native[:1] + native[1 + len(first_line):]
    if observer == "settrace_raises":
        # That tracer raises at the fourth line it hears: with the first
        # line counted, one step sooner than in plain Python.
        assert as_plain[-1][0] == "line"
        as_plain = as_plain[:-1]
    if native_outcome == "returned" and native and _return_at_end(native[-1]):
        assert native[-1][1] == FIRST
        native[-1] = (native[-1][0], as_plain[-1][1])
    assert native == as_plain
    # The steps were heard wherever the observer asks for lines.
    assert any(e[0] in ("line", "LINE") for e in native) == (
        wants_lines and (observer != "monitoring" or expected.native_monitoring_events))


@pytest.mark.skipif(not MONITORING, reason="sys.monitoring is 3.12+")
@pytest.mark.parametrize("r", table.ROUTINES, ids=lambda r: r.name)
def test_local_events_of_each_code_made_from_the_routines(r):
    """A tool that listens to one code object alone hears the functions of
    that code, not those of the routine's code they were made from, nor
    the reverse: a code made by replace() is watched as a code of its own."""
    routine = tools.routine(r)
    original = routine.__code__
    other = original.replace(co_name=original.co_name)
    mon = sys.monitoring
    heard = []

    def line(code_, number):
        heard.append((code_ is other, number))

    def run(code):
        field = fake.Field(r, record=False)
        fn = types.FunctionType(code, {"logging": tools.LogRecorder()}, None,
                                routine.__defaults__)
        fn(field_test.FieldTest, field, *field.args())

    mon.use_tool_id(TOOL, "field_test tests")
    try:
        mon.register_callback(TOOL, mon.events.LINE, line)
        mon.set_local_events(TOOL, other, mon.events.LINE)
        run(original)
        assert heard == []
        run(other)
    finally:
        mon.set_local_events(TOOL, other, 0)
        mon.free_tool_id(TOOL)
    assert heard and all(of_other for of_other, _ in heard)
    # Past the interpreter's own event at the code's first line (see above;
    # not on every version with events set on the code alone), the steps'.
    steps = [number for _, number in heard if number != other.co_firstlineno]
    if not expected.native_monitoring_events:
        # 3.12's monitoring tools do not hear of the steps.
        assert steps == []
        return
    assert set(steps) == set(r.lines())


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


# --------------------------------------------------------------------------
# Tools in child processes: pdb, coverage.

# The child imports field_test, or with PLAIN set the rendered source from a
# file of that name as the module field_test, so that both worlds show the
# same text from the same kind of file name.
CHILD_IMPORT = """
import importlib.util, logging, os, sys
if os.environ.get("PLAIN"):
    spec = importlib.util.spec_from_file_location("field_test", os.environ["PLAIN"])
    module = importlib.util.module_from_spec(spec)
    sys.modules["field_test"] = module
    spec.loader.exec_module(module)
from field_test import FieldTest
from support import fake, table
"""


@pytest.fixture(scope="module")
def plain_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("plain") / "field_test.py"
    path.write_text(plain.source())
    return str(path)


def run_child(code, plain_path=None, stdin="", extra_env=None):
    import subprocess
    env = tools.child_env(dict(extra_env or {}, **({"PLAIN": plain_path} if plain_path else {})))
    proc = subprocess.run([sys.executable, "-c", CHILD_IMPORT + textwrap.dedent(code)],
                          input=stdin, capture_output=True, text=True, env=env,
                          cwd=tools.TESTS_DIR, timeout=180)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


PDB_CHILD = """
import pdb

def main(field, args):
    FieldTest.simple_field_test(field, *args)

field = fake.Field(table.SIMPLE, record=False)
pdb.Pdb(nosigint=True, readrc=False).runcall(main, field, field.args())
"""

# step into the routine, onto its first step, where, list, next over two
# steps, step into the field's to_db, up into the routine, next, continue
PDB_COMMANDS = "step\nstep\nwhere\nlist\nnext\nnext\nstep\nstep\nup\nnext\ncontinue\n"


def pdb_transcript(plain_path=None):
    import re
    out = run_child(PDB_CHILD, plain_path, stdin=PDB_COMMANDS)
    out = out.replace(plain_path or field_test.__file__, "field_test.py")
    # The stop at the 'call' event shows the code's first line (see the
    # module's docstring): the def line here, the decorator line there.
    return re.sub(r"field_test\.py\(\d+\)simple_field_test\(\)\n-> (@classmethod|def .*)",
                  "field_test.py(FIRST)simple_field_test()", out)


def test_pdb_steps_into_the_routine_and_up_from_a_field_method(plain_file):
    native = pdb_transcript()
    assert native == pdb_transcript(plain_file)
    # The routine's steps, shown with their source lines.
    for line in (7, 9, 10, 11):
        assert "field_test.py(%d)simple_field_test()\n-> " % line in native
    assert "-> assert field.to_db(internal_value) == db_value" in native


COVERAGE_CHILD = """
import json, sys
import coverage

cov = coverage.Coverage(data_file=None, include=[sys.modules["field_test"].__file__])
cov.start()
for r, kw in [(table.SIMPLE, {}), (table.RUNTIME, {}),
              (table.SIMPLE, {"internal_form": False}),
              (table.RUNTIME, {"fail": {("from_db", 0): fake.WRONG}})]:
    field = fake.Field(r, record=False, **kw)
    try:
        getattr(FieldTest, r.name)(field, *field.args())
    except AssertionError:
        pass
cov.stop()
print(json.dumps(sorted(cov.get_data().lines(sys.modules["field_test"].__file__) or [])))
"""


CORES = ["ctrace"] + (["sysmon"] if MONITORING else [])


@pytest.mark.parametrize("core", CORES)
def test_coverage_measures_the_lines_the_routines_ran(core, plain_file):
    import json
    pytest.importorskip("coverage")
    env = {"COVERAGE_CORE": core}
    native = set(json.loads(run_child(COVERAGE_CHILD, extra_env=env)))
    as_plain = set(json.loads(run_child(COVERAGE_CHILD, plain_file, extra_env=env)))
    # The plain module also ran its class statement under coverage; the
    # routines' lines are what both measured.
    step_lines = {line for r in table.ROUTINES for line in r.lines()}
    if core == "sysmon" and not expected.native_monitoring_events:
        # 3.12's monitoring tools do not hear of the routines.
        assert native == set() and as_plain & step_lines
        return
    # The passing calls ran every step.
    assert native == as_plain & step_lines == step_lines


# --------------------------------------------------------------------------
# cProfile.

def profile_of(cls, r):
    def caller(field):
        getattr(cls, r.name)(field, *field.args())

    field = fake.Field(r, record=False)
    prof = cProfile.Profile()
    # A collection inside the call would charge whatever gc.callbacks hold
    # to the routine, in one world and not the other.
    enabled = gc.isenabled()
    gc.disable()
    try:
        prof.runcall(caller, field)
    finally:
        if enabled:
            gc.enable()
    stats = pstats.Stats(prof)
    stats.calc_callees()
    return stats


def python_functions(entries):
    """{function name: call count} of the Python functions among entries
    (C functions have the file "~")."""
    return {key[2]: value[1] if isinstance(value, tuple) else value
            for key, value in entries.items() if key[0] != "~"}


@pytest.mark.parametrize("r", table.ROUTINES, ids=lambda r: r.name)
def test_cprofile_callers_and_callees(r):
    native, as_plain = profile_of(field_test.FieldTest, r), profile_of(plain.FieldTest(), r)

    def routine_key(stats):
        keys = [k for k in stats.stats if k[2] == r.name]
        return keys[0] if keys else None

    key = routine_key(native)
    if expected.cprofile_on_monitoring and not expected.native_monitoring_events:
        # 3.12's cProfile is a monitoring tool, which does not hear of the
        # routine: the field's methods are charged to its caller.
        assert key is None
        (caller,) = [k for k in native.stats if k[2] == "caller"]
        assert "member" in python_functions(native.all_callees[caller])
        return
    plain_key = routine_key(as_plain)
    assert key == (field_test.__file__, r.def_line, r.name)
    assert python_functions(native.stats[key][4]) == python_functions(as_plain.stats[plain_key][4])
    # C functions the plain routine calls by name (isinstance) are operations
    # of the native one, not calls: only Python callees are compared.
    callees = python_functions(native.all_callees[key])
    assert callees == python_functions(as_plain.all_callees[plain_key])
    assert {"member", "info"} <= set(callees)  # the fake field's members, logging.info


def local_lines_heard(cls, r):
    """LINE events of a tool set on the routine's code alone, answering
    DISABLE: per call, then after restart_events()."""
    mon = sys.monitoring
    code = getattr(cls, r.name).__func__.__code__
    heard = []

    def line(code_, number):
        heard[-1].append(number)
        return mon.DISABLE

    mon.use_tool_id(TOOL, "field_test tests")
    try:
        mon.register_callback(TOOL, mon.events.LINE, line)
        mon.set_local_events(TOOL, code, mon.events.LINE)
        for restart in (False, False, True):
            if restart:
                mon.restart_events()
            heard.append([])
            field = fake.Field(r, record=False)
            getattr(cls, r.name)(field, *field.args())
    finally:
        mon.set_local_events(TOOL, code, 0)
        mon.free_tool_id(TOOL)
    return heard


@pytest.mark.skipif(not MONITORING, reason="sys.monitoring is 3.12+")
@pytest.mark.parametrize("r", table.ROUTINES, ids=lambda r: r.name)
def test_monitoring_local_events_and_disable(r):
    native = local_lines_heard(field_test.FieldTest, r)
    as_plain = local_lines_heard(plain.FieldTest(), r)
    if not expected.native_monitoring_events:
        # 3.12's monitoring tools do not hear of a routine.
        assert native == [[], [], []] and as_plain[0]
        return
    # Each line once (a loop's line twice: its first arrival and its
    # arrival from the body's end are two places), then silence where
    # DISABLE took them out, then the same again after the restart.
    assert native == as_plain
    assert native[0] == native[2] and set(native[0]) == set(r.lines()) and native[1] == []


# On 3.15 a new routine frame stands on RESUME's inline cache entry; once
# the code has been instrumented (local events, opcode tracing), the line of
# that position reads as None. The frame belongs at the unit after the cache.
def test_opcode_events_asked_for(log_records):
    """f_trace_opcodes: plain Python adds an 'opcode' event per instruction;
    a routine has no bytecode of its own to report, so it gives the same
    events without them."""
    r = table.SIMPLE

    def run(cls):
        rec = Recorder(r)

        def local(frame, what, arg):
            rec.note(what, frame)
            frame.f_trace_opcodes = True
            return local

        def global_(frame, what, arg):
            if not rec.ours(frame.f_code):
                return None
            rec.note(what, frame)
            return local
        field = fake.Field(r, record=False)
        sys.settrace(global_)
        try:
            tools.run(r, field, cls=cls)
        finally:
            sys.settrace(None)
        return rec.events

    native, as_plain = run(field_test.FieldTest), run(plain.FieldTest())
    assert "opcode" in [what for what, _ in as_plain]
    assert native == [e for e in as_plain if e[0] != "opcode"]
