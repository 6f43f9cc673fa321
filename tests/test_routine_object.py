"""Routine objects, bound routines, their code objects and the class FieldTest."""

import builtins
import dis
import inspect
import pickle
import weakref

import pytest

import field_test
from field_test import FieldTest
from support import marks, table, tools
from support.tools import BindReached, Tripwire, bound_locals
from support.versions import expected

SIMPLE, RUNTIME = tools.routine(table.SIMPLE), tools.routine(table.RUNTIME)


class Sub(FieldTest):
    """A subclass at module level, so pickle can find it by name."""

ROUTINES = marks.routines(view=tools.routine)
DELETE = object()


@pytest.fixture(params=[SIMPLE, RUNTIME], ids=marks.IDS)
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

@marks.routines("t")
def test_code_object(t):
    code = tools.routine(t).__code__
    assert (code.co_name, code.co_qualname) == (t.name, t.name)
    assert code.co_firstlineno == t.def_line
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (
        len(t.params), 0, 0)
    assert code.co_varnames == t.varnames
    assert code.co_nlocals == len(t.varnames)
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS == 3
    assert code.co_filename == field_test.__file__
    # By design, unlike a code object without bytecode: run by the
    # interpreter it calls its one constant with its parameters, which runs
    # the body in that frame (test_frame_readers), and a frame can stand on
    # any step line (a NOP each, never reached).
    (runner,) = code.co_consts
    assert type(runner).__name__ == "code_runner"
    assert (code.co_names, code.co_freevars, code.co_cellvars) == ((), (), ())
    steps = t.lines()
    call = [op for name in expected.call_constant_opnames
            for op in ([expected.checked_load] * len(t.params) if name == "ARGS" else [name])]
    assert [i.opname for i in dis.get_instructions(code)] == (
        ["RESUME"] + call + ["RETURN_VALUE"] + ["NOP"] * (steps[-1] - t.def_line))
    assert sorted({line for _, _, line in code.co_lines() if line}) == [t.def_line] + steps
    assert code.co_exceptiontable == b""
    assert code.co_stacksize == len(t.params) + 2
    # Read through the bound routine it is the very same object every time.
    assert getattr(FieldTest, t.name).__code__ is code


def test_class_fieldtest():
    ns = FieldTest.__dict__
    assert type(FieldTest) is type
    assert FieldTest.__bases__ == (object,)
    assert (FieldTest.__name__, FieldTest.__qualname__) == ("FieldTest", "FieldTest")
    assert ns["__module__"] == field_test.__name__ == "field_test"
    ordered = [k for k in ns if k in ("__module__", "simple_field_test", "runtime_field_test")]
    assert ordered == ["__module__", "simple_field_test", "runtime_field_test"]
    # What this interpreter's class statement records besides (their order
    # is checked in a fresh interpreter, test_top_level_import_attributes):
    # the line of the class statement; the routines assign nothing on self.
    records = {"__firstlineno__": table.CLASS_LINE, "__static_attributes__": ()}
    made = expected.class_records_before_body + expected.class_records_after_body
    assert {k: ns[k] for k in records if k in ns} == {k: records[k] for k in made}
    for name, r in (("simple_field_test", SIMPLE), ("runtime_field_test", RUNTIME)):
        assert type(ns[name]) is classmethod
        assert ns[name].__func__ is r


# --------------------------------------------------------------------------
# Attributes of a routine object

@pytest.mark.parametrize("r, name, defaults",
                         [(tools.routine(t), t.name, t.defaults) for t in table.ROUTINES],
                         ids=marks.IDS)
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


@pytest.mark.parametrize("read, t, bound", [
    (lambda: FieldTest.simple_field_test, table.SIMPLE, True),
    (lambda: FieldTest().simple_field_test, table.SIMPLE, True),
    (lambda: FieldTest.runtime_field_test, table.RUNTIME, True),
    (lambda: SIMPLE, table.SIMPLE, False),
    (lambda: RUNTIME, table.RUNTIME, False),
])
def test_signature(read, t, bound):
    sig = inspect.signature(read())
    assert str(sig) == t.signature_text(bound)
    assert {p.kind for p in sig.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
