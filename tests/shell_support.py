"""Helpers for the module-shell tests: field objects, traceback walkers,
an oracle of the argument binding rules and a subprocess runner."""

import json
import subprocess
import sys
import textwrap

import field_test
from field_test import FieldTest
from step_lines import (  # noqa: F401  (re-exported for the tests)
    RUNTIME_CALL_LINES, RUNTIME_LOG_LINES, SIMPLE_CALL_LINES, SIMPLE_LOG_LINES,
)

MODULE_FILE = field_test.__file__
SIMPLE = FieldTest.__dict__["simple_field_test"].__func__
RUNTIME = FieldTest.__dict__["runtime_field_test"].__func__

SIMPLE_PARAMS = ("cls", "field", "db_value", "internal_value", "display_values")
RUNTIME_PARAMS = ("cls", "field", "db_value", "internal_value", "runtime_value",
                  "display_value", "detail_value", "none_value")
PARAMS = {SIMPLE: SIMPLE_PARAMS, RUNTIME: RUNTIME_PARAMS}


class Sub(FieldTest):
    """A subclass at module level, so pickle can find it by name."""


# --------------------------------------------------------------------------
# A field that stops the body at its first touch.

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
# Table-driven fields that pass every check unless told otherwise.

SIMPLE_TABLES = {
    "validate": {(None,): None},
    "to_db": {(5,): "5", ("5",): "5", (None,): None, (7,): "7"},
    "from_db": {("5",): 5, (5,): 5, (None,): None, ("7",): 7},
    "from_display": {("5",): 5, ("five",): 5, (5,): 5, (None,): None, ("7",): 7},
    "to_display": {(5,): "5", ("5",): "5", ("five",): "five", (None,): None, (7,): "7"},
    "guess_value": {(5,): 5},
    "get_value": {(None,): None},
}

RUNTIME_TABLES = {
    "to_db": {(5,): "5", ("5",): "5", (None,): None, (5, "r"): "5"},
    "from_db": {("5",): 5, (5,): 5, (None,): None},
    "to_display": {(5,): ("d", None), ("d",): ("d", None), ("d", "det"): ("d", "det"),
                   (None,): (None, None), (5, "r"): ("d", "det")},
    "from_display": {("d", "det"): (5, "r"), ("d", None): (5, None), (5, "r"): (5, "r"),
                     (5,): (5, None), (None,): (None, None)},
    "get_value": {(5,): (5, "r"), (5, "r"): (5, "r"), (None,): (None, None)},
    "from_runtime": {("r",): 5},
    "guess_value": {(5,): (5, None), ("d",): (5, None), ("det",): (5, "r")},
}


class TableField:
    """Answers each call from its tables and records, for every call, the
    member, its arguments and the calling frame's name and current line.
    A hook for a member runs first with (field, args, caller_frame)."""

    def __init__(self, tables, sample, internal_form=None, runtime_form=None,
                 changes=None, hooks=None):
        self.tables = {name: dict(table) for name, table in tables.items()}
        for (name, args), result in (changes or {}).items():
            self.tables[name][args] = result
        self.sample = sample
        self.internal_form = internal_form
        self.runtime_form = runtime_form
        self.hooks = hooks or {}
        self.calls = []

    def _call(self, name, args):
        caller = sys._getframe(2)
        self.calls.append((name, args, caller.f_code.co_name, caller.f_lineno))
        hook = self.hooks.get(name)
        if hook is not None:
            hook(self, args, caller)
        return self.tables[name][args]

    def validate(self, *args):
        return self._call("validate", args)

    def to_db(self, *args):
        return self._call("to_db", args)

    def from_db(self, *args):
        return self._call("from_db", args)

    def to_display(self, *args):
        return self._call("to_display", args)

    def from_display(self, *args):
        return self._call("from_display", args)

    def guess_value(self, *args):
        return self._call("guess_value", args)

    def get_value(self, *args):
        return self._call("get_value", args)

    def from_runtime(self, *args):
        return self._call("from_runtime", args)


def simple_field(changes=None, hooks=None, internal_form=int):
    return TableField(SIMPLE_TABLES, 7, internal_form=internal_form,
                      changes=changes, hooks=hooks)


def simple_args():
    """db_value, internal_value, display_values matching simple_field()."""
    return ("5", 5, ["5", "five"])


def runtime_field(changes=None, hooks=None, internal_form=int, runtime_form=str):
    return TableField(RUNTIME_TABLES, (5, "r"), internal_form=internal_form,
                      runtime_form=runtime_form, changes=changes, hooks=hooks)


def runtime_args():
    """db, internal, runtime, display and detail values matching runtime_field()."""
    return ("5", 5, "r", "d", "det")




# --------------------------------------------------------------------------
# Tracebacks.

def tb_entries(tb):
    entries = []
    while tb is not None:
        entries.append(tb)
        tb = tb.tb_next
    return entries


def routine_entries(exc, routine):
    """Traceback entries of `exc` that belong to calls of `routine`."""
    return [tb for tb in tb_entries(exc.__traceback__)
            if tb.tb_frame.f_code is routine.__code__]


def bound_locals(exc, routine):
    """f_locals of the single frame `routine` left in the traceback of `exc`."""
    entries = routine_entries(exc, routine)
    assert len(entries) == 1, entries
    return entries[0].tb_frame.f_locals


# --------------------------------------------------------------------------
# Binding oracle: the binding rules written out in Python.

class Unset:
    """Marks 'leave __defaults__ as it is'."""


def _and_list(names):
    quoted = [repr(str(n)) for n in names]
    if len(quoted) == 1:
        return quoted[0]
    if len(quoted) == 2:
        return "%s and %s" % tuple(quoted)
    return ", ".join(quoted[:-1]) + ", and " + quoted[-1]


def _find_param(name, params):
    for i, p in enumerate(params):
        if name is p:
            return i
    for i, p in enumerate(params):
        try:
            equal = bool(name == p)
        except Exception:
            equal = False
        if equal:
            return i
    return None


def keyword_target(name, params):
    """The parameter a keyword name binds to, or None."""
    if not isinstance(name, str):
        return None
    i = _find_param(name, params)
    return None if i is None else params[i]


def oracle_bind(qualname, params, defaults, positional, keywords):
    """Returns ("ok", {param: value}) or ("error", message).

    positional includes cls when the call goes through a bound routine;
    keywords is a list of (name, value) in the caller's order."""
    n = len(params)
    values = {}
    for name, value in keywords:
        if not isinstance(name, str):
            return "error", "keywords must be strings"
        i = _find_param(name, params)
        if i is None:
            return "error", "%s() got an unexpected keyword argument '%s'" % (
                qualname, str.__str__(name))
        values[params[i]] = value
    nargs = len(positional)
    for i in range(min(nargs, n)):
        if params[i] in values:
            return "error", "%s() got multiple values for argument '%s'" % (
                qualname, params[i])
    for i in range(min(nargs, n)):
        values[params[i]] = positional[i]
    defaults = defaults or ()
    for j, value in enumerate(defaults):
        values.setdefault(params[n - len(defaults) + j], value)
    missing = [p for p in params if p not in values]
    if missing:
        return "error", "%s() missing %d required positional argument%s: %s" % (
            qualname, len(missing), "s" if len(missing) > 1 else "", _and_list(missing))
    if nargs > n:
        plural = "" if n == 1 else "s"
        if defaults:
            return "error", "%s() takes from %d to %d positional argument%s but %d were given" % (
                qualname, n - len(defaults), n, plural, nargs)
        return "error", "%s() takes %d positional argument%s but %d were given" % (
            qualname, n, plural, nargs)
    return "ok", values


def call_outcome(call, routine):
    """Runs `call`; ("ok", frame locals) when binding succeeded (the body hit
    a Tripwire), ("error", message) on a TypeError."""
    try:
        call()
    except BindReached as exc:
        return "ok", bound_locals(exc, routine)
    except TypeError as exc:
        assert routine_entries(exc, routine) == [], "binding error raised inside the body"
        return "error", str(exc)
    raise AssertionError("the call returned without touching its field")


# --------------------------------------------------------------------------
# Subprocesses.

def run_python(code, cwd, *flags):
    """Runs `code` in a fresh interpreter and returns the JSON object that it
    prints on its last line of output."""
    proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)],
                          cwd=cwd, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])
