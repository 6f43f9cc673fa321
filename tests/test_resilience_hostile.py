"""Hostile callers: field members that call the routine again, rebind or
delete what the routine runs on while it runs, and objects whose special
methods raise. Each call must end as stated, report its own lines, and
leave reference counts and the module as they were."""

import gc
import logging
import re
import sys

import pytest

import field_test
from field_test import FieldTest
from support import fake, plain, table, tools
from support.fake import Call, Field, FieldError
from support.hostile import EqRaises, ReprRaisesFresh
from support.marks import routines

T = table.BY_NAME
SIMPLE, RUNTIME = table.SIMPLE.name, table.RUNTIME.name
DEPTH = 50
EACH_NAME = routines("name", view=lambda r: r.name)


def make(name, **kwargs):
    return Field(T[name], record=False, **kwargs)


def check_line(name, text):
    """The line of the check of routine `name` written `text`."""
    return T[name].check_line(text)


def calls(name):
    """(member, line current) of the member calls of a passing call."""
    r = T[name]
    return [(e.name, e.line) for e in r.model(make(name)) if e.kind == "call"]


# Where a nested call is made: the first member past the first few calls
# that is called only once.
NEST_AT = {}
for _r in table.ROUTINES:
    _members = [m for m, _ in calls(_r.name)]
    NEST_AT[_r.name] = [c for c in calls(_r.name)[5:] if _members.count(c[0]) == 1][0]


def expected_records(name, depth):
    """(funcName, lineno) of the records of a call nested `depth` deep."""
    member, line = NEST_AT[name]
    steps = [ln for ln, _ in T[name].log_steps()]
    inner = expected_records(name, depth - 1) if depth else []
    return ([(name, ln) for ln in steps if ln < line] + inner
            + [(name, ln) for ln in steps if ln > line])


class Nesting:
    """A field whose nesting member calls the routine again with a field
    one level shallower, and that notes for every member call its depth,
    the routine frame and the line current in it."""

    def __init__(self, name, depth, notes, fail_innermost=False):
        self.name, self.depth, self.notes = name, depth, notes
        self.fail_innermost = fail_innermost
        self.field = make(name, hooks={m: self.hook(m) for m in fake.METHODS})
        if fail_innermost and depth == 0:
            self.field.fail_at(T[name].lines(table.CHECK)[0])

    def hook(self, member):
        def called(field, args, caller):
            self.notes.append((self.depth, member, caller.f_code.co_name, caller.f_lineno,
                               id(caller)))
            if member == NEST_AT[self.name][0] and self.depth > 0:
                inner = Nesting(self.name, self.depth - 1, self.notes, self.fail_innermost)
                getattr(FieldTest, self.name)(inner.field, *inner.field.args())
                # back in this call: its own frame, still at its own line
                self.notes.append((self.depth, "after", caller.f_code.co_name, caller.f_lineno,
                                   id(caller)))
        return called


@EACH_NAME
def test_reentry_fifty_deep_reports_each_calls_own_lines(name):
    notes = []
    top = Nesting(name, DEPTH, notes)
    with tools.capture_logs() as records:
        assert getattr(FieldTest, name)(top.field, *top.field.args()) is None
    assert [(rec.funcName, rec.lineno) for rec in records] == expected_records(name, DEPTH)
    by_depth = {}
    for depth, member, fn, line, frame in notes:
        by_depth.setdefault(depth, []).append((member, fn, line, frame))
    nest_member, nest_line = NEST_AT[name]
    for depth in range(DEPTH + 1):
        got = by_depth[depth]
        assert [(m, ln) for m, fn, ln, _f in got if m != "after"] == calls(name)
        assert all(fn == name for _m, fn, _ln, _f in got)
        # one frame per call, the same throughout the call
        assert len({f for *_x, f in got}) == 1
        if depth:
            assert ("after", name, nest_line) in [(m, fn, ln) for m, fn, ln, _f in got]
    # calls that ran at the same time had frames of their own
    assert len({by_depth[d][0][3] for d in range(DEPTH + 1)}) == DEPTH + 1


@EACH_NAME
def test_failure_fifty_deep_has_one_entry_per_call(name):
    notes = []
    top = Nesting(name, DEPTH, notes, fail_innermost=True)
    watched = [top.field, *top.field.args()]
    before = tools.refcounts(watched)
    with tools.capture_logs(logging.WARNING):
        with pytest.raises(AssertionError) as info:
            getattr(FieldTest, name)(top.field, *top.field.args())
    inner_line = T[name].lines(table.CHECK)[0]
    assert tools.routine_lines(info.value, name) == [NEST_AT[name][1]] * DEPTH + [inner_line]
    info = None
    assert tools.changed_refcounts(watched, before) == []


# --------------------------------------------------------------------------
# Rebinding and deleting what the routine runs on, from inside a call.

def hooked(name, check, hook):
    """A passing field whose call at the check written `check` (its first,
    in a loop) runs hook() first."""
    field = make(name)
    line = check_line(name, check)
    key = field.fail_at(line, None, which=0)
    field.fail_args[key] = Call(lambda *args: (hook(), field.answer(*key))[1])
    return field, line


def next_log_step(name, line):
    return [ln for ln, _ in T[name].log_steps() if ln > line][0]


@pytest.fixture
def restore_module():
    """Puts the module's globals and the class's and routines' attributes
    back after a test that changes them."""
    saved_globals = dict(field_test.__dict__)
    saved_class = dict(FieldTest.__dict__)
    routines = [tools.routine(SIMPLE), tools.routine(RUNTIME)]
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
    recorder = tools.LogRecorder()

    def swap():
        field_test.logging = recorder

    field, line = hooked(SIMPLE, "field.from_db(db_value) == internal_value", swap)
    with tools.capture_logs() as records:
        FieldTest.simple_field_test(field, *field.args())
    steps = [ln for ln, _ in table.SIMPLE.log_steps()]
    assert [rec.lineno for rec in records] == [ln for ln in steps if ln < line]
    assert len(recorder.calls) == len([ln for ln in steps if ln > line])
    assert all(len(a) == 1 and type(a[0]) is str and kw == {} for a, kw in recorder.calls)


@pytest.mark.parametrize("name,check", [
    (SIMPLE, "field.from_db(db_value) == internal_value"),
    (RUNTIME, "field.get_value(None) == (None, None)"),
])
def test_logging_deleted_mid_call_fails_the_next_log_step(restore_module, name, check):
    def delete():
        del field_test.logging

    field, line = hooked(name, check, delete)
    watched = [field, *field.args()]
    before = tools.refcounts(watched)
    with tools.capture_logs(logging.WARNING):
        with pytest.raises(NameError) as info:
            getattr(FieldTest, name)(field, *field.args())
    # the interpreter's own message for a global found nowhere
    assert str(info.value) == plain.message(name, make(name), without=("logging",))
    assert tools.routine_lines(info.value, name) == [next_log_step(name, line)]
    info = None
    assert tools.changed_refcounts(watched, before) == []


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
    tools.routine(RUNTIME).__defaults__ = ()


def _new_names():
    for name in (SIMPLE, RUNTIME):
        r = tools.routine(name)
        r.__qualname__, r.__name__ = "Renamed." + name, "renamed"


@pytest.mark.parametrize("name,check,hook", [
    (SIMPLE, "field.to_db(internal_value) == db_value", _drop_class_attribute(SIMPLE)),
    (RUNTIME, "field.to_db(internal_value) == db_value", _drop_class_attribute(RUNTIME)),
    (SIMPLE, "field.from_display(value) == internal_value", _drop_module),
    (RUNTIME, "field.get_value(internal_value) == (internal_value, runtime_value)",
     _drop_module),
    (RUNTIME, "field.from_runtime(runtime_value) == internal_value", _new_defaults),
    (SIMPLE, "field.to_display(value) in display_values", _new_names),
    (RUNTIME, "field.to_display(display_value) == (display_value, none_value)", _new_names),
], ids=["del-simple", "del-runtime", "drop-module-simple", "drop-module-runtime",
        "defaults", "names-simple", "names-runtime"])
def test_routine_survives_rebinding_mid_call(restore_module, name, check, hook):
    """The running call holds what it needs: it completes with every record
    at its own line, whatever happened to the class, the module and the
    routine's attributes."""
    routine = tools.routine(name)
    field, _line = hooked(name, check, hook)
    watched = [field, *field.args(), routine]
    gc.collect()  # the hooks collect: earlier tests' garbage must not count
    before = tools.refcounts(watched)
    bound = getattr(FieldTest, name)
    with tools.capture_logs() as records:
        assert bound(field, *field.args()) is None
    assert [(rec.funcName, rec.lineno) for rec in records] == [
        (name, ln) for ln, _ in T[name].log_steps()]
    bound = records = None
    assert tools.changed_refcounts(watched, before) == []


def test_rebinding_takes_effect_at_the_next_call(restore_module):
    field = make(RUNTIME)
    _new_defaults()
    _new_names()
    with pytest.raises(TypeError) as info:
        FieldTest.runtime_field_test(field, *field.args())
    # the interpreter's own message, for a function of that name and defaults
    fn = plain.routine(RUNTIME, __qualname__="Renamed." + RUNTIME, __defaults__=())
    assert str(info.value) == plain.binding_error(lambda: fn(FieldTest, field, *field.args()))


# --------------------------------------------------------------------------
# Special methods that raise.

class Boom(FieldError):
    pass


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


class SampleGetItemRaises(tuple):
    def __getitem__(self, index):
        raise Boom("__getitem__")


def _result(name, check, value):
    """The call at the check written `check` gives `value`; and that check's line."""
    line = check_line(name, check)

    def tweak(field, args):
        field.fail_at(line, value, which=0)
    return tweak, line


def _displays(cls):
    """display_values replaced; the error comes from the first loop."""
    def tweak(field, args):
        args[2] = cls(field.values["display_values"])
    return tweak, table.SIMPLE.lines(table.FOR)[0]


def _attribute(name, attr, make_value, line):
    def tweak(field, args):
        setattr(field, attr, make_value(field))
    return tweak, line


def _branch(name, form):
    return [row.line for row in T[name].rows if row.kind == table.IF and form in row.text][0]



HOSTILE = [
    # (routine, (tweak, line), exception, message pattern or plain.AS_PLAIN)
    (SIMPLE, _result(SIMPLE, "field.to_db(internal_value) == db_value",
                     EqRaises(lambda: Boom("__eq__"))), Boom, "__eq__"),
    (SIMPLE, _result(SIMPLE, "field.from_display(value) == internal_value",
                     EqGivesBoolRaises()), Boom, "__bool__"),
    (SIMPLE, _attribute(SIMPLE, "internal_form", lambda f: BoolRaises(),
                        _branch(SIMPLE, "internal_form")), Boom, "__bool__"),
    (SIMPLE, _displays(IterRaises), Boom, "__iter__"),
    (SIMPLE, _displays(IterNotIterator), TypeError, plain.AS_PLAIN),
    (SIMPLE, _displays(lambda items: GetItemRaises()), Boom, "__getitem__"),
    (SIMPLE, (_displays(ContainsRaises)[0],
              check_line(SIMPLE, "field.to_display(internal_value) in display_values")),
     Boom, "__contains__"),
    (SIMPLE, _result(SIMPLE, "field.to_db(None) is None",
                     ReprRaisesFresh(lambda: Boom("__repr__"))), AssertionError, None),
    (SIMPLE, _result(SIMPLE, "field.guess_value(internal_value) == internal_value",
                     ReprRaisesFresh(KeyboardInterrupt)), KeyboardInterrupt, "^$"),
    (RUNTIME, _result(RUNTIME, "field.to_display(internal_value) == (display_value, none_value)",
                      EqRaises(lambda: Boom("__eq__"))), Boom, "__eq__"),
    (RUNTIME, _result(RUNTIME,
                      "field.guess_value(detail_value) == (internal_value, runtime_value)",
                      EqGivesBoolRaises()), Boom, "__bool__"),
    (RUNTIME, _attribute(RUNTIME, "runtime_form", lambda f: BoolRaises(),
                         _branch(RUNTIME, "runtime_form")), Boom, "__bool__"),
    (RUNTIME, _attribute(RUNTIME, "sample", lambda f: SampleGetItemRaises(f.sample),
                         check_line(RUNTIME, "isinstance(field.sample[0], field.internal_form)")),
     Boom, "__getitem__"),
    (RUNTIME, _result(RUNTIME, "field.from_db(None) is None",
                      ReprRaisesFresh(lambda: Boom("__repr__"))), AssertionError, None),
    (RUNTIME, _result(RUNTIME, "field.get_value(None) == (None, None)",
                      ReprRaisesFresh(lambda: SystemExit(3))), SystemExit, "^3$"),
]


@pytest.mark.parametrize("name,where,exc,message", HOSTILE,
                         ids=["%s-%d-%s" % (h[0][:-11], h[1][1], h[2].__name__) for h in HOSTILE])
def test_raising_special_methods_pass_through(name, where, exc, message):
    tweak, line = where
    if message is plain.AS_PLAIN:
        twin = make(name)
        twin_args = list(twin.args())
        tweak(twin, twin_args)
        message = "^%s$" % re.escape(plain.message(name, twin, twin_args))
    field = make(name)
    args = list(field.args())
    tweak(field, args)
    watched = [field, *args, *field.returned()]
    before = tools.refcounts(watched)
    with tools.capture_logs(logging.WARNING):
        with pytest.raises(exc, match=message) as info:
            getattr(FieldTest, name)(field, *args)
    assert tools.routine_lines(info.value, name) == [line]
    if exc is AssertionError:
        assert info.value.args == ()
    if exc in (KeyboardInterrupt, SystemExit):
        # the failed check is kept as the context of what replaced it
        assert type(info.value.__context__) is AssertionError
    info = None
    assert tools.changed_refcounts(watched, before) == []
    good = make(name)
    assert getattr(FieldTest, name)(good, *good.args()) is None


def test_endless_reentry_ends_in_recursion_error():
    # the first member calls the routine again, without end
    member, line = calls(SIMPLE)[0]
    field = make(SIMPLE, members={member: lambda *args: FieldTest.simple_field_test(
        field, *field.args())})
    watched = [field, *field.args()]
    before = tools.refcounts(watched)
    with pytest.raises(RecursionError) as info:
        FieldTest.simple_field_test(field, *field.args())
    lines = tools.routine_lines(info.value, SIMPLE)
    assert len(lines) > 50 and set(lines) == {line}
    info = None
    del field.__dict__[member]  # the member refers to the field
    gc.collect()
    assert tools.changed_refcounts(watched, before) == []
    good = make(SIMPLE)
    assert FieldTest.simple_field_test(good, *good.args()) is None
