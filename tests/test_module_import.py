"""Import-time behaviour of field_test, each scenario in a fresh interpreter."""

import importlib.util
import os
import shutil

import pytest

from support import table, tools
from support.versions import expected

KEY_ORDER = ["__name__", "__doc__", "__package__", "__loader__", "__spec__",
             "__builtins__", "__file__", "__cached__", "logging", "FieldTest"]

PRELUDE = """
import importlib.util, json, os, sys
def walk(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next
def done(**kw):
    print(json.dumps(kw))
"""


def binary_path():
    return importlib.util.find_spec("field_test").origin


def install_copy(root, package):
    """Copies the installed binary into a (possibly nested) package under root."""
    directory = root
    for part in package.split("."):
        directory = directory / part
        directory.mkdir(exist_ok=True)
        (directory / "__init__.py").write_text("")
    shutil.copy(binary_path(), directory / os.path.basename(binary_path()))
    return directory


def import_target(root, package):
    """The full name to import: field_test itself, or a copy of it installed
    under `package` below root."""
    if package is None:
        return "field_test"
    install_copy(root, package)
    return package + ".field_test"


def test_top_level_import_attributes(tmp_path):
    out = tools.run_python(PRELUDE + """
import builtins, importlib.machinery
ORIGIN = importlib.util.find_spec("field_test").origin
import field_test as m
spec = m.__spec__
done(
    name=m.__name__, file=m.__file__,
    expected_file=os.path.dirname(ORIGIN) + os.sep + "field_test.py",
    package=m.__package__, doc_none=m.__doc__ is None, cached_none=m.__cached__ is None,
    loader_set=m.__loader__ is not None,
    loader_own=not isinstance(m.__loader__, importlib.machinery.ExtensionFileLoader),
    spec_type=type(spec).__name__, spec_name=spec.name, spec_origin=spec.origin, origin=ORIGIN,
    spec_loader_own=spec.loader is m.__loader__,
    spec_loader_ext=isinstance(spec.loader, importlib.machinery.ExtensionFileLoader),
    # what the spec's loader answers for the extension loader
    handed_on=[spec.loader.name, spec.loader.path] + [
        [type(method.__self__).__name__, method.__self__.path, method.__name__]
        for method in (spec.loader.create_module, spec.loader.exec_module)],
    builtins_ok=m.__builtins__ is builtins.__dict__,
    logging_ok=m.logging is sys.modules["logging"],
    keys=list(vars(m)), class_keys=list(vars(m.FieldTest)),
    class_module=m.FieldTest.__module__, class_qualname=m.FieldTest.__qualname__,
    registered=sys.modules["field_test"] is m,
    again=__import__("field_test") is m,
)
""", cwd=tmp_path)
    assert out["name"] == "field_test"
    assert out["file"] == out["expected_file"]
    assert out["package"] == ""
    assert out["doc_none"] and out["cached_none"]
    assert out["loader_set"] and out["loader_own"]
    # A top-level import ends with the import system's own spec.
    assert (out["spec_type"], out["spec_name"]) == ("ModuleSpec", "field_test")
    assert out["spec_origin"] == out["origin"]
    if expected.spec_loader_consulted:
        # The spec's loader is the module's own, so that linecache finds the
        # source through it; it hands on to the extension loader what it
        # does not answer itself.
        assert out["spec_loader_own"] and not out["spec_loader_ext"]
    else:
        assert out["spec_loader_ext"] and not out["spec_loader_own"]
    assert out["handed_on"] == ["field_test", out["origin"],
                                ["ExtensionFileLoader", out["origin"], "create_module"],
                                ["ExtensionFileLoader", out["origin"], "exec_module"]]
    assert out["builtins_ok"] and out["logging_ok"]
    assert out["keys"] == KEY_ORDER
    # the class namespace in the order this interpreter's class statement
    # fills it
    assert out["class_keys"] == [
        "__module__", *expected.class_records_before_body, "simple_field_test",
        "runtime_field_test", *expected.class_records_after_body,
        "__dict__", "__weakref__", "__doc__"]
    assert (out["class_module"], out["class_qualname"]) == ("field_test", "FieldTest")
    assert out["registered"] and out["again"]


@pytest.mark.parametrize("package", ["pkg", "a.b"])
def test_import_under_package_keeps_own_spec(tmp_path, package):
    install_copy(tmp_path, package)
    full = package + ".field_test"
    out = tools.run_python(PRELUDE + f"""
FULL = {full!r}
ORIGIN = importlib.util.find_spec(FULL).origin
import importlib
m = importlib.import_module(FULL)
spec = m.__spec__
try:
    m.no_such_attribute
except AttributeError as e:
    attr_msg = str(e)
done(
    name=m.__name__, package=m.__package__, file=m.__file__,
    expected_file=os.path.dirname(ORIGIN) + os.sep + "field_test.py",
    keys=list(vars(m)),
    spec_name=spec.name, spec_loader_own=spec.loader is m.__loader__,
    loader_set=m.__loader__ is not None,
    spec_origin=spec.origin, has_location=spec.has_location,
    initializing=spec._initializing, cached_none=m.__cached__ is None,
    registered=sys.modules[FULL] is m, top_level_absent="field_test" not in sys.modules,
    logging_ok=m.logging is sys.modules["logging"],
    class_module=m.FieldTest.__module__,
    routine_module=m.FieldTest.simple_field_test.__module__,
    code_file=m.FieldTest.runtime_field_test.__code__.co_filename,
    attr_msg=attr_msg,
)
""", cwd=tmp_path)
    assert out["name"] == full
    assert out["package"] == package
    assert out["file"] == out["expected_file"]
    assert out["keys"] == KEY_ORDER
    assert out["spec_name"] == full
    assert out["loader_set"] and out["spec_loader_own"]
    assert out["spec_origin"] == out["file"]
    assert out["has_location"] is True
    assert out["initializing"] is True
    assert out["cached_none"] and out["registered"] and out["top_level_absent"]
    assert out["logging_ok"]
    assert out["class_module"] == out["routine_module"] == full
    assert out["code_file"] == out["file"]
    # The module's spec still says it is initialising.
    assert out["attr_msg"].startswith(expected.partial_module_attribute.format(
        module=full, origin=out["spec_origin"], name="no_such_attribute"))


def test_builtins_taken_at_first_use_serve_the_retry(tmp_path):
    """__import__ and classmethod are looked up at their first use and kept
    for the process: the import retried after a failure uses them, whatever
    the builtins hold by then."""
    out = tools.run_python(PRELUDE + """
import builtins
real_import, real_classmethod = builtins.__import__, builtins.classmethod
seen = []
def hooked(name, *args):
    if name == "logging":
        seen.append(name)
    return real_import(name, *args)
class Hooked(real_classmethod):
    def __set_name__(self, owner, name):
        if owner.__qualname__ != "FieldTest":
            return
        seen.append(name)
        if len(seen) == 2:
            raise ValueError("not yet")
builtins.__import__, builtins.classmethod = hooked, Hooked
failed = []
try:
    import field_test
except Exception as e:
    failed.append(type(e).__name__)
builtins.__import__, builtins.classmethod = real_import, real_classmethod
import field_test
done(failed=failed, seen=seen,
     wrappers=[type(vars(field_test.FieldTest)[n]).__name__
               for n in ("simple_field_test", "runtime_field_test")])
""", cwd=tmp_path)
    # The first import fails at the class statement, after both were taken.
    assert out == {"failed": ["RuntimeError" if expected.set_name_error_wrapped else "ValueError"],
                   "seen": ["logging", "simple_field_test", "logging", "simple_field_test",
                            "runtime_field_test"],
                   "wrappers": ["Hooked", "Hooked"]}


def test_source_is_served_under_every_name_the_binary_was_loaded_under(tmp_path):
    install_copy(tmp_path, "pkg")
    out = tools.run_python(PRELUDE + """
import importlib
inner = importlib.import_module("pkg.field_test")
sys.path.insert(0, os.path.join(os.getcwd(), "pkg"))  # the same binary, top level
outer = importlib.import_module("field_test")
lines = [m.__loader__.get_source(m.__name__).splitlines()[0] for m in (inner, outer)]
done(lines=lines, shared=inner.__loader__ is outer.__loader__)
""", cwd=tmp_path)
    assert out["shared"]  # one binary, so one loader for both modules
    assert out["lines"] == ["import logging", "import logging"]


@pytest.mark.parametrize("package", [None, "pkg"])
def test_source_shown_after_top_level_and_package_import(tmp_path, package):
    """Tracebacks, inspect.getsource and linecache find the module's source
    through whichever loader this interpreter asks (the spec's from 3.13
    on, __loader__ before), at a top-level import and under a package."""
    full = import_target(tmp_path, package)
    out = tools.run_python(PRELUDE + f"""
import importlib, inspect, linecache, traceback
from support import table
from support.fake import Field
m = importlib.import_module({full!r})
R = table.SIMPLE
line = R.lines(table.CHECK)[1]
field = Field(R)
field.fail_at(line)
try:
    m.FieldTest.simple_field_test(field, *field.args())
except AssertionError as e:
    text = "".join(traceback.format_exception(e))
class_source = inspect.getsource(m.FieldTest)
linecache.clearcache()
done(file=m.__file__, line=line, text=text, class_source=class_source,
     cached=linecache.getline(m.__file__, line, vars(m)))
""", cwd=tmp_path)
    r = table.SIMPLE
    statement = table.statement(r.row[out["line"]])
    assert (f'  File "{out["file"]}", line {out["line"]}, in {r.name}\n'
            f"    {statement}\n") in out["text"]
    assert out["class_source"].splitlines() == \
        table.render().splitlines()[table.CLASS_LINE - 1:table.LAST_LINE]
    assert out["cached"] == " " * 8 + statement + "\n"


def test_failed_logging_import_unregisters_module_and_allows_retry(tmp_path):
    out = tools.run_python(PRELUDE + """
import traceback
ORIGIN = importlib.util.find_spec("field_test").origin
sys.modules["logging"] = None
try:
    import field_test
except ImportError as e:
    err = e
ours = [tb for tb in walk(err.__traceback__)
        if tb.tb_frame.f_code.co_name == "<module field_test>"]
code = ours[0].tb_frame.f_code
partial = ours[0].tb_frame.f_globals
gone = "field_test" not in sys.modules
del sys.modules["logging"]
import field_test
from support import plain
same = plain.body_error("logging")  # the module body run as plain Python
done(
    type=type(err).__name__, msg=str(err), err_name=err.name,
    plain=[type(same).__name__, str(same), same.name],
    expected_file=os.path.dirname(ORIGIN) + os.sep + "field_test.py",
    entries=[(tb.tb_frame.f_code.co_filename, tb.tb_lineno, tb.tb_lasti) for tb in ours],
    summary=[list(f[:3]) for f in traceback.extract_tb(err.__traceback__)],
    code=[code.co_name, code.co_qualname, code.co_filename, code.co_firstlineno,
          code.co_argcount, code.co_nlocals, code.co_flags, list(code.co_varnames)],
    gone=gone,
    partial_keys=list(partial), partial_file=partial["__file__"],
    fresh_module=field_test.__dict__ is not partial,
    retry_logging=field_test.logging is sys.modules["logging"],
    retry_file=field_test.__file__, retry_keys=list(vars(field_test)),
)
""", cwd=tmp_path)
    expected_file = out["expected_file"]
    assert (out["type"], out["err_name"]) == ("ModuleNotFoundError", "logging")
    assert [out["type"], out["msg"], out["err_name"]] == out["plain"]
    assert out["entries"] == [[expected_file, table.IMPORT_LINE, -1]]
    assert [expected_file, table.IMPORT_LINE, "<module field_test>"] in out["summary"]
    assert out["code"] == ["<module field_test>", "<module field_test>", expected_file,
                           1, 0, 0, 0, []]
    assert out["gone"]
    # The abandoned module keeps what the body set before line 1 failed.
    assert out["partial_keys"] == KEY_ORDER[:8]
    assert out["partial_file"] == expected_file
    assert out["fresh_module"] and out["retry_logging"]
    assert out["retry_file"] == expected_file
    assert out["retry_keys"] == KEY_ORDER


def test_import_line_imports_through_builtins_and_passes_the_same_exception(tmp_path):
    out = tools.run_python(PRELUDE + """
import builtins
ORIGIN = importlib.util.find_spec("field_test").origin
real_import = builtins.__import__
boom = ImportError("no logging today")
seen = []
def hooked(name, *args):
    if name == "logging":
        caller = sys._getframe(1)
        seen.append(dict(
            n_args=len(args), keys=list(args[0]), rest=list(args[1:]),
            caller=caller.f_code.co_name, line=caller.f_lineno,
            file=caller.f_code.co_filename, globals_ok=caller.f_globals is args[0],
            has_back=caller.f_back is not None, registered=sys.modules["field_test"].__dict__ is args[0]))
        raise boom
    return real_import(name, *args)
builtins.__import__ = hooked
try:
    import field_test
except ImportError as e:
    err = e
builtins.__import__ = real_import
done(same=err is boom, seen=seen, gone="field_test" not in sys.modules,
     expected_file=os.path.dirname(ORIGIN) + os.sep + "field_test.py")
""", cwd=tmp_path)
    assert out["same"] and out["gone"]
    [call] = out["seen"]
    assert call["n_args"] == 4
    assert call["keys"] == KEY_ORDER[:8]
    assert call["rest"] == [None, None, 0]
    # Line 1 runs in the module's own frame, registered before the body ran.
    assert (call["caller"], call["line"], call["file"]) == (
        "<module field_test>", table.IMPORT_LINE, out["expected_file"])
    assert call["globals_ok"] and call["has_back"] and call["registered"]


def test_failure_at_class_statement_carries_its_line(tmp_path):
    out = tools.run_python(PRELUDE + """
import builtins, logging
ORIGIN = importlib.util.find_spec("field_test").origin
real_classmethod = builtins.classmethod
seen = []
class NamedClassMethod(real_classmethod):
    def __set_name__(self, owner, name):
        if owner.__qualname__ != "FieldTest":
            return
        caller = sys._getframe(1)
        seen.append([name, owner.__qualname__, caller.f_code.co_name, caller.f_lineno,
                     caller.f_code.co_filename])
        raise ValueError("no class today")
builtins.classmethod = NamedClassMethod
try:
    import field_test
except Exception as e:
    err = e
builtins.classmethod = real_classmethod
done(
    type=type(err).__name__, cause=repr(err.__cause__),
    entries=[[tb.tb_frame.f_code.co_name, tb.tb_lineno, tb.tb_lasti]
             for tb in walk(err.__traceback__)],
    seen=seen, gone="field_test" not in sys.modules,
    expected_file=os.path.dirname(ORIGIN) + os.sep + "field_test.py",
)
""", cwd=tmp_path)
    assert out["gone"]
    # the module adds its entry at the class statement's line; whether type()
    # wraps the __set_name__ error depends on the interpreter
    if expected.set_name_error_wrapped:
        assert (out["type"], out["cause"]) == ("RuntimeError", "ValueError('no class today')")
    else:
        assert (out["type"], out["cause"]) == ("ValueError", "None")
    names = [e[0] for e in out["entries"]]
    ours = names.index("<module field_test>")
    assert out["entries"][ours] == ["<module field_test>", table.CLASS_LINE, -1]
    # The wrapping error's traceback ends there; the error passed on as it is
    # goes on into __set_name__, as for a class statement written in Python.
    assert names[ours + 1:] == ([] if expected.set_name_error_wrapped else ["__set_name__"])
    assert out["seen"] == [["simple_field_test", "FieldTest", "<module field_test>",
                            table.CLASS_LINE,
                            out["expected_file"]]]


@pytest.mark.parametrize("package", [None, "pkg"])
def test_spec_assignment_after_import_works_as_on_any_module(tmp_path, package):
    full = import_target(tmp_path, package)
    out = tools.run_python(PRELUDE + f"""
import importlib
m = importlib.import_module({full!r})
file_before = m.__file__
marker = object()
m.__spec__ = marker
assigned = m.__spec__ is marker
del m.__spec__
deleted = "__spec__" not in vars(m)
m.__spec__ = None
done(assigned=assigned, deleted=deleted, reassigned=m.__spec__ is None,
     file_kept=m.__file__ == file_before)
""", cwd=tmp_path)
    assert out == {"assigned": True, "deleted": True, "reassigned": True, "file_kept": True}


@pytest.mark.parametrize("first", ["assign", "delete", "package", "other_module"])
def test_guard_acts_once_on_this_module(tmp_path, first):
    # The loader is driven by hand so the guard is still armed when the
    # scenario makes its first module attribute assignment.
    out = tools.run_python(PRELUDE + f"""
import importlib.util, types
FIRST = {first!r}
ORIGIN = importlib.util.find_spec("field_test").origin
spec = importlib.util.spec_from_file_location("field_test", ORIGIN)
m = spec.loader.create_module(spec)
res = dict(registered=sys.modules.get("field_test") is m, loader_file=m.__file__)
if FIRST == "assign":
    m.__spec__ = spec
elif FIRST == "delete":
    del m.__spec__
elif FIRST == "package":
    m.__package__ = "zz"
    res["package"] = m.__package__
else:
    other = types.ModuleType("other")
    other.__spec__ = "other spec"
    res["other_spec"] = other.__spec__
    m.__spec__ = spec
own = m.__dict__.get("__spec__")
kept = own is not None and own is not spec
res.update(
    file=m.__file__, origin=ORIGIN,
    expected_file=os.path.dirname(ORIGIN) + os.sep + "field_test.py",
    kept_own_spec=kept,
    own_spec=[own.name, own.origin, own._initializing] if kept else None,
)
m.__spec__ = spec
res["later_assign"] = m.__spec__ is spec
del m.__spec__
res["later_delete"] = "__spec__" not in vars(m)
done(**res)
""", cwd=tmp_path)
    assert out["registered"]
    # The loader has written the binary's path; the guard puts ours back.
    assert out["loader_file"] == out["origin"]
    assert out["file"] == out["expected_file"]
    if first == "package":
        assert out["package"] == "zz"
    else:
        # The spec assignment (or deletion) aimed at this module is swallowed.
        assert out["kept_own_spec"]
        assert out["own_spec"] == ["field_test", out["expected_file"], True]
    if first == "other_module":
        assert out["other_spec"] == "other spec"
    assert out["later_assign"] and out["later_delete"]


def test_armed_guard_leaves_other_modules_alone(tmp_path):
    # Between create_module() and the first assignment the guard is armed;
    # every other module, and the module type itself, behave as ever, also
    # from another thread.
    out = tools.run_python(PRELUDE + """
import threading, types
ORIGIN = importlib.util.find_spec("field_test").origin
spec = importlib.util.spec_from_file_location("field_test", ORIGIN)
setattr_before = types.ModuleType.__setattr__
m = spec.loader.create_module(spec)
other = types.ModuleType("other")
results = {}
def attempt(label, action):
    try:
        action()
        results[label] = "ok"
    except Exception as e:
        results[label] = "%s: %s" % (type(e).__name__, e)
attempt("object", lambda: object.__setattr__(other, "a", 1))
attempt("module_type", lambda: types.ModuleType.__setattr__(other, "b", 2))
attempt("sys", lambda: object.__setattr__(sys, "field_test_probe", 3))
class Sub(types.ModuleType):
    def __setattr__(self, name, value):
        super().__setattr__(name, value)
sub = Sub("sub")
worker = threading.Thread(target=attempt, args=("subclass_thread", lambda: setattr(sub, "c", 4)))
worker.start(); worker.join()
armed_type = type(m) is types.ModuleType
m.__spec__ = spec
done(results=results, values=[other.a, other.b, sys.field_test_probe, sub.c],
     slot_unchanged=types.ModuleType.__setattr__ is setattr_before,
     armed_type_is_module_type=armed_type, spent_type_is_module_type=type(m) is types.ModuleType,
     armed_isinstance=isinstance(m, types.ModuleType))
""", cwd=tmp_path)
    assert out["results"] == {"object": "ok", "module_type": "ok", "sys": "ok",
                              "subclass_thread": "ok"}
    assert out["values"] == [1, 2, 3, 4]
    assert out["slot_unchanged"]
    # The guarded module alone has the guard's type while armed, and is a
    # plain module again once spent.
    assert not out["armed_type_is_module_type"] and out["armed_isinstance"]
    assert out["spent_type_is_module_type"]


# A module made by the extension loader, its guard armed and nothing assigned.
CREATE = """
ORIGIN = importlib.util.find_spec("field_test").origin
def create():
    spec = importlib.util.spec_from_file_location("field_test", ORIGIN)
    return spec, spec.loader.create_module(spec)
"""


def test_guard_holds_no_reference_to_its_module(tmp_path):
    out = tools.run_python(PRELUDE + CREATE + """
import types
spec, m = create()
armed = sys.getrefcount(m)
m.__spec__ = spec               # spends the guard
spent = sys.getrefcount(m)
other = types.ModuleType("other")
object.__setattr__(other, "x", 1)
done(armed=armed, spent=spent, other=other.x, plain=type(m) is types.ModuleType)
""", cwd=tmp_path)
    # Spending the guard drops no reference: it never held one.
    assert out["armed"] == out["spent"]
    assert out["other"] == 1 and out["plain"]


@pytest.mark.skipif(not expected.single_phase_cache_clearable,
                    reason="the interpreter keeps every single-phase module it made")
def test_unspent_guard_ends_with_its_module(tmp_path):
    out = tools.run_python(PRELUDE + CREATE + """
import gc, types, weakref, _testinternalcapi
spec, m = create()
gone = weakref.ref(m)
# Nothing is ever assigned; the interpreter and the test let go of it.
del sys.modules["field_test"], m, spec
_testinternalcapi.clear_extension("field_test", ORIGIN)
gc.collect()
dead = gone() is None
spec, again = create()
guarded = type(again) is not types.ModuleType
again.__spec__ = spec
done(dead=dead, guarded=guarded, file=again.__file__,
     expected_file=os.path.dirname(ORIGIN) + os.sep + "field_test.py")
""", cwd=tmp_path)
    # The guard held no reference: the module ends, and its guard with it;
    # the next module made is guarded afresh.
    assert out["dead"] and out["guarded"]
    assert out["file"] == out["expected_file"]
