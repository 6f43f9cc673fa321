"""The routines remember, per step, where a read found its value (the
global `logging`, its `info`, the field's methods and data attributes) and
check at the next read that nothing it relied on has changed. These tests
change each of those things between calls (with the remembered reads warm)
and from inside a field method during a call, and expect the very next read
to see the change."""

import builtins
import functools
import types

import pytest

import field_test
from support import table, tools
from support.fake import WRONG, Field, InternalItem
from support.tools import LogRecorder, routine_lines

RUNTIME = table.RUNTIME
MESSAGES = [m for _, m in RUNTIME.log_steps()]   # those of a passing call


TO_DB_CHECK = RUNTIME.check_line("field.to_db(internal_value) == db_value")
INTERNAL_FORM_CHECK = RUNTIME.check_line("isinstance(field.sample[0], field.internal_form)")
SAMPLE_TRIP = RUNTIME.check_line("field.from_db(field.to_db(*field.sample)) == field.sample[0]")


class Trigger:
    """A hook that does `action` when its member is called in a way `when`
    accepts, once armed: unarmed, the field passes untouched."""

    def __init__(self, action, when=lambda field, args: True):
        self.action, self.when, self.armed = action, when, False

    def __call__(self, field, args, caller):
        if self.armed and self.when(field, args):
            self.action(field)


def make_field(hooks=None):
    """A passing field whose class is the test's own, so that changing the
    class changes nothing elsewhere; `sample` and the forms live on that
    class, where a field class usually keeps them."""
    cls = type("CacheField", (Field,), {})
    field = cls(RUNTIME, record=False, hooks=hooks or {})
    for name in ("sample", "internal_form", "runtime_form"):
        setattr(cls, name, getattr(field, name))
        delattr(field, name)
    return field, cls


call = functools.partial(tools.run, RUNTIME)


def failing_line(field):
    with pytest.raises(AssertionError) as info:
        call(field)
    return routine_lines(info.value, RUNTIME)


def first_from_db(field, args):
    """from_db at line 56: after the first log step, before the second."""
    return args == (field.values["db_value"],)


@pytest.fixture
def logger(monkeypatch):
    first = LogRecorder()
    monkeypatch.setattr(field_test, "logging", first)
    return first


# -- the global `logging` and its `info` -----------------------------------


def test_rebinding_the_global_logging(logger, monkeypatch):
    second = LogRecorder()
    trigger = Trigger(lambda f: setattr(field_test, "logging", second), first_from_db)
    field, _ = make_field({"from_db": trigger})
    call(field)   # warm
    trigger.armed = True
    call(field)
    assert logger.messages == MESSAGES + MESSAGES[:1]
    assert second.messages == MESSAGES[1:]
    trigger.armed = False
    monkeypatch.setattr(field_test, "logging", logger)   # and back, between calls
    call(field)
    assert logger.messages == MESSAGES + MESSAGES[:1] + MESSAGES


def test_logging_deleted_is_found_in_builtins(logger, monkeypatch):
    field, _ = make_field()
    call(field)   # warm
    stand_in = LogRecorder()
    monkeypatch.setattr(builtins, "logging", stand_in, raising=False)
    monkeypatch.delattr(field_test, "logging")
    call(field)
    assert stand_in.messages == MESSAGES


@pytest.mark.parametrize("kind", ["module", "class with a staticmethod", "instance"])
def test_rebinding_info(monkeypatch, kind):
    """`info` read from a module (its dictionary), from a class (the class's
    own attribute) and from an instance (its class's method), rebound from
    inside a field method and between calls."""
    seen = []

    def first(message):
        seen.append(("first", message))

    def second(message):
        seen.append(("second", message))

    if kind == "module":
        target = types.ModuleType("stand_in_logging")
        target.info = first

        def rebind(fn):
            target.info = fn
    elif kind == "class with a staticmethod":
        target = type("StandIn", (), {"info": staticmethod(first)})

        def rebind(fn):
            target.info = staticmethod(fn)
    else:
        cls = type("StandIn", (), {"info": lambda self, m: first(m)})
        target = cls()

        def rebind(fn):
            cls.info = lambda self, m: fn(m)
    monkeypatch.setattr(field_test, "logging", target)
    trigger = Trigger(lambda f: rebind(second), first_from_db)
    field, _ = make_field({"from_db": trigger})
    call(field)   # warm
    trigger.armed = True
    call(field)
    trigger.armed = False
    rebind(first)
    call(field)
    runs = [[("first", m) for m in MESSAGES],
            [("first", m) for m in MESSAGES[:1]] + [("second", m) for m in MESSAGES[1:]],
            [("first", m) for m in MESSAGES]]
    assert seen == runs[0] + runs[1] + runs[2]


def test_info_shadowed_on_the_logger_itself(logger):
    own = []
    trigger = Trigger(lambda f: setattr(logger, "info", own.append), first_from_db)
    field, _ = make_field({"from_db": trigger})
    call(field)   # warm: info found on LogRecorder
    trigger.armed = True
    call(field)
    assert logger.messages == MESSAGES + MESSAGES[:1]
    assert own == MESSAGES[1:]


# -- the field's methods ---------------------------------------------------


def wrong_to_db(self, value):
    return WRONG


def shadowing_to_db(value):
    return WRONG


def shadow_on_instance(field):
    field.to_db = shadowing_to_db


@pytest.mark.parametrize("when", ["between calls", "during the call"])
@pytest.mark.parametrize("change", [
    pytest.param(lambda f: setattr(type(f), "to_db", wrong_to_db), id="class method rebound"),
    pytest.param(lambda f: setattr(type(f).__base__, "to_db", wrong_to_db),
                 id="base class method rebound"),
    pytest.param(shadow_on_instance, id="instance attribute shadows it"),
    pytest.param(lambda f: (vars(f), shadow_on_instance(f)),
                 id="instance __dict__ made, then shadows it"),
    pytest.param(lambda f: (setattr(f, "__dict__", dict(vars(f))), shadow_on_instance(f)),
                 id="instance __dict__ replaced, then shadows it"),
])
def test_changing_a_method(logger, monkeypatch, when, change):
    trigger = Trigger(change, first_from_db)
    field, cls = make_field({"from_db": trigger})
    monkeypatch.setattr(Field, "to_db", Field.to_db)   # undone for the base-class case
    call(field)   # warm
    if when == "between calls":
        change(field)
    else:
        trigger.armed = True
    assert failing_line(field) == [TO_DB_CHECK]


def test_an_instance_dictionary_without_the_method(logger):
    """An instance whose attributes live in a dictionary of its own: the
    method is read from the class while that dictionary lacks the name."""
    field, _ = make_field()
    field.__dict__ = dict(vars(field))
    call(field)
    call(field)   # warm
    field.__dict__["to_db"] = shadowing_to_db
    assert failing_line(field) == [TO_DB_CHECK]


def test_instances_of_one_class_with_and_without_a_shadowing_attribute(logger):
    plain, cls = make_field()
    shadowed = cls(RUNTIME, record=False)
    shadow_on_instance(shadowed)
    for _ in range(3):   # the step's memory alternates between the two
        call(plain)
        assert failing_line(shadowed) == [TO_DB_CHECK]


def test_fields_of_different_classes_take_turns(logger):
    one, _ = make_field()
    other, other_cls = make_field()
    other_cls.to_db = wrong_to_db
    for _ in range(3):
        call(one)
        assert failing_line(other) == [TO_DB_CHECK]


# -- the field's data attributes ---------------------------------------------


class NotTheInternalForm:
    pass


@pytest.mark.parametrize("when", ["between calls", "during the call"])
@pytest.mark.parametrize("where", ["class", "instance"])
def test_rebinding_internal_form(logger, where, when):
    def change(field):
        setattr(type(field) if where == "class" else field, "internal_form", NotTheInternalForm)

    trigger = Trigger(change, first_from_db)
    field, _ = make_field({"from_db": trigger})
    call(field)   # warm
    if when == "between calls":
        change(field)
    else:
        trigger.armed = True
    assert failing_line(field) == [INTERNAL_FORM_CHECK]


@pytest.mark.parametrize("form", ["internal_form", "runtime_form"])
def test_a_form_made_false_skips_its_branch_at_once(logger, form):
    trigger = Trigger(lambda f: setattr(type(f), form, None), first_from_db)
    field, _ = make_field({"from_db": trigger})
    call(field)   # warm
    logger.calls.clear()
    trigger.armed = True
    call(field)
    assert logger.messages == [m for _, m in RUNTIME.log_steps(skip_forms=(form,))]


def test_sample_rebound_between_its_two_reads(logger):
    """The round trip reads sample twice; the second read (the expected
    value) sees a sample that to_db rebinds in between."""
    def other_sample(field):
        cls = type(field)
        cls.sample = (InternalItem("other"), cls.sample[1])

    trigger = Trigger(other_sample, lambda field, args: len(args) == 2)   # to_db(*sample)
    field, _ = make_field({"to_db": trigger})
    call(field)   # warm
    trigger.armed = True
    assert failing_line(field) == [SAMPLE_TRIP]


def test_a_property_in_place_of_a_class_attribute(logger):
    field, cls = make_field()
    call(field)   # warm: plain class attributes
    reads = []
    form = cls.internal_form

    def internal_form(self):
        reads.append(1)
        return form
    cls.internal_form = property(internal_form)
    call(field)
    assert len(reads) == 2   # the branch and the instance check each read it


def test_an_entry_reused_by_another_name(monkeypatch):
    """popitem() takes a dictionary's last entry and the next new name takes
    its place in the same table: the remembered index then holds another
    name, which must not be read as `info`."""
    target = types.ModuleType("stand_in_logging")
    seen = []
    target.info = seen.append
    monkeypatch.setattr(field_test, "logging", target)
    field, _ = make_field()
    call(field)   # warm
    assert list(vars(target))[-1] == "info"
    vars(target).popitem()
    target.other = lambda message: pytest.fail("another name's value was read as info")
    with pytest.raises(AttributeError, match="info"):
        call(field)
