"""Routine frames and traceback entries, as callers and field methods see them.
(The line current at every fetch and call is checked with the passing calls
in test_routines.)"""

import builtins
import inspect
import io
import subprocess
import sys
import time
import traceback
import weakref

import pytest

import field_test
from field_test import FieldTest
from support import marks, table, tools
from support.fake import Field
from support.marks import each_routine
from support.tools import run
from support.versions import expected as interpreter

S = table.SIMPLE


def fail(r, field):
    with pytest.raises(BaseException) as info:
        run(r, field)
    return info.value


def first_call(r, which):
    """(member, line current at its first call) of the `which`-th member to be called."""
    seen = {}
    for e in r.model(Field(r)):
        if e.kind == "call":
            seen.setdefault(e.name, e.line)
    return list(seen.items())[which]


HOOKED = [(r, *first_call(r, which)) for r in table.ROUTINES for which in (0, 4)]


@pytest.mark.parametrize("r, member, line", HOOKED,
                         ids=["%s-%s" % (r.id, m) for r, m, _ in HOOKED])
def test_frame_while_running_and_after(r, member, line, monkeypatch):
    seen = []

    def hook(field, args, frame):
        if not seen:
            seen.append(dict(
                frame=frame, code=frame.f_code, line=frame.f_lineno,
                globals=frame.f_globals, builtins=frame.f_builtins,
                back=frame.f_back, locals=dict(frame.f_locals),
                locals_type=type(frame.f_locals)))

    # the frame's builtins are the builtins module's, whatever the global says
    monkeypatch.setattr(field_test, "__builtins__", {"marker": 1})
    here = sys._getframe()
    field = Field(r, hooks={member: hook})
    assert getattr(FieldTest, r.name)(field, *field.args()) is None
    [s] = seen
    assert s["code"] is tools.routine(r).__code__
    assert s["line"] == line
    assert s["globals"] is field_test.__dict__
    assert s["builtins"] is builtins.__dict__
    assert s["back"] is here
    assert s["locals"] == {}
    # an optimised frame's locals, as for a Python function of this interpreter
    assert (s["locals_type"] is not dict) is interpreter.frame_locals_proxy
    assert s["frame"].f_back is None
    assert sys._getframe() is here


@pytest.mark.parametrize("r, member, line", HOOKED[1::2],
                         ids=["%s-%s" % (r.id, m) for r, m, _ in HOOKED[1::2]])
def test_stack_inspection_sees_routine(r, member, line):
    seen = {}

    def hook(field, args, frame):
        if seen:
            return
        seen["stack"] = [(fi.function, fi.lineno, fi.filename) for fi in inspect.stack()]
        seen["extracted"] = [(f.name, f.lineno, f.filename) for f in traceback.extract_stack()]
        out = io.StringIO()
        traceback.print_stack(file=out)
        seen["printed"] = out.getvalue()

    field = Field(r, hooks={member: hook})
    getattr(FieldTest, r.name)(field, *field.args())
    me = sys._getframe().f_code.co_name
    entry = (r.name, line, field_test.__file__)
    stack = seen["stack"]
    i = stack.index(entry)
    assert stack[i + 1][0] == me
    extracted = seen["extracted"]
    j = extracted.index(entry)
    assert extracted[j - 1][0] == me
    assert f'File "{field_test.__file__}", line {line}, in {r.name}' in seen["printed"]


# --------------------------------------------------------------------------
# Re-entry and frame reuse

NEST_MEMBER, NEST_LINE = first_call(S, 5)


@each_routine
def test_nested_call_has_its_own_frame(r):
    inner_frames = []

    def inner_hook(field, args, frame):
        chain, f = [], frame.f_back
        while f is not None:
            chain.append(f)
            f = f.f_back
        inner_frames.append((frame, chain))

    inner = Field(r, hooks={first_call(r, 0)[0]: inner_hook})
    seen = {}

    def outer_hook(field, args, frame):
        seen["frame"], seen["before"] = frame, frame.f_lineno
        assert run(r, inner) is None
        seen["after"] = frame.f_lineno
        seen["back"] = frame.f_back

    outer = Field(S, hooks={NEST_MEMBER: outer_hook})
    assert FieldTest.simple_field_test(outer, *outer.args()) is None
    assert outer.lines() == outer.model()
    assert inner.lines() == inner.model()
    assert seen["before"] == seen["after"] == NEST_LINE
    assert seen["back"] is sys._getframe()
    inner_frame, chain = inner_frames[0]
    assert inner_frame is not seen["frame"]
    assert seen["frame"] in chain


def test_nested_failure_reports_both_lines():
    inner = Field(S)
    inner_line = S.lines(table.CHECK)[1]
    inner.fail_at(inner_line)

    def outer_hook(field, args, frame):
        FieldTest.simple_field_test(inner, *inner.args())

    outer = Field(S, hooks={NEST_MEMBER: outer_hook})
    exc = fail(S, outer)
    assert type(exc) is AssertionError
    ours = tools.routine_entries(exc, S)
    assert [tb.tb_lineno for tb in ours] == [NEST_LINE, inner_line]
    assert ours[0].tb_frame is not ours[1].tb_frame
    assert ours[0].tb_frame.f_locals["field"] is outer
    assert ours[1].tb_frame.f_locals["field"] is inner


def test_frame_kept_by_caller_is_not_reused():
    kept = []
    first_member = first_call(S, 1)[0]
    run(S, Field(S, hooks={first_member: lambda f, a, frame: kept.append(frame)}))
    frame = kept[0]
    line_after = frame.f_lineno
    assert frame.f_back is None

    during = []

    def watch(field, args, current):
        during.append((current, frame.f_back, frame.f_lineno))

    second = Field(S, hooks={first_member: watch})
    second.fail_at(S.lines(table.CHECK)[1])
    exc = fail(S, second)
    current, back, line = during[0]
    assert current is not frame
    assert (back, line) == (None, line_after)
    assert frame.f_lineno == line_after and frame.f_code is tools.routine(S).__code__
    assert tools.routine_entries(exc, S)[0].tb_frame is not frame


def test_frame_let_go_by_its_holder_is_freed_at_once():
    """A frame kept past the call is the holder's alone: when the holder
    drops it, it goes, with what hangs on it."""
    kept = []
    run(S, Field(S, hooks={first_call(S, 1)[0]: lambda f, a, frame: kept.append(frame)}))
    hanging = Field(S)   # anything weakly referable will do
    kept[0].f_trace = hanging
    gone = weakref.ref(hanging)
    del hanging, kept[:]
    assert gone() is None


def test_frame_in_traceback_is_not_reused():
    first = Field(S)
    line = S.lines(table.CHECK)[0]
    first.fail_at(line)
    exc = fail(S, first)
    failed = tools.routine_entries(exc, S)[0].tb_frame
    frames = []
    for _ in range(2):
        run(S, Field(S, hooks={"validate": lambda f, a, frame: frames.append(frame)}))
    assert all(f is not failed for f in frames)
    assert failed.f_locals["field"] is first
    assert tools.routine_entries(exc, S)[0].tb_lineno == line


# A child whose three calls block in validate, C code, so that the routine's
# frame is the innermost Python frame while the parent samples the stack.
_SAMPLED_CHILD = """
import sys
from field_test import FieldTest

class Stop(Exception):
    pass

class Blocking:
    validate = sys.stdin.buffer.readline
    def to_db(self, value):
        raise Stop

def call():
    try:
        print("ready", flush=True)
        FieldTest.simple_field_test(Blocking(), 1, 2, [3])
    except Stop:
        pass

def first_caller():
    call()

def second_caller():
    call()

def third_caller():
    call()

first_caller()
second_caller()
third_caller()
"""


def _wait_reading_stdin(pid, timeout=30):
    # /proc/PID/syscall starts "0 0x0 " while the process is in read(0, ...).
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/%d/syscall" % pid) as f:
            if f.read().startswith("0 0x0 "):
                return
        time.sleep(0.005)
    raise AssertionError("the child never blocked reading its input")


@pytest.mark.skipif(not interpreter.profiler_frame_cache,
                    reason="this interpreter's sampling profiler keeps no frame cache")
@marks.linux_only
def test_sampling_profiler_sees_each_calls_own_callers():
    """The remote sampling profiler caches the stack below the frame it last
    sampled, for as long as the thread state names that frame. The
    routine's frame, left current at one sample and reused by a later
    call, must not bring back the earlier call's callers. Calls 1 and 3 are
    sampled: whether the module reuses a frame at once or every other call,
    the third call runs in the first one's."""
    import _remote_debugging
    child = subprocess.Popen([sys.executable, "-c", _SAMPLED_CHILD], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=tools.child_env(), cwd=tools.TESTS_DIR)
    stacks = []
    try:
        unwinder = None
        for call in range(3):
            assert child.stdout.readline() == b"ready\n"
            _wait_reading_stdin(child.pid)
            if call != 1:
                if unwinder is None:
                    unwinder = _remote_debugging.RemoteUnwinder(child.pid, cache_frames=True,
                                                                all_threads=True)
                unwinder.pause_threads()
                try:
                    trace = unwinder.get_stack_trace()
                finally:
                    unwinder.resume_threads()
                stacks += [[frame.funcname for frame in thread.frame_info]
                           for interp in trace for thread in interp.threads]
            child.stdin.write(b"\n")
            child.stdin.flush()
        _, stderr = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, stderr.decode()
    assert stacks == [["simple_field_test", "call", "first_caller", "<module>"],
                      ["simple_field_test", "call", "third_caller", "<module>"]]
