"""What tools that read frames and code objects see of a running routine,
compared with the module's source run as a plain module from a file
(support.plain.on_disk): faulthandler, tracemalloc, traceback.walk_stack,
the line of the frame's instruction, inspect's source functions, and the
code object run by the interpreter itself."""

import copy
import dataclasses
import functools
import inspect
import pydoc
import re
import sys
import types
import typing
from unittest.mock import call, create_autospec, patch as mock_patch

import pytest

import field_test
from field_test import FieldTest
from support import marks, plain, table, tools
from support.fake import Field


def _called_once(r, member):
    (line,) = [row.line for row in r.rows if "field.%s(" % member in row.text]
    return member, line


# A member each routine calls once, and the line it is called from.
HOOKED = {r.name: _called_once(r, member)
          for r, member in ((table.SIMPLE, "guess_value"), (table.RUNTIME, "from_runtime"))}


# --------------------------------------------------------------------------
# Readers of the frame stack, inside a field method. In a child: a reader
# that misjudges a frame may crash.

_READERS = """
import faulthandler, json, sys, tempfile, traceback, tracemalloc
from support import plain, table
from support.fake import Field
import field_test

PLAIN = plain.on_disk(tempfile.mkdtemp())
FILES = {field_test.__file__: "FILE", PLAIN.__file__: "FILE"}
HOOKED = %r
tracemalloc.start(50)

def observe(cls, r):
    seen = {}
    def hook(field, args, frame):
        with tempfile.TemporaryFile("w+") as out:
            faulthandler.dump_traceback(out, all_threads=False)
            out.seek(0)
            text = out.read()
        for path, name in FILES.items():
            text = text.replace('"%%s"' %% path, name)
        seen["faulthandler"] = text
        seen["walk_stack"] = [(f.f_code.co_name, n) for f, n in traceback.walk_stack(None)]
        block = bytearray(12345)
        seen["tracemalloc"] = [(FILES.get(t.filename, t.filename), t.lineno)
                               for t in tracemalloc.get_object_traceback(block)]
    member, _ = HOOKED[r.name]
    field = Field(r, hooks={member: hook})
    def caller():
        getattr(cls, r.name)(field, *field.args())
    caller()
    return seen

out = {r.name: [observe(cls, r) for cls in (field_test.FieldTest, PLAIN.FieldTest)]
       for r in table.ROUTINES}
print(json.dumps(out))
""" % (HOOKED,)


@pytest.fixture(scope="module")
def readers():
    return tools.run_python(_READERS)


@marks.each_routine
@pytest.mark.parametrize("reader", ["faulthandler", "walk_stack", "tracemalloc"])
def test_frame_readers_see_the_routine_as_plain_python(readers, reader, r):
    native, as_plain = (seen[reader] for seen in readers[r.name])
    assert native == as_plain
    # The step's line, and the callers below the routine.
    _, line = HOOKED[r.name]
    if reader == "faulthandler":
        assert "FILE, line %d in %s\n" % (line, r.name) in native
        assert " in caller\n" in native.split(r.name, 1)[1]
    else:  # JSON lists: [name, line] frames, [file, line] allocation frames
        assert [r.name if reader == "walk_stack" else "FILE", line] in native


@marks.each_routine
def test_the_frames_instruction_stands_on_each_steps_line(r):
    # What C readers (PyUnstable_InterpreterFrame_GetLine) and profilers that
    # read frames from outside compute: the line of the frame's instruction.
    seen = []

    def hook(field, args, frame):
        at = [line for start, end, line in frame.f_code.co_lines() if start <= frame.f_lasti < end]
        seen.append((frame.f_lineno, at))

    field = Field(r)
    field.hooks = {m: hook for m in ("validate", "to_db", "from_db", "to_display", "from_display",
                                     "guess_value", "get_value", "from_runtime")}
    tools.run(r, field)
    assert sorted({f_lineno for f_lineno, _ in seen}) == sorted(
        {line for _, _, _, line in field.model(kinds=("call",))})
    assert all(at == [f_lineno] for f_lineno, at in seen)


# --------------------------------------------------------------------------
# inspect's source functions.

@pytest.fixture(scope="module")
def plain_module(tmp_path_factory):
    mod = plain.on_disk(str(tmp_path_factory.mktemp("plain")))
    yield mod
    del sys.modules[mod.__name__]


def _objects(cls):
    return {"class": cls,
            **{"%s bound" % r.id: getattr(cls, r.name) for r in table.ROUTINES},
            **{"%s unbound" % r.id: cls.__dict__[r.name].__func__ for r in table.ROUTINES}}


OBJECTS = list(_objects(FieldTest))


@pytest.mark.parametrize("which", OBJECTS)
def test_inspect_source_as_plain_python(plain_module, which):
    native, as_plain = _objects(FieldTest)[which], _objects(plain_module.FieldTest)[which]
    assert inspect.getmodule(native) is field_test
    lines, first = inspect.getsourcelines(native)
    plain_lines, plain_first = inspect.getsourcelines(as_plain)
    assert inspect.getsource(native) == "".join(lines)
    if which == "class":
        assert (lines, first) == (plain_lines, plain_first)
        assert inspect.getfile(native) == inspect.getsourcefile(native) == field_test.__file__
        return
    # By design a routine's code object starts at its def line (6 or 52),
    # where a decorated plain function starts at its decorator: the source
    # is the plain function's without the "@classmethod" line.
    assert plain_lines[0].strip() == "@classmethod"
    assert (lines, first) == (plain_lines[1:], plain_first + 1)
    assert inspect.signature(native) == inspect.signature(as_plain)
    # The routine claims the class of functions (__class__), so getfile and
    # getsourcefile take it as they take the plain function, bound or not.
    for f in (inspect.getfile, inspect.getsourcefile, inspect.getabsfile):
        assert f(native) == field_test.__file__
        assert f(as_plain) == plain_module.__file__
    assert inspect.getmodule(as_plain) is plain_module


def _normalised(value, module):
    text = re.sub(r"0x[0-9a-fA-F]+", "0x?", str(value))
    text = text.replace(module.__file__, "FILE")
    return re.sub(r"\b%s\b" % re.escape(module.__name__), "MODULE", text)


def _arguments(obj, cls):
    """Stand-ins for the required arguments of obj, the class first."""
    required = [p for p in inspect.signature(obj).parameters.values() if p.default is p.empty]
    args = tuple(range(len(required)))
    return args if inspect.ismethod(obj) else (cls,) + args[1:]


def _autospec(obj, cls):
    """What a mock made by create_autospec(obj) checks and records."""
    mock = create_autospec(obj)
    args = _arguments(obj, cls)
    mock(*args)
    with pytest.raises(TypeError) as info:
        mock(1)
    return [type(mock).__name__, str(info.value), mock.call_args == call(*args)]


def _dispatched(obj):
    """A single-dispatch function's choice for obj, which goes by __class__."""
    dispatch = functools.singledispatch(lambda x: "default")
    dispatch.register(types.FunctionType, lambda x: "function")
    dispatch.register(types.MethodType, lambda x: "method")
    return dispatch(obj)


def _in_dataclass(obj):
    """A slotted dataclass with obj as a field's default and as a class
    attribute (3.14 looks for functions among those)."""
    @dataclasses.dataclass(slots=True)
    class Holder:
        value: object = dataclasses.field(default=obj)
        held = obj
    return [Holder().value is obj, Holder.held == obj, [f.name for f in dataclasses.fields(Holder)]]


def _wrapper(obj):
    @functools.wraps(obj)
    def wrapper(*args):
        return obj(*args)
    return [wrapper.__name__, wrapper.__qualname__, wrapper.__doc__, wrapper.__wrapped__ is obj,
            inspect.signature(wrapper)]


# What each consumer of functions makes of the routine, bound or not; each
# must be what it makes of the plain function, after the file and module
# names are made the same.
CONSUMERS = {
    "isfunction": inspect.isfunction,
    "ismethod": inspect.ismethod,
    "isroutine": inspect.isroutine,
    "ismethoddescriptor": inspect.ismethoddescriptor,
    "isdatadescriptor": inspect.isdatadescriptor,
    "iscoroutinefunction": inspect.iscoroutinefunction,
    "signature": inspect.signature,
    "getdoc": inspect.getdoc,
    "getcomments": inspect.getcomments,
    "getmodule": lambda obj: inspect.getmodule(obj).__name__,
    "getmembers": lambda obj: dict(inspect.getmembers(obj))["__class__"],
    "describe": pydoc.describe,
    "help": lambda obj: pydoc.render_doc(obj, renderer=pydoc.plaintext),
    "help html": lambda obj: pydoc.render_doc(obj, renderer=pydoc.html),
    "get_type_hints": typing.get_type_hints,
    "copy": lambda obj: copy.copy(obj) == obj,
    "deepcopy": lambda obj: copy.deepcopy(obj) == obj,
    "class": lambda obj: obj.__class__,
    "singledispatch": _dispatched,
    "wraps": _wrapper,
    "dataclass": _in_dataclass,
    "isinstance": lambda obj: isinstance(obj, (types.FunctionType, types.MethodType)),
}
if sys.version_info >= (3, 14):
    import annotationlib

    CONSUMERS.update({"annotations %s" % f.name: functools.partial(
        annotationlib.get_annotations, format=f) for f in annotationlib.Format
        if f is not annotationlib.Format.VALUE_WITH_FAKE_GLOBALS})


@pytest.mark.parametrize("consumer", sorted(CONSUMERS))
@pytest.mark.parametrize("which", [w for w in OBJECTS if w != "class"])
def test_consumers_of_functions_see_the_routine_as_plain_python(plain_module, which, consumer):
    native, as_plain = _objects(FieldTest)[which], _objects(plain_module.FieldTest)[which]

    def seen(obj, module):
        try:
            return _normalised(CONSUMERS[consumer](obj), module)
        except Exception as exc:  # noqa: BLE001 - the outcome compared
            return "%s: %s" % (type(exc).__name__, _normalised(exc, module))
    assert seen(native, field_test) == seen(as_plain, plain_module)


@pytest.mark.parametrize("which", [w for w in OBJECTS if w != "class"])
def test_autospec_checks_the_routines_signature(plain_module, which):
    native, as_plain = _objects(FieldTest)[which], _objects(plain_module.FieldTest)[which]
    assert _autospec(native, FieldTest) == _autospec(as_plain, plain_module.FieldTest)
    # Whether a patched class method checks its arguments depends on the
    # patch release (3.11.2's mock does not); the routine is patched as
    # plain Python's method is.
    assert _patched(FieldTest, native.__name__) == _patched(plain_module.FieldTest, native.__name__)


def _patched(cls, name):
    """What patch(..., autospec=True) of a class's method makes of a call
    with its arguments and of one with too few."""
    with mock_patch.object(cls, name, autospec=True) as patched:
        bound = getattr(cls, name)
        bound(*_arguments(bound, cls))
        try:
            getattr(cls, name)(1)
            short = "accepted"
        except TypeError as exc:
            short = str(exc)
    return short, patched.call_count


def test_the_routine_stays_of_its_own_type():
    """Only __class__ claims the function class: the type, what copy and
    pickle go by, stays the routine's, and __class__ cannot be changed,
    as a function's cannot. Not as plain Python by design: unwrap reaches
    the code object (__wrapped__, above); getclosurevars finds no names, as
    the code names none; the routine pickles by its qualified name."""
    r = tools.routine(table.SIMPLE)
    as_plain = plain.routine(table.SIMPLE)
    assert r.__class__ is types.FunctionType and type(r) is not types.FunctionType
    assert r.__reduce__() == r.__qualname__
    for value, exc in ((types.FunctionType, TypeError), (1, TypeError), (object, TypeError)):
        with pytest.raises(exc) as native_info:
            r.__class__ = value
        with pytest.raises(exc) as plain_info:
            as_plain.__class__ = value
        assert str(native_info.value) == str(plain_info.value)
    with pytest.raises(TypeError, match="can't delete __class__ attribute"):
        del r.__class__
    assert r.__class__ is types.FunctionType
    assert inspect.unwrap(r) is r.__code__
    closure = inspect.getclosurevars(r)
    assert (closure.globals, closure.builtins, closure.unbound) == ({}, {}, set())
    assert inspect.getclosurevars(as_plain).unbound


def test_wrapped_and_signature_are_the_routines_own_until_assigned():
    r = tools.routine(table.SIMPLE)
    assert (r.__wrapped__, r.__signature__) == (r.__code__, None)
    sig = inspect.signature(lambda field: None)
    try:
        r.__signature__, r.__wrapped__ = sig, len
        assert (inspect.signature(r), r.__wrapped__) == (sig, len)
        assert r.__dict__["__wrapped__"] is len
    finally:
        del r.__signature__, r.__wrapped__
    assert (r.__wrapped__, r.__signature__) == (r.__code__, None)
    with pytest.raises(AttributeError):
        del r.__wrapped__


# --------------------------------------------------------------------------
# The code objects run by the interpreter: a function made from a routine's
# code, exec of it, and exec of the module body's code. In a child.

_RUN_CODE = """
import json, logging, sys, types
# The module body's code, from the traceback of an import that fails.
sys.modules["logging"] = None
try:
    import field_test
except ImportError as exc:
    tb = exc.__traceback__
    while tb.tb_frame.f_code.co_name != "<module field_test>":
        tb = tb.tb_next
    module_code = tb.tb_frame.f_code
sys.modules["logging"] = logging
import field_test
from support import plain, table, tools
from support.fake import Field

PLAIN = plain.FieldTest()
FILES = {field_test.__file__: "FILE", plain.FILENAME: "FILE"}

def outcome(run, cls, r):
    globals_ = {"logging": tools.LogRecorder()}
    try:
        run(globals_)
    except Exception as exc:
        entries = [t for t in tools.entries(exc.__traceback__)
                   if t.tb_frame.f_code.co_filename != "<string>"]
        tb = [(FILES.get(t.tb_frame.f_code.co_filename, t.tb_frame.f_code.co_filename),
               t.tb_frame.f_code.co_name, t.tb_lineno) for t in entries]
        frame = entries[0].tb_frame if entries else None
        got = [type(exc).__name__, str(exc), tb, frame and sorted(frame.f_locals),
               frame is not None and frame.f_globals is globals_]
    else:
        got = ["returned", None]
    return got + [globals_["logging"].messages]

def function(cls, r, fail=None, code=None, drop=0):
    field = Field(r)
    if fail:
        field.fail_at(fail)
    routine = cls.__dict__[r.name].__func__
    def run(globals_):
        fn = types.FunctionType(code or routine.__code__, globals_, None, routine.__defaults__)
        args = field.args(none=bool(r.defaults))
        return fn(cls, field, *args[:len(args) - drop])
    return run

def traced(run):
    def go(globals_):
        sys.settrace(lambda *a: None)
        try:
            run(globals_)
        finally:
            sys.settrace(None)
    return go

def monitored(run):
    if not hasattr(sys, "monitoring"):
        return run
    def go(globals_):
        m = sys.monitoring
        m.use_tool_id(3, "test")
        m.register_callback(3, m.events.LINE, lambda code, line: None)
        m.set_events(3, m.events.LINE | m.events.PY_START | m.events.RAISE)
        try:
            run(globals_)
        finally:
            m.set_events(3, 0)
            m.free_tool_id(3)
    return go

out = {}
for r in table.ROUTINES:
    fail = r.lines(table.CHECK)[1]
    for cls, side in ((field_test.FieldTest, "native"), (PLAIN, "plain")):
        code = cls.__dict__[r.name].__func__.__code__
        out["%s %s" % (r.id, side)] = {
            "passing": outcome(function(cls, r), cls, r),
            "failing": outcome(function(cls, r, fail), cls, r),
            "traced": outcome(traced(function(cls, r, fail)), cls, r),
            "monitored": outcome(monitored(function(cls, r, fail)), cls, r),
            "exec": outcome(lambda g: exec(code, g), cls, r),
        }
    # Made from the routine's code with fewer variables or parameters: no
    # slot for the loop variable, or a call the runner does not recognise.
    code = getattr(field_test.FieldTest, r.name).__code__
    short = code.replace(co_varnames=code.co_varnames[:code.co_argcount],
                         co_nlocals=code.co_argcount)
    out["%s fewer locals" % r.id] = outcome(
        function(field_test.FieldTest, r, r.lines(table.CHECK)[-1], short), field_test.FieldTest, r)
    fewer = code.replace(co_argcount=code.co_argcount - 1)
    out["%s fewer parameters" % r.id] = outcome(
        function(field_test.FieldTest, r, None, fewer, drop=1), field_test.FieldTest, r)
    field = Field(r)
    runner = getattr(field_test.FieldTest, r.name).__code__.co_consts[0]
    direct = lambda g: runner(field_test.FieldTest, field, *field.args())
    out["%s direct" % r.id] = outcome(direct, field_test.FieldTest, r)

try:
    exec(module_code, {})
except RuntimeError as exc:
    out["module"] = str(exc)
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def code_runs():
    return tools.run_python(_RUN_CODE)


@marks.each_routine
@pytest.mark.parametrize("how", ["passing", "failing", "traced", "monitored", "exec"])
def test_running_a_routines_code_object_as_plain_python(code_runs, r, how):
    # A function made from the code runs the routine's steps with its own
    # globals (the logging it holds), in its own frame: the same result,
    # traceback (from the function's frame on), locals and log as the plain
    # function's; exec gives the code no arguments: the binding error.
    native, as_plain = code_runs["%s native" % r.id][how], code_runs["%s plain" % r.id][how]
    assert native == as_plain
    if how == "passing":
        assert native == ["returned", None, [m for _, m in r.log_steps()]]
    elif how == "exec":
        assert native[0] == "TypeError"
    else:
        assert native[0] == "AssertionError"
        assert native[2][0] == ["FILE", r.name, r.lines(table.CHECK)[1]]
        assert native[4] is True  # the function's globals


@marks.each_routine
def test_the_code_runs_the_body_only_from_its_own_call(code_runs, r):
    # Its constant called by anything else refuses.
    message = ("the code object of %s runs only inside the field_test module; "
               "call the routine itself" % r.name)
    assert code_runs["%s direct" % r.id][:2] == ["RuntimeError", message]


@marks.each_routine
def test_code_objects_made_from_the_routines_by_replace(code_runs, r):
    # With fewer variables the body runs and fails as it would, its loop
    # variable not recorded; with fewer parameters the call reads a slot
    # that nothing filled, and the interpreter raises.
    short = code_runs["%s fewer locals" % r.id]
    assert short[0] == "AssertionError"
    assert short[2][0] == ["FILE", r.name, r.lines(table.CHECK)[-1]]
    assert short[3] == sorted(r.params)
    assert code_runs["%s fewer parameters" % r.id][0] == "UnboundLocalError"


def test_running_the_module_bodys_code_object(code_runs):
    # By design: the module's statements run at import only, where plain
    # Python's module code would run them again.
    assert code_runs["module"] == ("the code object of <module field_test> runs only inside "
                                   "the field_test module; call the routine itself")
