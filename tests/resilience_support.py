"""Support for the resilience tests.

* Field objects whose passing path allocates nothing, so that an injected
  allocation failure lands in the module (or in ``logging``), not in the
  field, and that can be told to misbehave at one (member, current line).
* Tables of the check lines of both routines and of how to make each fail.
* Drivers for the allocation-failure sweeps; they run in a subprocess
  (``python -c "import resilience_support as rs; rs.<driver>(...)"``) and
  print one JSON document, so that a crash fails a test instead of the run.
* Reference counting and subprocess helpers.
"""

import contextlib
import gc
import json
import logging
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import traceback
import types

from step_lines import (
    RUNTIME_CALL_LINES, RUNTIME_LOG_LINES, SIMPLE_CALL_LINES, SIMPLE_LOG_LINES,
)

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# Set by .ci/sanitize.sh: the suite runs against the ASan/UBSan build with
# PYTHONMALLOC=malloc, where sys.getallocatedblocks() (pymalloc's count)
# stays 0.
SANITIZED = os.environ.get("FIELD_TEST_SANITIZED") == "1"


# --------------------------------------------------------------------------
# Values and fields.

class Token:
    """A value that equals only itself and that nothing else refers to."""

    __slots__ = ("label",)

    def __init__(self, label):
        self.label = label

    def __repr__(self):
        return "<%s>" % self.label


class InternalItem(Token):
    """Type of the internal item of a sample (the field's internal_form)."""

    __slots__ = ()


class RuntimeItem(Token):
    """Type of the runtime item of a sample (the field's runtime_form)."""

    __slots__ = ()


WRONG = Token("WRONG")


class FieldError(Exception):
    """Raised by a field member that was told to fail."""


class Fault:
    """Misbehave in `member` when the caller's current line is `current`:
    `action(result)` gives what the member returns instead (or raises)."""

    def __init__(self, member, current, action):
        self.member = member
        self.current = current
        self.action = action


def wrong(result):
    return WRONG


def boom(result):
    raise FieldError("told to fail")


class _Field:
    fault = None

    def _faulty(self, member, result):
        fault = self.fault
        # frame 0 is this method, 1 the member, 2 the routine's frame
        if fault.member == member and sys._getframe(2).f_lineno == fault.current:
            return fault.action(result)
        return result


class SimpleField(_Field):
    """Passes every check of simple_field_test; no allocation on that path."""

    def __init__(self):
        self.db = Token("db")
        self.internal = Token("internal")
        self.displays = [Token("display0"), Token("display1")]
        self.sample = InternalItem("sample")
        self.sample_db = Token("sample_db")
        self.sample_display = Token("sample_display")
        self.internal_form = InternalItem

    def args(self):
        """db_value, internal_value, display_values."""
        return (self.db, self.internal, self.displays)

    def returned(self):
        """Every object the field hands out on a passing run."""
        return [self.db, self.internal, self.sample, self.sample_db, self.sample_display,
                *self.displays]

    def validate(self, value):
        r = None
        return r if self.fault is None else self._faulty("validate", r)

    def to_db(self, value):
        if value is self.internal or value is self.db:
            r = self.db
        elif value is self.sample:
            r = self.sample_db
        elif value is None:
            r = None
        else:
            r = WRONG
        return r if self.fault is None else self._faulty("to_db", r)

    def from_db(self, value):
        if value is self.db or value is self.internal:
            r = self.internal
        elif value is self.sample_db:
            r = self.sample
        elif value is None:
            r = None
        else:
            r = WRONG
        return r if self.fault is None else self._faulty("from_db", r)

    def from_display(self, value):
        if value is self.internal or value in self.displays:
            r = self.internal
        elif value is self.sample_display:
            r = self.sample
        elif value is None:
            r = None
        else:
            r = WRONG
        return r if self.fault is None else self._faulty("from_display", r)

    def to_display(self, value):
        if value is self.internal:
            r = self.displays[0] if self.displays else WRONG
        elif value in self.displays:
            r = value
        elif value is self.sample:
            r = self.sample_display
        elif value is None:
            r = None
        else:
            r = WRONG
        return r if self.fault is None else self._faulty("to_display", r)

    def guess_value(self, value):
        r = self.internal if value is self.internal else WRONG
        return r if self.fault is None else self._faulty("guess_value", r)

    def get_value(self, value):
        r = None if value is None else WRONG
        return r if self.fault is None else self._faulty("get_value", r)


_NO = Token("no argument")


class RuntimeField(_Field):
    """Passes every check of runtime_field_test; no allocation on that path."""

    def __init__(self, none_value=None):
        self.db = Token("db")
        self.internal = Token("internal")
        self.runtime = Token("runtime")
        self.display = Token("display")
        self.detail = Token("detail")
        self.none = none_value
        self.sample = (InternalItem("sample0"), RuntimeItem("sample1"))
        self.sample_db = Token("sample_db")
        self.sample_shown = (Token("sample_display"), Token("sample_detail"))
        self.internal_form = InternalItem
        self.runtime_form = RuntimeItem
        i, r, v, t, n = self.internal, self.runtime, self.display, self.detail, self.none
        self.i_r, self.i_n, self.v_n, self.v_t = (i, r), (i, n), (v, n), (v, t)
        self.none_pair = (None, None)

    def args(self, with_none=False):
        """db, internal, runtime, display and detail values (and none_value)."""
        a = (self.db, self.internal, self.runtime, self.display, self.detail)
        return a + (self.none,) if with_none else a

    def returned(self):
        return [self.db, self.internal, self.runtime, self.display, self.detail,
                self.sample, *self.sample, self.sample_db, self.sample_shown,
                *self.sample_shown, self.i_r, self.i_n, self.v_n, self.v_t, self.none_pair]

    def from_db(self, value):
        if value is self.db or value is self.internal:
            r = self.internal
        elif value is self.sample_db:
            r = self.sample[0]
        elif value is None:
            r = None
        else:
            r = WRONG
        return r if self.fault is None else self._faulty("from_db", r)

    def to_db(self, value, second=_NO):
        if second is _NO and (value is self.internal or value is self.db):
            r = self.db
        elif second is _NO and value is None:
            r = None
        elif value is self.sample[0] and second is self.sample[1]:
            r = self.sample_db
        else:
            r = WRONG
        return r if self.fault is None else self._faulty("to_db", r)

    def to_display(self, value, second=_NO):
        if second is _NO:
            if value is self.internal or value is self.display:
                r = self.v_n
            elif value is None:
                r = self.none_pair
            else:
                r = WRONG
        elif value is self.display and second is self.detail:
            r = self.v_t
        elif value is self.sample[0] and second is self.sample[1]:
            r = self.sample_shown
        else:
            r = WRONG
        return r if self.fault is None else self._faulty("to_display", r)

    def get_value(self, value, second=_NO):
        if value is self.internal and (second is _NO or second is self.runtime):
            r = self.i_r
        elif value is None and second is _NO:
            r = self.none_pair
        else:
            r = WRONG
        return r if self.fault is None else self._faulty("get_value", r)

    def from_display(self, value, second=_NO):
        if second is _NO:
            if value is self.internal:
                r = self.i_n
            elif value is None:
                r = self.none_pair
            else:
                r = WRONG
        elif value is self.display:
            r = self.i_r if second is self.detail else self.i_n if second is self.none else WRONG
        elif value is self.internal and second is self.runtime:
            r = self.i_r
        elif value is self.sample_shown[0] and second is self.sample_shown[1]:
            r = self.sample
        else:
            r = WRONG
        return r if self.fault is None else self._faulty("from_display", r)

    def from_runtime(self, value):
        r = self.internal if value is self.runtime else WRONG
        return r if self.fault is None else self._faulty("from_runtime", r)

    def guess_value(self, value):
        if value is self.internal or value is self.display:
            r = self.i_n
        elif value is self.detail:
            r = self.i_r
        else:
            r = WRONG
        return r if self.fault is None else self._faulty("guess_value", r)


class LoopField:
    """A simple_field_test field for long display_values lists: the members
    the loops call (from_display, to_display) are a builtin, so a pass of
    a loop runs no Python code and only the routine's own servicing between
    passes lets signals, other threads and asynchronous exceptions in."""

    internal_form = InternalItem

    def __init__(self, length):
        self.db = Token("db")
        self.internal = Token("internal")
        self.sample = InternalItem("sample")
        self.sample_db = Token("sample_db")
        self.displays = [self.internal] * length
        self.from_display = self.to_display = {self.internal: self.internal,
                                               self.sample: self.sample}.get

    def args(self):
        return (self.db, self.internal, self.displays)

    def validate(self, value):
        return None

    def to_db(self, value):
        if value is None:
            return None
        return self.sample_db if value is self.sample else self.db

    def from_db(self, value):
        if value is None:
            return None
        return self.sample if value is self.sample_db else self.internal

    def guess_value(self, value):
        return value

    def get_value(self, value):
        return None if value is None else WRONG


class LongSampleField(RuntimeField):
    """A runtime field whose sample has `extra` items beyond the two the
    checks look at, so the round trips pass many unpacked arguments."""

    def __init__(self, extra=8):
        super().__init__()
        self.sample = self.sample + tuple(Token("extra%d" % k) for k in range(extra))

    def returned(self):
        return super().returned() + list(self.sample)

    def to_db(self, value, second=_NO, *rest):
        if rest and value is self.sample[0]:
            return self.sample_db
        return super().to_db(value, second)

    def to_display(self, value, second=_NO, *rest):
        if rest and value is self.sample[0]:
            return self.sample
        return super().to_display(value, second)

    def from_display(self, value, second=_NO, *rest):
        if rest and value is self.sample[0]:
            return self.sample
        return super().from_display(value, second)


def make_field(name, variant="plain"):
    """A passing field for routine `name`: plain, with a long sample, or
    with a list as sample (unpacked through a tuple made on the way)."""
    if name == "simple_field_test":
        return SimpleField()
    if variant == "long-sample":
        return LongSampleField()
    field = RuntimeField()
    if variant == "list-sample":
        field.sample = list(field.sample)
    return field


# --------------------------------------------------------------------------
# Steps of both routines.

# check line -> (member called there, line current while it is called)
SIMPLE_MEMBER_LINES = {
    7: ("validate", 7), 10: ("to_db", 10), 12: ("from_db", 12), 15: ("from_display", 15),
    17: ("to_display", 17), 19: ("guess_value", 19), 22: ("to_db", 22),
    24: ("from_db", 24), 26: ("from_display", 26), 29: ("to_display", 29),
    32: ("to_db", 32), 34: ("from_db", 34), 36: ("get_value", 36),
    38: ("from_display", 38), 40: ("to_display", 40), 47: ("from_db", 47),
    49: ("from_display", 49),
}
RUNTIME_MEMBER_LINES = {
    56: ("from_db", 56), 58: ("to_db", 58), 60: ("to_display", 60), 62: ("get_value", 62),
    64: ("from_display", 64), 66: ("from_runtime", 66), 68: ("from_display", 68),
    70: ("guess_value", 70), 72: ("guess_value", 72), 74: ("guess_value", 74),
    77: ("from_db", 77), 79: ("to_db", 79), 81: ("to_display", 81), 83: ("to_display", 83),
    85: ("get_value", 85), 87: ("from_display", 87), 89: ("from_display", 89),
    92: ("to_db", 92), 94: ("from_db", 94), 96: ("get_value", 96),
    98: ("from_display", 98), 100: ("to_display", 100),
    # the round trips: from_db runs with 110 current, from_display with 111
    110: ("from_db", 110), 112: ("from_display", 111),
}
SIMPLE_CALLS = tuple(SIMPLE_CALL_LINES)
RUNTIME_CALLS = tuple(RUNTIME_CALL_LINES)
SIMPLE_LINES = frozenset(SIMPLE_LOG_LINES) | set(SIMPLE_MEMBER_LINES) | {14, 28, 43, 45}
RUNTIME_LINES = frozenset(RUNTIME_LOG_LINES) | set(RUNTIME_MEMBER_LINES) | {103, 105, 106, 108}
LINES = {"simple_field_test": SIMPLE_LINES, "runtime_field_test": RUNTIME_LINES}


class Raising:
    """An object whose truth value raises FieldError."""

    def __bool__(self):
        raise FieldError("truth value")


class FirstNextRaises:
    """Iterable whose iterator raises FieldError at the first request."""

    def __iter__(self):
        return self

    def __next__(self):
        raise FieldError("next")


class SecondIterRaises(list):
    """A list whose every second __iter__ raises: the loop of line 28."""

    flip = False

    def __iter__(self):
        self.flip = not self.flip
        if not self.flip:
            raise FieldError("iter")
        return list.__iter__(self)


class Case:
    """One way to end a routine at `line` with `exc`: `build()` gives
    (routine name, field, positional arguments after cls)."""

    def __init__(self, routine, line, exc, label, build):
        self.routine = routine
        self.line = line
        self.exc = exc
        self.label = label
        self.build = build

    def __repr__(self):
        return "%s:%d:%s" % (self.routine[:-11], self.line, self.label)


def _simple(tweak=None, fault=None):
    def build():
        f = SimpleField()
        f.fault = fault
        args = list(f.args())
        if tweak is not None:
            tweak(f, args)
        return "simple_field_test", f, tuple(args)
    return build


def _runtime(tweak=None, fault=None):
    def build():
        f = RuntimeField()
        f.fault = fault
        args = list(f.args())
        if tweak is not None:
            tweak(f, args)
        return "runtime_field_test", f, tuple(args)
    return build


def _set(attr, value):
    def tweak(f, args):
        setattr(f, attr, value)
    return tweak


def _displays(make):
    def tweak(f, args):
        args[2] = make(f)
    return tweak


def failure_cases():
    """A failing call for every check line of both routines: a check that
    does not hold (AssertionError) and an exception from the field."""
    cases = []
    for line, (member, current) in SIMPLE_MEMBER_LINES.items():
        if line != 7:  # validate's result is not checked
            cases.append(Case("simple_field_test", line, AssertionError, "wrong",
                              _simple(fault=Fault(member, current, wrong))))
        cases.append(Case("simple_field_test", line, FieldError, "raise",
                          _simple(fault=Fault(member, current, boom))))
    simple = "simple_field_test"
    cases += [
        Case(simple, 14, FieldError, "next", _simple(_displays(lambda f: FirstNextRaises()))),
        Case(simple, 28, FieldError, "iter",
             _simple(_displays(lambda f: SecondIterRaises(f.displays)))),
        Case(simple, 43, FieldError, "truth", _simple(_set("internal_form", Raising()))),
        Case(simple, 45, AssertionError, "type", _simple(_set("internal_form", RuntimeItem))),
    ]
    for line, (member, current) in RUNTIME_MEMBER_LINES.items():
        cases.append(Case("runtime_field_test", line, AssertionError, "wrong",
                          _runtime(fault=Fault(member, current, wrong))))
        cases.append(Case("runtime_field_test", line, FieldError, "raise",
                          _runtime(fault=Fault(member, current, boom))))
    runtime = "runtime_field_test"
    cases += [
        Case(runtime, 103, FieldError, "truth", _runtime(_set("internal_form", Raising()))),
        Case(runtime, 105, AssertionError, "type", _runtime(_set("internal_form", RuntimeItem))),
        Case(runtime, 106, FieldError, "truth", _runtime(_set("runtime_form", Raising()))),
        Case(runtime, 108, AssertionError, "type", _runtime(_set("runtime_form", InternalItem))),
    ]
    return cases


def passing_cases():
    return [Case("simple_field_test", 0, None, "pass", _simple()),
            Case("runtime_field_test", 0, None, "pass", _runtime())]


# --------------------------------------------------------------------------
# Looking at routines, frames and tracebacks.

def routine(name):
    """The routine object behind FieldTest.<name>."""
    from field_test import FieldTest
    return FieldTest.__dict__[name].__func__


def idle_frames(name):
    """Frames of routine `name` that the routine object keeps for reuse."""
    r = routine(name)
    return [o for o in gc.get_referents(r)
            if isinstance(o, types.FrameType) and o.f_code is r.__code__]


def routine_lines(exc, name):
    """Lines of the traceback entries that calls of routine `name` left."""
    code = routine(name).__code__
    return [tb.tb_lineno for tb in _entries(exc.__traceback__) if tb.tb_frame.f_code is code]


def _entries(tb):
    out = []
    while tb is not None:
        out.append(tb)
        tb = tb.tb_next
    return out


def describe(exc, text=True):
    """What a test or a report needs to know about an exception."""
    if exc is None:
        return None
    info = {
        "type": type(exc).__name__,
        "message": str(exc),
        "context": type(exc.__context__).__name__ if exc.__context__ is not None else None,
        "entries": [(tb.tb_frame.f_code.co_name, tb.tb_lineno)
                    for tb in _entries(exc.__traceback__)],
    }
    if text:
        info["text"] = "".join(traceback.format_exception(exc))[-3000:]
    return info


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def changed_refcounts(objects, before):
    """(repr, before, after) of every object whose count moved."""
    after = refcounts(objects)
    return [(repr(o)[:80], b, a) for o, b, a in zip(objects, before, after) if a != b]


class ListHandler(logging.Handler):
    """Keeps (message, funcName, lineno, thread id, pathname) of each record."""

    def __init__(self):
        super().__init__(logging.INFO)
        self.records = []

    def emit(self, record):
        self.records.append((record.getMessage(), record.funcName, record.lineno,
                             record.thread, record.pathname))


@contextlib.contextmanager
def root_logging(level, handler=None):
    """The root logger at `level` with `handler` (a NullHandler when none),
    so that logging.info neither configures logging nor prints."""
    root = logging.getLogger()
    handler = handler if handler is not None else logging.NullHandler()
    old_level, old_disable = root.level, logging.root.manager.disable
    logging.disable(logging.NOTSET)
    root.addHandler(handler)
    root.setLevel(level)
    try:
        yield handler
    finally:
        root.removeHandler(handler)
        root.setLevel(old_level)
        logging.disable(old_disable)


# --------------------------------------------------------------------------
# Subprocesses.

def child_env(extra=None):
    """The environment for a child interpreter: this one's, with the tests
    directory after whatever PYTHONPATH already names (the sanitizer run
    puts its build first)."""
    env = dict(os.environ)
    parts = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(parts + [TESTS_DIR])
    env.pop("PYTHONDEVMODE", None)
    env.pop("PYTHONWARNINGS", None)
    env.update(extra or {})
    return env


def run_python(code, *flags, timeout=180, env=None):
    """Runs `code` in a new interpreter; returns the CompletedProcess."""
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout,
                          env=child_env(env), cwd=TESTS_DIR)


def start_driver(call, *flags):
    """Starts `rs.<call>` in a new interpreter; finish_driver() collects it."""
    proc = subprocess.Popen([sys.executable, *flags, "-c",
                             "import resilience_support as rs\nrs.%s" % call],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=child_env(), cwd=TESTS_DIR)
    proc.call = call
    return proc


def finish_driver(proc, timeout=180):
    """The JSON document the driver printed. A crash or a traceback becomes
    an AssertionError that shows stderr."""
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        raise AssertionError("driver rs.%s timed out\nstderr tail:\n%s"
                             % (proc.call, stderr[-5000:])) from None
    lines = [ln for ln in stdout.splitlines() if ln.startswith("{")]
    if proc.returncode != 0 or not lines:
        raise AssertionError("driver rs.%s ended with status %s\nstdout tail:\n%s\nstderr tail:\n%s"
                             % (proc.call, proc.returncode, stdout[-3000:], stderr[-5000:]))
    return json.loads(lines[-1])


def run_driver(call, *flags, timeout=180):
    """Runs `rs.<call>` in a new interpreter and returns the JSON it printed."""
    return finish_driver(start_driver(call, *flags), timeout)


# --------------------------------------------------------------------------
# Allocation-failure sweeps (run inside a child interpreter).

# SystemErrors that CPython 3.11 itself raises when an allocation fails
# inside its own functions. Anything else with SystemError is a fault.
#
# Both come from take_ownership() in Python/frame.c: when a Python frame
# that has a frame object exits while an exception propagates, it makes the
# frame object of the frame below; if that allocation fails it calls
# PyErr_Clear(), which drops the propagating exception. Then
# * the eval loop's error exit raises "error return without exception set"
#   (in a Python frame: the innermost traceback entry is Python code), or
# * for the outermost frame of a call from C, the call machinery raises
#   "<function NAME at 0x...> returned NULL without setting an exception",
#   naming a Python function.
# A routine that returned NULL without an exception would be named there as
# "<routine FieldTest....>", which is not accepted.
INTERPRETER_SYSTEM_ERRORS = {
    "error return without exception set": "Python/frame.c take_ownership(), in a Python frame",
    "<function * at 0x*> returned NULL without setting an exception":
        "Python/frame.c take_ownership(), outermost Python frame of a call from C",
}
ROUTINE_NAMES = ("simple_field_test", "runtime_field_test", "<module field_test>")
_PYTHON_FUNCTION_LOST_ERROR = re.compile(
    r"<function [\w.<>]+ at 0x[0-9a-f]+> returned NULL without setting an exception")


def _interpreter_system_error(info):
    message = info["message"]
    if message == "error return without exception set":
        innermost = info["entries"][-1][0] if info["entries"] else None
        return innermost not in ROUTINE_NAMES
    return _PYTHON_FUNCTION_LOST_ERROR.fullmatch(message) is not None


def _classify(info, routine_name, allowed=(MemoryError,)):
    """None when the exception is a clean answer to the failed allocation,
    else the reason it is a fault."""
    if info is None:
        return None
    names = {cls.__name__ for cls in allowed}
    if info["type"] == "SystemError":
        if _interpreter_system_error(info):
            return None
        return "SystemError not known to come from the interpreter"
    if info["type"] not in names:
        return "unexpected %s" % info["type"]
    if routine_name is not None:
        bad = [line for name, line in info["entries"]
               if name == routine_name and line not in LINES[routine_name]]
        if bad:
            return "traceback entry at lines %s, which hold no step" % bad
    return None


def _call_for(style, name, field, args):
    """A no-argument callable that makes one call of routine `name`; the
    positional and keyword forms build no tuple or dict of their own."""
    import field_test
    fn = getattr(field_test.FieldTest, name)
    if style == "positional":
        if len(args) == 3:
            d, i, v = args
            return lambda: fn(field, d, i, v)
        d, i, r, v, t = args
        return lambda: fn(field, d, i, r, v, t)
    if style == "keywords":
        if len(args) == 3:
            d, i, v = args
            return lambda: fn(display_values=v, internal_value=i, db_value=d, field=field)
        d, i, r, v, t = args
        return lambda: fn(field, detail_value=t, display_value=v, runtime_value=r,
                          internal_value=i, db_value=d, none_value=None)
    if style == "call_slot":
        r = routine(name)
        slot = type(r).__call__
        cls = field_test.FieldTest
        return lambda: slot(r, cls, field, *args)
    raise ValueError(style)


def _sweep(name, call, watched, expected=None, frame="warm", limit=4000):
    """Fails the n-th allocation of `call()` for every n up to the number of
    allocations it makes (found when the failure is still armed after it).
    `expected` is (exception type, line) for a call that fails anyway.
    Returns (points, outcome counts, faults)."""
    import _testcapi
    faults, outcomes, n = [], {}, 0
    while n < limit:
        held = idle_frames(name) if frame == "cold" else None  # forces a new frame
        before = refcounts(watched)
        err = probe = None
        reached = True
        _testcapi.set_nomemory(n, n + 1)
        try:
            call()
        except BaseException as e:  # noqa: B902 - every outcome is looked at
            try:
                probe = [None] * 3  # fails if the call never reached the failure
            except MemoryError:
                reached = False
            _testcapi.remove_mem_hooks()
            err = e
        else:
            try:
                probe = [None] * 3
            except MemoryError:
                reached = False
            _testcapi.remove_mem_hooks()
        held = probe = None
        info = describe(err, text=False)
        err = None
        if not reached:
            break
        problems = []
        if expected is not None and info is not None and info["type"] == expected[0].__name__:
            key = "expected"
            lines = [ln for fn, ln in info["entries"] if fn == name]
            if lines != [expected[1]]:
                problems.append("%s reports lines %s, not [%d]"
                                % (info["type"], lines, expected[1]))
        elif info is None:
            key = "ok"
            if expected is not None:
                problems.append("the call passed")
        else:
            key = info["type"] + (" (entry)" if any(e[0] == name for e in info["entries"])
                                  else " (no entry)")
            reason = _classify(info, name)
            if reason:
                problems.append(reason)
            if info["type"] == "SystemError":
                outcomes.setdefault("system_errors", []).append(info["message"])
        outcomes[key] = outcomes.get(key, 0) + 1
        moved = changed_refcounts(watched, before)
        if moved:
            problems.append("reference counts moved: %s" % moved)
        try:
            call()  # the module must still work, and no error may be left pending
            if expected is not None:
                problems.append("the next call passed")
        except BaseException as e:  # noqa: B902
            if expected is None or not isinstance(e, expected[0]):
                problems.append("next call failed: %s" % describe(e)["text"])
        if problems:
            if info is not None:
                info["text"] = info.get("text") or ""
            faults.append({"n": n, "problems": problems, "exception": info})
        n += 1
    return n, outcomes, faults


def call_sweep(name, style="positional", frame="warm", variant="plain"):
    """Sweeps one passing call of routine `name`; prints a JSON summary."""
    import field_test
    field = make_field(name, variant)
    args = field.args()
    call = _call_for(style, name, field, args)
    with root_logging(logging.WARNING):
        call()
        call()
        points, outcomes, faults = _sweep(name, call, [field, *args, *field.returned()],
                                          frame=frame)
    print(json.dumps({"routine": name, "style": style, "frame": frame, "variant": variant,
                      "points": points,
                      "outcomes": outcomes, "faults": faults[:20], "nfaults": len(faults),
                      "file": field_test.__file__}))


def failure_sweep(name):
    """Sweeps every failing call of `failure_cases()` for routine `name`;
    prints a JSON summary."""
    import field_test
    total, outcomes, faults, per_case = 0, {}, [], {}
    with root_logging(logging.WARNING):
        for case in failure_cases():
            if case.routine != name:
                continue
            _name, field, args = case.build()
            call = _call_for("positional", name, field, args)
            watched = [field, *args, *field.returned(), WRONG]
            for _ in range(2):
                try:
                    call()
                except case.exc:
                    pass
            points, got, bad = _sweep(name, call, watched, expected=(case.exc, case.line))
            total += points
            per_case[repr(case)] = points
            for key, value in got.items():
                if key == "system_errors":
                    outcomes.setdefault(key, []).extend(value)
                else:
                    outcomes[key] = outcomes.get(key, 0) + value
            faults += [dict(f, case=repr(case)) for f in bad]
    print(json.dumps({"routine": name, "cases": len(per_case), "points": total,
                      "min_points": min(per_case.values()), "outcomes": outcomes,
                      "faults": faults[:20], "nfaults": len(faults),
                      "file": field_test.__file__}))


def health():
    """Problems of an imported field_test, [] when it works in full."""
    import field_test
    problems = []
    if not field_test.__file__.endswith(os.sep + "field_test.py"):
        problems.append("__file__ is %r" % field_test.__file__)
    if field_test.logging is not sys.modules.get("logging"):
        problems.append("field_test.logging is not the logging module")
    handler = ListHandler()
    with root_logging(logging.INFO, handler):
        for case in passing_cases():
            name, field, args = case.build()
            try:
                getattr(field_test.FieldTest, name)(field, *args)
            except BaseException as e:  # noqa: B902
                problems.append("%s failed: %s" % (name, describe(e)["text"]))
    got = [(m, fn, ln, p) for m, fn, ln, _t, p in handler.records]
    lines = [(fn, ln) for _m, fn, ln, _p in got]
    expected = ([("simple_field_test", ln) for ln in SIMPLE_LOG_LINES]
                + [("runtime_field_test", ln) for ln in RUNTIME_LOG_LINES])
    if lines != expected:
        problems.append("log records name %s" % lines)
    if any(p != field_test.__file__ for *_x, p in got):
        problems.append("log records carry another path")
    name, field, args = _simple(fault=Fault("to_db", 10, wrong))()
    try:
        field_test.FieldTest.simple_field_test(field, *args)
        problems.append("a failing check passed")
    except AssertionError as e:
        if routine_lines(e, name) != [10]:
            problems.append("failed check reports lines %s" % routine_lines(e, name))
    return problems


# Errors that the import system itself raises when an allocation fails
# before it reaches the module: importlib's per-module lock is made with
# _thread.allocate_lock(), which answers a failed PyThread_allocate_lock()
# with RuntimeError.
IMPORT_SYSTEM_ERRORS = {("RuntimeError", "can't allocate lock")}


# Imports that fail anyway, at line 1 or line 4 of the module body, so that
# the sweep fails allocations inside the failure path too:
# (exception, body line, break, mend)
_BROKEN = {"on": False}


def _break_logging():
    sys.modules["logging"] = None


def _mend_logging():
    sys.modules["logging"] = logging


def _break_classmethod():
    import builtins
    real = builtins.classmethod

    def classmethod(function):  # noqa: A001 - stands in for the builtin
        if _BROKEN["on"]:
            raise FieldError("classmethod refused")
        return real(function)
    # The module keeps the first classmethod it finds: a wrapper that only
    # refuses while the break is on leaves it working afterwards.
    builtins.classmethod = classmethod
    _BROKEN["on"] = True


def _mend_classmethod():
    _BROKEN["on"] = False


BROKEN_IMPORTS = {
    None: None,
    "logging": ("ModuleNotFoundError", 1, _break_logging, _mend_logging),
    "classmethod": ("FieldError", 4, _break_classmethod, _mend_classmethod),
}


def _import_once(n, package, broken=None):
    """In a forked child: import with the n-th allocation failing, then
    look at what is left. Returns the child's findings."""
    import _testcapi
    import importlib.util
    target = package + ".field_test" if package else "field_test"
    origin = importlib.util.find_spec(target).origin
    expected = BROKEN_IMPORTS[broken]
    if expected:
        expected[2]()
    err = None
    reached = True
    _testcapi.set_nomemory(n, n + 1)
    try:
        __import__(target)
    except BaseException as e:  # noqa: B902
        try:
            probe = [None] * 3  # fails if the import never reached the failure
        except MemoryError:
            reached = False
        _testcapi.remove_mem_hooks()
        err = e
    else:
        try:
            probe = [None] * 3
        except MemoryError:
            reached = False
        _testcapi.remove_mem_hooks()
    probe = None  # noqa: F841
    info = describe(err)
    err = None
    result = {"n": n, "reached": reached, "exception": info, "problems": []}
    if expected and info is not None and info["type"] == expected[0]:
        result["expected"] = True
        body = [ln for fn, ln in info["entries"] if fn == "<module field_test>"]
        if body != [expected[1]]:
            result["problems"].append("%s with module body entries %s" % (info["type"], body))
    elif expected and info is None:
        result["problems"].append("the broken import passed")
    else:
        reason = _classify(info, None)
        if info is not None and (info["type"], info["message"]) in IMPORT_SYSTEM_ERRORS:
            reason = None
        if reason:
            result["problems"].append(reason)
    result["left_in_sys_modules"] = target in sys.modules
    if info is not None:
        body = [ln for fn, ln in info["entries"] if fn == "<module field_test>"]
        result["body_lines"] = body
        if any(ln not in (1, 4) for ln in body) or len(body) > 1:
            result["problems"].append("module body entries at lines %s" % body)
    if expected:
        if result["left_in_sys_modules"]:
            result["problems"].append("a failed import left the module in sys.modules")
        expected[3]()
    if info is not None:
        # The import failed: a second import in the same process must work.
        try:
            __import__(target)
        except BaseException as e:  # noqa: B902
            result["problems"].append("import after the failure raised: %s" % describe(e)["text"])
            return result
    module = sys.modules["field_test"] = sys.modules[target]
    if info is not None and result["left_in_sys_modules"] and module.__file__ == origin:
        # The entry point had returned: the loader failed afterwards (in
        # _PyImport_FixupExtensionObject) and, as for any extension, left the
        # module in sys.modules. The loader's __file__ stays until the first
        # attribute assignment, which the module's guard answers by putting
        # back its own.
        result["file_left_to_guard"] = True
        module.settle = None
        del module.settle
    try:
        result["problems"] += health()
    except BaseException as e:  # noqa: B902
        result["problems"].append("health check raised: %s" % describe(e)["text"])
    return result


def _package_dir(package):
    """A package in a new temporary directory holding a copy of the binary."""
    import importlib.util
    origin = importlib.util.find_spec("field_test").origin
    root = tempfile.mkdtemp(prefix="ft_pkg_")
    os.mkdir(os.path.join(root, package))
    open(os.path.join(root, package, "__init__.py"), "w").close()
    shutil.copy(origin, os.path.join(root, package, os.path.basename(origin)))
    return root


def import_sweep(package=None, broken=None, limit=20000):
    """Fails the n-th allocation of `import field_test` (or of
    `import <package>.field_test`) in a forked child per n, for every n up
    to the number of allocations the import makes. Prints a JSON summary."""
    import importlib.util
    root = None
    if package:
        root = _package_dir(package)
        sys.path.insert(0, root)
        importlib.import_module(package)
    # Everything but the module's own import is warm in the parent: the
    # logging package, importlib's bootstrap and the finder caches.
    importlib.util.find_spec(package + ".field_test" if package else "field_test")
    import _testcapi  # noqa: F401
    faults, outcomes, silent, left, guarded, body_lines = [], {}, [], [], [], {}
    n = 0
    try:
        while n < limit:
            rfd, wfd = os.pipe()
            pid = os.fork()
            if pid == 0:  # the child reports through the pipe and never returns
                code = 0
                try:
                    os.close(rfd)
                    with os.fdopen(wfd, "w") as out:
                        out.write(json.dumps(_import_once(n, package, broken)))
                except BaseException:  # noqa: B902
                    code = 3
                os._exit(code)
            os.close(wfd)
            with os.fdopen(rfd) as inp:
                data = inp.read()
            _, status = os.waitpid(pid, 0)
            if status != 0 or not data:
                faults.append({"n": n, "problems": ["child ended with wait status %d "
                                                    "(signal %d)" % (status, status & 0x7F)]})
                n += 1
                continue
            result = json.loads(data)
            if not result["reached"]:
                break
            info = result["exception"]
            key = "ok" if info is None else "expected" if result.get("expected") else info["type"]
            outcomes[key] = outcomes.get(key, 0) + 1
            if info is not None and info["type"] == "SystemError":
                outcomes.setdefault("system_errors", []).append(info["message"])
            if info is None:
                silent.append(n)
            elif result["left_in_sys_modules"]:
                left.append(n)
            if result.get("file_left_to_guard"):
                guarded.append(n)
            for line in result.get("body_lines", ()):
                body_lines[line] = body_lines.get(line, 0) + 1
            if result["problems"]:
                faults.append(result)
            n += 1
    finally:
        if root:
            shutil.rmtree(root, ignore_errors=True)
    print(json.dumps({"package": package, "broken": broken, "points": n, "outcomes": outcomes,
                      "silent_successes": len(silent), "left_in_sys_modules": left[:50],
                      "file_left_to_guard": guarded, "body_lines": body_lines,
                      "faults": faults[:20], "nfaults": len(faults),
                      "crashes": [f["n"] for f in faults if "wait status" in f["problems"][0]]}))


def import_once(n, package=None, broken=None):
    """Reproducer: one import with the n-th allocation failing, in this
    process (a crash here is the crash the sweep saw)."""
    import importlib.util
    if package:
        sys.path.insert(0, _package_dir(package))
        importlib.import_module(package)
    importlib.util.find_spec(package + ".field_test" if package else "field_test")
    print(json.dumps(_import_once(n, package, broken)))


# --------------------------------------------------------------------------
# Interrupts (run inside a child interpreter).

class Interrupted(Exception):
    """Posted to a thread with PyThreadState_SetAsyncExc."""


def _async_setter():
    import ctypes
    set_async = ctypes.pythonapi.PyThreadState_SetAsyncExc
    set_async.argtypes = [ctypes.c_ulong, ctypes.py_object]
    set_async.restype = ctypes.c_int
    return set_async


def _async_poster(ident, exc):
    """A ready-made call that posts `exc` to thread `ident`. Made before a
    helper thread starts watching, so that nothing between seeing the loop
    and posting (such as the first import of ctypes) hands the lock back to
    the routine, which could meanwhile finish the loop it was seen in."""
    set_async = _async_setter()
    return lambda: set_async(ident, exc)


def _post_async(ident, exc):
    return _async_setter()(ident, exc)


def _when_in_loop(main_ident, action, line=15):
    """Thread body: waits until the main thread's current frame is
    simple_field_test at `line` (15 or 29: inside a loop, where the thread
    only gets the lock when the routine hands it over), then acts."""
    import time
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        frame = sys._current_frames().get(main_ident)
        if frame is not None and frame.f_code.co_name == "simple_field_test" \
                and frame.f_lineno == line:
            frame = None
            action()
            return
        frame = None
        time.sleep(0.0005)


def interrupt_scenario(kind, length=3_000_000):
    """Interrupts a call while it runs; prints what came out, the lines of
    the routine's traceback entries, moved reference counts and what a
    health check of the interpreter found afterwards."""
    import signal
    import threading
    import field_test
    from field_test import FieldTest

    main = threading.get_ident()
    routine_name = "simple_field_test"
    field = LoopField(length)
    expected = KeyboardInterrupt
    helper = None
    old_alarm = signal.getsignal(signal.SIGALRM)

    def start(action, line=15):
        nonlocal helper
        helper = threading.Thread(target=_when_in_loop, args=(main, action, line))
        helper.start()

    def kill():
        os.kill(os.getpid(), signal.SIGINT)

    def every(k, action):
        """A Python stand-in for a loop member that acts at its k-th call."""
        calls = [0]
        plain = field.from_display

        def member(value):
            calls[0] += 1
            if calls[0] == k:
                action()
            return plain(value)
        return member

    if kind == "itimer":
        def on_alarm(signum, frame):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, on_alarm)
        field.validate = lambda value: signal.setitimer(signal.ITIMER_REAL, 0.02)
    elif kind == "kill-from-thread":
        field.validate = lambda value: start(kill)
    elif kind == "async-from-thread":
        expected = Interrupted
        post = _async_poster(main, Interrupted)
        field.validate = lambda value: start(post)
    elif kind == "async-in-second-loop":
        expected = Interrupted
        post = _async_poster(main, Interrupted)
        field.validate = lambda value: start(post, 29)
    elif kind == "pending-call":
        import _testcapi
        expected = Interrupted

        def pending():
            raise Interrupted("from a pending call")
        field.validate = lambda value: start(lambda: _testcapi._pending_threadfunc(pending))
    elif kind == "kill-from-member":
        field.from_display = every(1000, kill)
    elif kind == "async-from-member":
        expected = Interrupted
        field.from_display = every(1000, lambda: _post_async(main, Interrupted))
    elif kind == "kill-in-runtime":
        routine_name = "runtime_field_test"
        field = RuntimeField()
        field.fault = Fault("from_runtime", 66, lambda result: (kill(), result)[1])
    else:
        raise ValueError(kind)

    args = field.args()
    watched = [field, *args]
    before = refcounts(watched)
    err = None
    try:
        with root_logging(logging.WARNING):
            getattr(FieldTest, routine_name)(field, *args)
    except BaseException as e:  # noqa: B902
        err = e
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old_alarm)
        if helper is not None:
            helper.join(30)
    info = describe(err)
    lines = routine_lines(err, routine_name) if err is not None else []
    err = None
    gc.collect()
    moved = changed_refcounts(watched, before)

    problems = []
    if info is None or info["type"] != expected.__name__:
        problems.append("expected %s, got %s" % (expected.__name__, info and info["text"]))
    # The interpreter must be healthy: no error or signal left pending,
    # calls, threads and Python loops work.
    try:
        if sys.exc_info() != (None, None, None):
            problems.append("an exception is still being handled")
        total = 0
        for k in range(200_000):
            total += k
        t = threading.Thread(target=lambda: None)
        t.start()
        t.join(10)
        problems += health()
        small = LoopField(10)
        with root_logging(logging.WARNING):
            FieldTest.simple_field_test(small, *small.args())
    except BaseException as e:  # noqa: B902
        problems.append("after the interrupt: %s" % describe(e)["text"])
    print(json.dumps({"kind": kind, "exception": info and info["type"], "lines": lines,
                      "innermost": info and info["entries"][-1][0], "moved": moved,
                      "problems": problems, "file": field_test.__file__}))


# --------------------------------------------------------------------------
# Transcripts: what every case logs and raises, to compare under tracing,
# profiling and development mode.

def binding_cases():
    """Calls that fail in argument binding (TypeError before the body)."""
    def missing():
        f = RuntimeField()
        return "runtime_field_test", f, f.args()[:2]

    def too_many():
        f = SimpleField()
        return "simple_field_test", f, f.args() + (1,)
    return [Case("runtime_field_test", 0, TypeError, "missing", missing),
            Case("simple_field_test", 0, TypeError, "too-many", too_many)]


class Tracer:
    """A trace and profile function that looks at the routine frame below
    every Python call it sees: its name, current line and locals."""

    def __init__(self):
        self.problems = []
        self.seen = 0

    def __call__(self, frame, event, arg):
        back = frame.f_back
        if event == "call" and back is not None and back.f_code.co_name in LINES:
            self.seen += 1
            name = back.f_code.co_name
            if back.f_lineno not in LINES[name]:
                self.problems.append("%s at line %s" % (name, back.f_lineno))
            if back.f_locals != {}:
                self.problems.append("running frame has locals %r" % back.f_locals)
            if back.f_back is None or back.f_back.f_code.co_name != "_run_case":
                self.problems.append("routine frame's caller is %r" % (back.f_back,))
        return self


def _run_case(case):
    import field_test
    name, field, args = case.build()
    handler = ListHandler()
    err = None
    with root_logging(logging.INFO, handler):
        try:
            getattr(field_test.FieldTest, name)(field, *args)
        except BaseException as e:  # noqa: B902
            err = e
    out = {"case": repr(case), "records": [list(r[:3]) + [r[4]] for r in handler.records]}
    if err is not None:
        out["exception"] = [type(err).__name__, [repr(a) for a in err.args]]
        out["lines"] = routine_lines(err, name)
        frames = [tb.tb_frame for tb in _entries(err.__traceback__)
                  if tb.tb_frame.f_code.co_name == name]
        out["locals"] = [sorted(f.f_locals) for f in frames]
    return out


def transcript(mode="plain"):
    """Runs every passing, failing and binding case; `mode` is plain,
    trace, profile or both. Returns (records of every case, tracer)."""
    tracer = Tracer()
    old_trace, old_profile = sys.gettrace(), sys.getprofile()
    out = []
    try:
        if mode in ("trace", "both"):
            sys.settrace(tracer)
        if mode in ("profile", "both"):
            sys.setprofile(tracer)
        for case in passing_cases() + failure_cases() + binding_cases():
            out.append(_run_case(case))
    finally:
        sys.settrace(old_trace)
        sys.setprofile(old_profile)
    return out, tracer


def transcript_main(mode="plain"):
    import field_test
    out, tracer = transcript(mode)
    print(json.dumps({"transcript": out, "problems": tracer.problems, "seen": tracer.seen,
                      "file": field_test.__file__, "dev_mode": sys.flags.dev_mode,
                      "warnings": sys.warnoptions}))
