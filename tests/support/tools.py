"""Helpers shared by the tests and the child-interpreter drivers: the
traceback walker, log capture, the subprocess runner, allocation failures
and reference counts."""

import contextlib
import json
import logging
import os
import subprocess
import sys
import textwrap
import traceback


TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Set by .ci/sanitize.sh: the suite runs against the ASan/UBSan build with
# PYTHONMALLOC=malloc, where sys.getallocatedblocks() (pymalloc's count)
# stays 0.
SANITIZED = os.environ.get("FIELD_TEST_SANITIZED") == "1"


# --------------------------------------------------------------------------
# Routines and tracebacks.

def routine(r):
    """The routine object behind FieldTest.<name>: `r` is a name, a
    table.Routine or the routine object itself."""
    if hasattr(r, "__code__"):
        return r
    import field_test
    return field_test.FieldTest.__dict__[getattr(r, "name", r)].__func__


def run(r, field, args=None, *, cls=None, **replaced):
    """Calls routine `r` (a table.Routine or a name) of `cls` (FieldTest
    unless given; plain.FieldTest() for the plain-Python rendering) on
    `field` with `args`, the field's own values unless given; keywords
    named after parameters replace single values, e.g.
    ``run(table.SIMPLE, field, display_values=[])``."""
    name = getattr(r, "name", r)
    if cls is None:
        import field_test
        cls = field_test.FieldTest
    args = list(field.args() if args is None else args)
    if replaced:
        params = field.routine.params[2:]
        for param, value in replaced.items():
            args[params.index(param)] = value
    return getattr(cls, name)(field, *args)


def entries(tb):
    """The traceback entries from `tb` on, outermost first."""
    out = []
    while tb is not None:
        out.append(tb)
        tb = tb.tb_next
    return out


def routine_entries(exc, r):
    """Traceback entries of `exc` made by calls of routine `r`."""
    code = routine(r).__code__
    return [tb for tb in entries(exc.__traceback__) if tb.tb_frame.f_code is code]


def routine_lines(exc, r):
    return [tb.tb_lineno for tb in routine_entries(exc, r)]


def bound_locals(exc, r):
    """f_locals of the single frame routine `r` left in the traceback of
    `exc`, as a dict (from 3.13 on f_locals is a proxy of the frame)."""
    found = routine_entries(exc, r)
    assert len(found) == 1, found
    return dict(found[0].tb_frame.f_locals)


def last_summary(exc):
    return traceback.extract_tb(exc.__traceback__)[-1]


def describe(exc, text=True):
    """What a test or a report needs to know about an exception."""
    if exc is None:
        return None
    info = {
        "type": type(exc).__name__,
        "message": str(exc),
        "context": type(exc.__context__).__name__ if exc.__context__ is not None else None,
        "entries": [(tb.tb_frame.f_code.co_name, tb.tb_lineno) for tb in entries(exc.__traceback__)],
    }
    if text:
        info["text"] = "".join(traceback.format_exception(exc))[-3000:]
    return info


# --------------------------------------------------------------------------
# Logging.

class _Keep(logging.Handler):
    def __init__(self, records):
        super().__init__(logging.INFO)
        self.records = records

    def emit(self, record):
        self.records.append(record)


@contextlib.contextmanager
def capture_logs(level=logging.INFO, records=None):
    """The root logger at `level`, keeping every record that reaches it;
    yields the list of records (`records`, if given, so that the records
    fall in among other events the caller notes there). At WARNING the
    routines' messages are dropped before a record is made."""
    records = [] if records is None else records
    root = logging.getLogger()
    handler = _Keep(records)
    old_level, old_disable = root.level, logging.root.manager.disable
    logging.disable(logging.NOTSET)
    root.addHandler(handler)
    root.setLevel(level)
    try:
        yield records
    finally:
        root.removeHandler(handler)
        root.setLevel(old_level)
        logging.disable(old_disable)


def log_view(records):
    """(message, funcName, lineno, pathname) of each record."""
    return [(r.getMessage(), r.funcName, r.lineno, r.pathname) for r in records]


def expected_log(r, before=None, skip_forms=(), path=None):
    """log_view() of the records a call of routine `r` makes up to
    `before`; `path` is the records' pathname, field_test.__file__ unless
    given."""
    import field_test
    return [(message, r.name, line, path or field_test.__file__)
            for line, message in r.log_steps(before, skip_forms)]


class LogRecorder:
    """Stand-in for the ``logging`` module: records what ``info`` receives,
    and raises `exc` at call number `fail_at`. ``info`` is a method of the
    class, as a logger's is, so that an instance attribute can shadow it."""

    def __init__(self, fail_at=None, exc=None):
        self.calls = []
        self._fail_at = fail_at
        self._exc = exc

    def info(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self._fail_at is not None and len(self.calls) == self._fail_at:
            raise self._exc

    @property
    def messages(self):
        """Each call as its lone positional argument, any other call as
        (args, kwargs): a list of messages matches only calls that passed
        exactly one message and nothing else."""
        return [args[0] if len(args) == 1 and not kwargs else (args, kwargs)
                for args, kwargs in self.calls]


# --------------------------------------------------------------------------
# An argument that stops the body at its first touch.

class BindReached(Exception):
    """Raised by a Tripwire: the routine got as far as touching its field."""


class Tripwire:
    """Any attribute access raises BindReached, so a call whose binding
    succeeds shows up as BindReached and a failed binding as TypeError."""

    __slots__ = ("label",)

    def __init__(self, label):
        object.__setattr__(self, "label", label)

    def __getattribute__(self, name):
        if name == "__class__":  # isinstance() from test tooling; the routines never ask
            return object.__getattribute__(self, name)
        raise BindReached(object.__getattribute__(self, "label"), name)

    def __repr__(self):
        return "Tripwire(%r)" % object.__getattribute__(self, "label")


# --------------------------------------------------------------------------
# Subprocesses.

def child_env(extra=None):
    """This interpreter's environment with the tests directory after
    whatever PYTHONPATH already names (the sanitizer run puts its build
    first)."""
    env = dict(os.environ)
    parts = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(parts + [TESTS_DIR])
    env.pop("PYTHONDEVMODE", None)
    env.pop("PYTHONWARNINGS", None)
    env.update(extra or {})
    return env


def start_python(code, *flags, cwd=None, env=None):
    """Starts `code` in a new interpreter, with `env` added to the
    environment; finish_python() collects it."""
    proc = subprocess.Popen([sys.executable, *flags, "-c", textwrap.dedent(code)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=child_env(env), cwd=cwd or TESTS_DIR)
    proc.code = code
    return proc


def finish_python(proc, timeout=180):
    """The JSON object the child printed last. A crash, a traceback or a
    timeout becomes an AssertionError that shows stderr."""
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        raise AssertionError("child timed out: %s\nstderr tail:\n%s"
                             % (proc.code.strip()[:200], stderr[-5000:])) from None
    lines = [ln for ln in stdout.splitlines() if ln.startswith("{")]
    if proc.returncode != 0 or not lines:
        raise AssertionError("child ended with status %s: %s\nstdout tail:\n%s\nstderr tail:\n%s"
                             % (proc.returncode, proc.code.strip()[:200], stdout[-3000:],
                                stderr[-5000:]))
    return json.loads(lines[-1])


def run_python(code, *flags, cwd=None, timeout=180, env=None):
    """Runs `code` in a new interpreter and returns the JSON object it
    printed last (as one line starting with "{")."""
    return finish_python(start_python(code, *flags, cwd=cwd, env=env), timeout)


def driver(call):
    """Code that runs support.drivers.<call> in a child interpreter."""
    return "from support import drivers\ndrivers.%s" % call


# --------------------------------------------------------------------------
# Allocation failures.

class failing_allocation:
    """``with failing_allocation(n) as armed:`` lets n allocations through
    and fails the next one, until the block ends. ``armed.reached`` is then
    False when the block made no more than n allocations (the failure was
    still armed at its end). Catch the block's exception inside it, in the
    caller's own frame: that frame drops it with a plain assignment."""

    def __init__(self, n):
        import _testcapi
        self._testcapi = _testcapi
        self.n = n
        self.reached = True

    def __enter__(self):
        self._testcapi.set_nomemory(self.n, self.n + 1)
        return self

    def __exit__(self, exc_type, exc, tb):  # no *args: that would allocate
        try:
            probe = [None] * 3  # noqa: F841 - fails if the failure is still armed
        except MemoryError:
            self.reached = False
        self._testcapi.remove_mem_hooks()
        return False


# --------------------------------------------------------------------------
# Reference counts.

def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def changed_refcounts(objects, before):
    """(repr, before, after) of every object whose count moved."""
    after = refcounts(objects)
    return [(repr(o)[:80], b, a) for o, b, a in zip(objects, before, after) if a != b]
