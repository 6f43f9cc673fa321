"""Routine objects, bound routines, their code objects and the class FieldTest."""

import builtins
import copy
import inspect
import pickle
import weakref

import pytest

import field_test
from field_test import FieldTest
from shell_support import (
    RUNTIME, SIMPLE, BindReached, Sub, Tripwire, bound_locals,
)

ROUTINES = pytest.mark.parametrize("r", [SIMPLE, RUNTIME], ids=["simple", "runtime"])
DELETE = object()


@pytest.fixture(params=[SIMPLE, RUNTIME], ids=["simple", "runtime"])
def routine(request):
    """A routine object whose writable attributes are put back afterwards."""
    r = request.param
    saved = {a: getattr(r, a) for a in
             ("__name__", "__qualname__", "__doc__", "__defaults__", "__kwdefaults__")}
    saved_dict = dict(r.__dict__)
    yield r
    for attr, value in saved.items():
        setattr(r, attr, value)
    r.__dict__ = saved_dict
    r.__annotations__ = {}


class Box:
    def __init__(self, items):
        self.items = items


class Str(str):
    pass


class Tuple(tuple):
    pass


class Dict(dict):
    pass


# --------------------------------------------------------------------------
# Code objects and the class

@pytest.mark.parametrize("r, name, first, nargs, varnames", [
    (SIMPLE, "simple_field_test", 6, 5,
     ("cls", "field", "db_value", "internal_value", "display_values", "value")),
    (RUNTIME, "runtime_field_test", 52, 8,
     ("cls", "field", "db_value", "internal_value", "runtime_value", "display_value",
      "detail_value", "none_value")),
], ids=["simple", "runtime"])
def test_code_object(r, name, first, nargs, varnames):
    code = r.__code__
    assert (code.co_name, code.co_qualname) == (name, name)
    assert code.co_firstlineno == first
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (nargs, 0, 0)
    assert code.co_nlocals == len(varnames)
    assert code.co_varnames == varnames
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS == 3
    assert code.co_filename == field_test.__file__
    assert (code.co_consts, code.co_names, code.co_freevars, code.co_cellvars) == ((), (), (), ())
    # A lone RESUME, so that stack inspection can find a position in it.
    assert code.co_code == bytes([151, 0])
    assert code.co_exceptiontable == b""
    assert code.co_stacksize == 0
    # Read through the bound routine it is the very same object every time.
    assert getattr(FieldTest, name).__code__ is code


def test_class_fieldtest():
    ns = FieldTest.__dict__
    assert type(FieldTest) is type
    assert FieldTest.__bases__ == (object,)
    assert (FieldTest.__name__, FieldTest.__qualname__) == ("FieldTest", "FieldTest")
    assert ns["__module__"] == field_test.__name__ == "field_test"
    ordered = [k for k in ns if k in ("__module__", "simple_field_test", "runtime_field_test")]
    assert ordered == ["__module__", "simple_field_test", "runtime_field_test"]
    for name, r in (("simple_field_test", SIMPLE), ("runtime_field_test", RUNTIME)):
        assert type(ns[name]) is classmethod
        assert ns[name].__func__ is r


# --------------------------------------------------------------------------
# Attributes of a routine object

@pytest.mark.parametrize("r, name, defaults", [
    (SIMPLE, "simple_field_test", None),
    (RUNTIME, "runtime_field_test", (None,)),
], ids=["simple", "runtime"])
def test_attribute_reads(r, name, defaults):
    assert r.__name__ == name
    assert r.__qualname__ == "FieldTest." + name
    assert r.__module__ == "field_test"
    assert r.__doc__ is None
    assert r.__defaults__ == defaults
    assert r.__kwdefaults__ is None
    assert r.__closure__ is None
    assert r.__globals__ is field_test.__dict__
    assert r.__builtins__ is field_test.__dict__["__builtins__"] is builtins.__dict__
    assert r.__code__ is r.__code__


@pytest.mark.parametrize("attr, value, exc, message", [
    ("__name__", 1, TypeError, "__name__ must be set to a string object"),
    ("__name__", DELETE, TypeError, "__name__ must be set to a string object"),
    ("__qualname__", b"FieldTest.x", TypeError, "__qualname__ must be set to a string object"),
    ("__qualname__", DELETE, TypeError, "__qualname__ must be set to a string object"),
    ("__defaults__", [None], TypeError, "__defaults__ must be set to a tuple object"),
    ("__kwdefaults__", [("a", 1)], TypeError, "__kwdefaults__ must be set to a dict object"),
    ("__annotations__", None, TypeError, "__annotations__ must be set to a dict object"),
    ("__annotations__", [], TypeError, "__annotations__ must be set to a dict object"),
    ("__dict__", [], TypeError, "setting function's dictionary to a non-dict"),
    ("__dict__", DELETE, TypeError, "function's dictionary may not be deleted"),
    ("__globals__", {}, TypeError, "readonly attribute"),
    ("__globals__", DELETE, TypeError, "readonly attribute"),
    ("__builtins__", {}, TypeError, "readonly attribute"),
    ("__builtins__", DELETE, TypeError, "readonly attribute"),
    ("__closure__", (), AttributeError, "readonly attribute"),
    ("__closure__", DELETE, AttributeError, "readonly attribute"),
    ("__code__", SIMPLE.__code__, RuntimeError, None),
    ("__code__", DELETE, RuntimeError, None),
])
def test_rejected_assignments(routine, attr, value, exc, message):
    before = getattr(routine, attr)
    with pytest.raises(exc) as info:
        if value is DELETE:
            delattr(routine, attr)
        else:
            setattr(routine, attr, value)
    if message is not None:
        assert str(info.value) == message
    assert getattr(routine, attr) is before


@pytest.mark.parametrize("attr, value", [
    ("__name__", Str("renamed")),
    ("__qualname__", "Other.renamed"),
    ("__qualname__", Str("Other.renamed")),
    ("__doc__", "Checks a field."),
    ("__doc__", 42),
    ("__defaults__", (1, 2)),
    ("__defaults__", Tuple((1,))),
    ("__kwdefaults__", Dict(a=1)),
    ("__annotations__", Dict(x=int)),
    ("__dict__", Dict(k=1)),
])
def test_accepted_assignments(routine, attr, value):
    setattr(routine, attr, value)
    assert getattr(routine, attr) is value


@pytest.mark.parametrize("attr, filled, how", [
    ("__doc__", "text", DELETE),
    ("__defaults__", (1,), None),
    ("__defaults__", (1,), DELETE),
    ("__kwdefaults__", {"a": 1}, None),
    ("__kwdefaults__", {"a": 1}, DELETE),
])
def test_removals_read_as_none(routine, attr, filled, how):
    setattr(routine, attr, filled)
    if how is DELETE:
        delattr(routine, attr)
    else:
        setattr(routine, attr, how)
    assert getattr(routine, attr) is None


def test_annotations_made_on_first_read_and_kept(routine):
    first = routine.__annotations__
    assert first == {} and type(first) is dict
    first["x"] = int
    assert routine.__annotations__ is first
    del routine.__annotations__
    fresh = routine.__annotations__
    assert fresh == {} and fresh is not first


def test_attribute_dictionary_holds_other_attributes(routine):
    d = routine.__dict__
    assert type(d) is dict and routine.__dict__ is d
    routine.colour = "red"
    assert d["colour"] == "red" and routine.colour == "red"
    del routine.colour
    assert "colour" not in d
    with pytest.raises(AttributeError):
        routine.colour


def test_module_attribute(routine):
    name = field_test.__dict__["__name__"]
    try:
        # Without an entry of its own it follows the module's current __name__.
        field_test.__dict__["__name__"] = "renamed_module"
        assert routine.__module__ == "renamed_module"
    finally:
        field_test.__dict__["__name__"] = name
    routine.__module__ = "elsewhere"
    assert routine.__dict__["__module__"] == "elsewhere" == routine.__module__
    del routine.__module__
    assert routine.__dict__["__module__"] is None
    assert routine.__module__ is None


@ROUTINES
def test_weakref_and_reduce(r):
    assert weakref.ref(r)() is r
    assert r.__reduce__() == r.__qualname__
    assert r.__reduce_ex__(2) == r.__qualname__


@ROUTINES
def test_descriptor_get(r):
    # (__get__(None) alone is refused by the interpreter's slot wrapper.)
    assert r.__get__(None, FieldTest) is r
    target = Box([])
    for bound in (r.__get__(target), r.__get__(target, Box)):
        assert bound.__self__ is target and bound.__func__ is r

    class Holder:
        check = r

    # Read through the class there is no instance: the routine itself.
    assert Holder.check is r
    holder = Holder()
    assert holder.check.__self__ is holder


# --------------------------------------------------------------------------
# Bound routines

READS = [
    (lambda name: getattr(FieldTest, name), FieldTest),
    (lambda name: getattr(FieldTest(), name), FieldTest),
    (lambda name: getattr(Sub, name), Sub),
    (lambda name: getattr(Sub(), name), Sub),
]


@ROUTINES
@pytest.mark.parametrize("read, cls", READS, ids=["class", "instance", "subclass", "sub_instance"])
def test_binding_passes_the_class_read_through(r, read, cls):
    bound = read(r.__name__)
    assert bound.__self__ is cls
    assert bound.__func__ is r
    nargs = r.__code__.co_argcount - 1 - len(r.__defaults__ or ())
    field = Tripwire("field")
    with pytest.raises(BindReached) as info:
        bound(field, *range(nargs - 1))
    bound_values = bound_locals(info.value, r)
    assert bound_values["cls"] is cls
    assert bound_values["field"] is field


def test_bound_routine_forwards_attributes(routine):
    bound = routine.__get__(FieldTest, FieldTest)
    for attr in ("__name__", "__qualname__", "__module__", "__defaults__", "__kwdefaults__"):
        assert getattr(bound, attr) == getattr(routine, attr)
    for attr in ("__code__", "__globals__", "__builtins__"):
        assert getattr(bound, attr) is getattr(routine, attr)
    assert bound.__doc__ is None
    routine.__doc__ = "documented"
    routine.colour = "red"
    assert bound.__doc__ == "documented"
    assert bound.colour == "red"


@pytest.mark.parametrize("attr", ["__self__", "__func__"])
def test_bound_routine_self_and_func_are_read_only(attr):
    bound = FieldTest.simple_field_test
    with pytest.raises((AttributeError, TypeError)):
        setattr(bound, attr, Sub)
    assert bound.__self__ is FieldTest and bound.__func__ is SIMPLE


SAME_LIST_A, SAME_LIST_B = [1], [1]
EQUALITY = [
    (lambda: FieldTest.simple_field_test, lambda: FieldTest.simple_field_test, True),
    (lambda: FieldTest().runtime_field_test, lambda: FieldTest.runtime_field_test, True),
    (lambda: SIMPLE.__get__(FieldTest), lambda: FieldTest.simple_field_test, True),
    (lambda: FieldTest.simple_field_test, lambda: FieldTest.runtime_field_test, False),
    (lambda: Sub.simple_field_test, lambda: FieldTest.simple_field_test, False),
    # Equal but distinct __self__ objects: identity decides.
    (lambda: SIMPLE.__get__(SAME_LIST_A), lambda: SIMPLE.__get__(SAME_LIST_B), False),
    (lambda: FieldTest.simple_field_test, lambda: SIMPLE, False),
]


@pytest.mark.parametrize("left, right, equal", EQUALITY)
def test_bound_routine_equality(left, right, equal):
    a, b = left(), right()
    assert a is not b
    assert (a == b) is equal
    assert (a != b) is (not equal)
    if equal:
        assert hash(a) == hash(b)


def test_bound_routine_has_no_ordering():
    with pytest.raises(TypeError):
        FieldTest.simple_field_test < FieldTest.simple_field_test


@ROUTINES
@pytest.mark.parametrize("cls", [FieldTest, Sub])
def test_bound_routine_pickles_by_reference(r, cls):
    bound = getattr(cls, r.__name__)
    assert bound.__reduce__() == (getattr, (cls, r.__name__))
    assert bound.__reduce_ex__(2) == (getattr, (cls, r.__name__))
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        restored = pickle.loads(pickle.dumps(bound, protocol))
        assert restored == bound
        assert restored.__self__ is cls and restored.__func__ is r


@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy])
def test_bound_routine_copies(make_copy):
    bound = FieldTest.runtime_field_test
    copied = make_copy(bound)
    assert copied == bound and copied.__self__ is FieldTest


def test_deepcopy_copies_self():
    box = Box([1, 2])
    copied = copy.deepcopy(SIMPLE.__get__(box))
    assert copied.__func__ is SIMPLE
    assert copied.__self__ is not box
    assert copied.__self__.items == [1, 2] and copied.__self__.items is not box.items


@pytest.mark.parametrize("read, text", [
    (lambda: FieldTest.simple_field_test,
     "(field, db_value, internal_value, display_values)"),
    (lambda: FieldTest().simple_field_test,
     "(field, db_value, internal_value, display_values)"),
    (lambda: FieldTest.runtime_field_test,
     "(field, db_value, internal_value, runtime_value, display_value, detail_value,"
     " none_value=None)"),
    (lambda: SIMPLE, "(cls, field, db_value, internal_value, display_values)"),
    (lambda: RUNTIME,
     "(cls, field, db_value, internal_value, runtime_value, display_value, detail_value,"
     " none_value=None)"),
])
def test_signature(read, text):
    sig = inspect.signature(read())
    assert str(sig) == text
    assert {p.kind for p in sig.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
