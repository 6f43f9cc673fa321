"""Hostile callers: field members that call the routine again, rebind or
delete what the routine runs on while it runs, and objects whose special
methods raise. Each call must end as stated, report its own lines, and
leave reference counts and the module as they were."""

import gc
import logging
import sys

import pytest

import field_test
import resilience_support as rs
from field_test import FieldTest

SIMPLE, RUNTIME = "simple_field_test", "runtime_field_test"
DEPTH = 50

# where a nested call is made: (member, line current while it runs)
NEST_AT = {SIMPLE: ("guess_value", 19), RUNTIME: ("from_runtime", 66)}


def make(name):
    return rs.SimpleField() if name == SIMPLE else rs.RuntimeField()


def log_lines(name):
    return rs.SIMPLE_LOG_LINES if name == SIMPLE else rs.RUNTIME_LOG_LINES


def calls(name):
    return rs.SIMPLE_CALLS if name == SIMPLE else rs.RUNTIME_CALLS


def expected_records(name, depth):
    """(funcName, lineno) of the records of a call nested `depth` deep."""
    member, line = NEST_AT[name]
    before = [ln for ln in log_lines(name) if ln < line]
    after = [ln for ln in log_lines(name) if ln > line]
    inner = expected_records(name, depth - 1) if depth else []
    return [(name, ln) for ln in before] + inner + [(name, ln) for ln in after]


class Nesting:
    """A field whose nesting member calls the routine again with a field
    one level shallower, and that notes for every member call its depth,
    the routine frame and the line current in it."""

    def __init__(self, name, depth, notes, fail_innermost=False):
        self.field = make(name)
        self.field.fault = self
        self.field._faulty = self.member_called
        self.name, self.depth, self.notes = name, depth, notes
        if fail_innermost and depth == 0:
            member, line = ("to_db", 10) if name == SIMPLE else ("from_db", 56)
            self.fail = (member, line)
        else:
            self.fail = None
        self.fail_innermost = fail_innermost

    def member_called(self, member, result):
        caller = sys._getframe(2)
        self.notes.append((self.depth, member, caller.f_code.co_name, caller.f_lineno, id(caller)))
        if self.fail == (member, caller.f_lineno):
            return rs.WRONG
        if member == NEST_AT[self.name][0] and self.depth > 0:
            inner = Nesting(self.name, self.depth - 1, self.notes, self.fail_innermost)
            getattr(FieldTest, self.name)(inner.field, *inner.field.args())
            # back in this call: its own frame, still at its own line
            self.notes.append((self.depth, "after", caller.f_code.co_name, caller.f_lineno,
                               id(sys._getframe(2))))
        return result


@pytest.mark.parametrize("name", [SIMPLE, RUNTIME])
def test_reentry_fifty_deep_reports_each_calls_own_lines(name):
    notes = []
    top = Nesting(name, DEPTH, notes)
    handler = rs.ListHandler()
    with rs.root_logging(logging.INFO, handler):
        assert getattr(FieldTest, name)(top.field, *top.field.args()) is None
    assert [(fn, ln) for _m, fn, ln, _t, _p in handler.records] == expected_records(name, DEPTH)
    by_depth = {}
    for depth, member, fn, line, frame in notes:
        by_depth.setdefault(depth, []).append((member, fn, line, frame))
    nest_member, nest_line = NEST_AT[name]
    for depth in range(DEPTH + 1):
        got = by_depth[depth]
        assert [(m, ln) for m, fn, ln, _f in got if m != "after"] == list(calls(name))
        assert all(fn == name for _m, fn, _ln, _f in got)
        # one frame per call, the same throughout the call
        assert len({f for *_x, f in got}) == 1
        if depth:
            assert ("after", name, nest_line) in [(m, fn, ln) for m, fn, ln, _f in got]
    # calls that ran at the same time had frames of their own
    assert len({by_depth[d][0][3] for d in range(DEPTH + 1)}) == DEPTH + 1


@pytest.mark.parametrize("name", [SIMPLE, RUNTIME])
def test_failure_fifty_deep_has_one_entry_per_call(name):
    notes = []
    top = Nesting(name, DEPTH, notes, fail_innermost=True)
    watched = [top.field, *top.field.args()]
    before = rs.refcounts(watched)
    with rs.root_logging(logging.WARNING):
        with pytest.raises(AssertionError) as info:
            getattr(FieldTest, name)(top.field, *top.field.args())
    inner_line = 10 if name == SIMPLE else 56
    assert rs.routine_lines(info.value, name) == [NEST_AT[name][1]] * DEPTH + [inner_line]
    info = None
    assert rs.changed_refcounts(watched, before) == []


# --------------------------------------------------------------------------
# Rebinding and deleting what the routine runs on, from inside a call.

class Recorder:
    def __init__(self):
        self.messages = []

    def info(self, *args, **kwargs):
        self.messages.append((args, kwargs))


def hooked(name, member, line, hook):
    """A passing field whose `member`, called while `line` is current, runs
    hook() first."""
    field = make(name)
    field.fault = rs.Fault(member, line, lambda result: (hook(), result)[1])
    return field


@pytest.fixture
def restore_module():
    """Puts the module's globals and the class's and routines' attributes
    back after a test that changes them."""
    saved_globals = dict(field_test.__dict__)
    saved_class = dict(FieldTest.__dict__)
    routines = [rs.routine(SIMPLE), rs.routine(RUNTIME)]
    saved_attrs = [(r, r.__qualname__, r.__name__, r.__defaults__) for r in routines]
    saved_modules = sys.modules.get("field_test")
    yield
    field_test.__dict__.clear()
    field_test.__dict__.update(saved_globals)
    for key in ("simple_field_test", "runtime_field_test"):
        setattr(FieldTest, key, saved_class[key])
    for r, qualname, name, defaults in saved_attrs:
        r.__qualname__, r.__name__, r.__defaults__ = qualname, name, defaults
    sys.modules["field_test"] = saved_modules


def test_logging_replaced_mid_call_takes_effect_at_the_next_log_step(restore_module):
    recorder = Recorder()

    def swap():
        field_test.logging = recorder

    field = hooked(SIMPLE, "from_db", 12, swap)
    handler = rs.ListHandler()
    with rs.root_logging(logging.INFO, handler):
        FieldTest.simple_field_test(field, *field.args())
    assert [ln for _m, _f, ln, _t, _p in handler.records] == [9, 11]
    assert len(recorder.messages) == 16
    assert all(len(a) == 1 and type(a[0]) is str and kw == {} for a, kw in recorder.messages)


@pytest.mark.parametrize("name,member,line,log_line", [
    (SIMPLE, "from_db", 12, 13),
    (RUNTIME, "get_value", 96, 97),
])
def test_logging_deleted_mid_call_fails_the_next_log_step(restore_module, name, member,
                                                          line, log_line):
    def delete():
        del field_test.logging

    field = hooked(name, member, line, delete)
    watched = [field, *field.args()]
    before = rs.refcounts(watched)
    with rs.root_logging(logging.WARNING):
        with pytest.raises(NameError, match="^name 'logging' is not defined$") as info:
            getattr(FieldTest, name)(field, *field.args())
    assert rs.routine_lines(info.value, name) == [log_line]
    info = None
    assert rs.changed_refcounts(watched, before) == []


def _drop_class_attribute(name):
    def hook():
        delattr(FieldTest, name)
        gc.collect()
    return hook


def _drop_module():
    sys.modules.pop("field_test", None)
    field_test.__dict__.pop("FieldTest", None)
    gc.collect()


def _new_defaults():
    rs.routine(RUNTIME).__defaults__ = ()


def _new_names():
    for name in (SIMPLE, RUNTIME):
        rs.routine(name).__qualname__ = "Renamed." + name
        rs.routine(name).__name__ = "renamed"


@pytest.mark.parametrize("name,member,line,hook", [
    (SIMPLE, "to_db", 10, _drop_class_attribute(SIMPLE)),
    (RUNTIME, "to_db", 58, _drop_class_attribute(RUNTIME)),
    (SIMPLE, "from_display", 15, _drop_module),
    (RUNTIME, "get_value", 62, _drop_module),
    (RUNTIME, "from_runtime", 66, _new_defaults),
    (SIMPLE, "to_display", 29, _new_names),
    (RUNTIME, "to_display", 81, _new_names),
], ids=["del-simple", "del-runtime", "drop-module-simple", "drop-module-runtime",
        "defaults", "names-simple", "names-runtime"])
def test_routine_survives_rebinding_mid_call(restore_module, name, member, line, hook):
    """The running call holds what it needs: it completes with every record
    at its own line, whatever happened to the class, the module and the
    routine's attributes."""
    routine = rs.routine(name)
    field = hooked(name, member, line, hook)
    watched = [field, *field.args(), routine]
    gc.collect()  # the hooks collect: earlier tests' garbage must not count
    before = rs.refcounts(watched)
    bound = getattr(FieldTest, name)
    handler = rs.ListHandler()
    with rs.root_logging(logging.INFO, handler):
        assert bound(field, *field.args()) is None
    assert [(fn, ln) for _m, fn, ln, _t, _p in handler.records] == [
        (name, ln) for ln in log_lines(name)]
    bound = None
    assert rs.changed_refcounts(watched, before) == []


def test_rebinding_takes_effect_at_the_next_call(restore_module):
    field = rs.RuntimeField()
    _new_defaults()
    _new_names()
    with pytest.raises(TypeError, match=r"^Renamed\.runtime_field_test\(\) missing 1 required "
                                        r"positional argument: 'none_value'$"):
        FieldTest.runtime_field_test(field, *field.args())


# --------------------------------------------------------------------------
# Special methods that raise.

class Boom(rs.FieldError):
    pass


class EqRaises:
    def __eq__(self, other):
        raise Boom("__eq__")

    __hash__ = None


class BoolRaises:
    def __bool__(self):
        raise Boom("__bool__")


class EqGivesBoolRaises:
    def __eq__(self, other):
        return BoolRaises()

    __hash__ = None


class IterRaises(list):
    def __iter__(self):
        raise Boom("__iter__")


class IterNotIterator(list):
    def __iter__(self):
        return 42


class GetItemRaises:
    """Iterable only through __getitem__, which raises."""

    def __getitem__(self, index):
        raise Boom("__getitem__")


class ContainsRaises(list):
    def __contains__(self, item):
        raise Boom("__contains__")


class ReprRaises:
    """repr() raises a new exception made by `make` each time (one instance
    raised again would keep the earlier tracebacks, and their frames)."""

    def __init__(self, make):
        self.make = make

    def __repr__(self):
        raise self.make()


class SampleGetItemRaises(tuple):
    def __getitem__(self, index):
        raise Boom("__getitem__")


def _result(member, line, value):
    def tweak(field, args):
        field.fault = rs.Fault(member, line, lambda result: value)
    return tweak


def _displays(cls):
    def tweak(field, args):
        args[2] = cls(field.displays)
    return tweak


def _attribute(attr, make_value):
    def tweak(field, args):
        setattr(field, attr, make_value(field))
    return tweak


HOSTILE = [
    # (routine, tweak, exception, message pattern, line)
    (SIMPLE, _result("to_db", 10, EqRaises()), Boom, "__eq__", 10),
    (SIMPLE, _result("from_display", 15, EqGivesBoolRaises()), Boom, "__bool__", 15),
    (SIMPLE, _attribute("internal_form", lambda f: BoolRaises()), Boom, "__bool__", 43),
    (SIMPLE, _displays(IterRaises), Boom, "__iter__", 14),
    (SIMPLE, _displays(IterNotIterator), TypeError,
     "^iter\\(\\) returned non-iterator of type 'int'$", 14),
    (SIMPLE, _displays(lambda items: GetItemRaises()), Boom, "__getitem__", 14),
    (SIMPLE, _displays(ContainsRaises), Boom, "__contains__", 17),
    (SIMPLE, _result("to_db", 32, ReprRaises(lambda: Boom("__repr__"))), AssertionError,
     None, 32),
    (SIMPLE, _result("guess_value", 19, ReprRaises(KeyboardInterrupt)), KeyboardInterrupt,
     "^$", 19),
    (RUNTIME, _result("to_display", 60, EqRaises()), Boom, "__eq__", 60),
    (RUNTIME, _result("guess_value", 74, EqGivesBoolRaises()), Boom, "__bool__", 74),
    (RUNTIME, _attribute("runtime_form", lambda f: BoolRaises()), Boom, "__bool__", 106),
    (RUNTIME, _attribute("sample", lambda f: SampleGetItemRaises(f.sample)), Boom,
     "__getitem__", 105),
    (RUNTIME, _result("from_db", 94, ReprRaises(lambda: Boom("__repr__"))), AssertionError,
     None, 94),
    (RUNTIME, _result("get_value", 96, ReprRaises(lambda: SystemExit(3))), SystemExit, "^3$", 96),
]


@pytest.mark.parametrize("name,tweak,exc,message,line", HOSTILE,
                         ids=["%s-%d-%s" % (h[0][:-11], h[4], h[2].__name__) for h in HOSTILE])
def test_raising_special_methods_pass_through(name, tweak, exc, message, line):
    field = make(name)
    args = list(field.args())
    tweak(field, args)
    watched = [field, *args, *field.returned()]
    before = rs.refcounts(watched)
    with rs.root_logging(logging.WARNING):
        with pytest.raises(exc, match=message) as info:
            getattr(FieldTest, name)(field, *args)
    assert rs.routine_lines(info.value, name) == [line]
    if exc is AssertionError:
        assert info.value.args == ()
    if exc in (KeyboardInterrupt, SystemExit):
        # the failed check is kept as the context of what replaced it
        assert type(info.value.__context__) is AssertionError
    info = None
    assert rs.changed_refcounts(watched, before) == []
    good = make(name)
    assert getattr(FieldTest, name)(good, *good.args()) is None


class Forever(rs.SimpleField):
    """validate calls the routine again, without end."""

    def validate(self, value):
        FieldTest.simple_field_test(self, *self.args())


def test_endless_reentry_ends_in_recursion_error():
    field = Forever()
    watched = [field, *field.args()]
    before = rs.refcounts(watched)
    with pytest.raises(RecursionError) as info:
        FieldTest.simple_field_test(field, *field.args())
    lines = rs.routine_lines(info.value, SIMPLE)
    assert len(lines) > 50 and set(lines) == {7}
    info = None
    gc.collect()
    assert rs.changed_refcounts(watched, before) == []
    good = rs.SimpleField()
    assert FieldTest.simple_field_test(good, *good.args()) is None
