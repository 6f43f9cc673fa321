"""field_test in sub-interpreters. What the module keeps belongs to the
interpreter it was first loaded in, so it loads there only: another
interpreter that calls its entry point gets ImportError. An interpreter
that the import system serves a copy of the first module's dictionary
(a single-phase module's second load) never calls it, and works with the
first interpreter's objects. Each scenario runs in a child process."""

import importlib.util

import pytest

from support import tools
from support.versions import expected

# The child loads the binary through its own loader, not through a finder of
# the environment (an editable install's finder starts a build process,
# which an isolated sub-interpreter refuses).
PRELUDE = """
import json, sys, _testcapi
ORIGIN = %r
LOAD = f'''
import importlib.machinery, importlib.util, sys
loader = importlib.machinery.ExtensionFileLoader('field_test', {ORIGIN!r})
spec = importlib.util.spec_from_loader('field_test', loader)
m = importlib.util.module_from_spec(spec)
loader.exec_module(m)
'''
# A passing call and a failing one, with its note.
USE = '''
class F:
    sample = 1
    internal_form = int
    def validate(self, v): pass
    def to_db(self, v): return v
    def from_db(self, v): return v
    def to_display(self, v): return v
    def from_display(self, v): return v
    def guess_value(self, v): return v
    def get_value(self, v): return v
m.FieldTest.simple_field_test(F(), 1, 1, [1])
try:
    m.FieldTest.simple_field_test(F(), 2, 1, [1])
except AssertionError as e:
    assert e.__notes__[0].startswith("simple_field_test, line 10:"), e.__notes__
else:
    raise SystemExit("the failing call passed")
'''
def load_here():
    try:
        exec(LOAD + USE, {})
    except ImportError as e:
        return {"error": str(e), "registered": "field_test" in sys.modules}
    return {"error": None}
def done(**kw):
    print(json.dumps(kw))
"""

ONE_INTERPRETER = "field_test loads in one interpreter per process"


def prelude():
    return PRELUDE % importlib.util.find_spec("field_test").origin


def test_first_loaded_in_a_subinterpreter_the_main_interpreter_gets_import_error():
    out = tools.run_python(prelude() + """
sub = _testcapi.run_in_subinterp(LOAD + USE)
main = load_here()
again = load_here()
done(sub=sub, main=main, again=again)
""")
    if expected.legacy_refuses_single_phase:
        # The sub-interpreter refuses it before the entry point runs, so
        # the main interpreter is the first to load it.
        assert out == {"sub": -1, "main": {"error": None}, "again": {"error": None}}
        return
    # The legacy sub-interpreter loads and runs it.
    assert out["sub"] == 0
    if expected.single_phase_copy_outlives_interpreter:
        # The main interpreter is served the copy: no entry point call.
        assert out["main"] == out["again"] == {"error": None}
    else:
        # The sub-interpreter's end dropped the copy: the main interpreter
        # calls the entry point again and is refused, cleanly and every
        # time, with nothing left in sys.modules.
        assert out["main"]["error"].startswith(ONE_INTERPRETER)
        assert out["main"]["registered"] is False
        assert out["again"] == out["main"]


def test_first_loaded_in_the_main_interpreter_subinterpreters_get_its_copy():
    out = tools.run_python(prelude() + """
main = load_here()
subs = [_testcapi.run_in_subinterp(LOAD + USE) for _ in range(2)]
exec(LOAD + USE)
done(main=main, subs=subs)
""")
    # Each sub-interpreter is served the first module's dictionary, without
    # the entry point, and its routines run there; the main interpreter's
    # copy still works after they have ended. An interpreter that refuses
    # single-phase modules in every sub-interpreter serves no copy.
    subs = -1 if expected.legacy_refuses_single_phase else 0
    assert out == {"main": {"error": None}, "subs": [subs, subs]}


def test_isolated_subinterpreter():
    out = tools.run_python(prelude() + """
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
interp = interpreters.create(isolated=True) if sys.version_info < (3, 13) else interpreters.create()
try:  # 3.12 raises the sub-interpreter's failure, later versions return it
    failure = interpreters.run_string(interp, LOAD + USE)
except Exception as e:
    failure = e
if failure is not None:
    failure = str(getattr(failure, "msg", failure))
interpreters.destroy(interp)
done(sub=failure, main=load_here())
""")
    if expected.isolated_refuses_single_phase:
        # The interpreter refuses it before the entry point runs, so the
        # main interpreter is the first to load it.
        assert "does not support loading in subinterpreters" in out["sub"]
        assert out["main"] == {"error": None}
    else:
        assert out["sub"] is None
        assert out["main"]["error"].startswith(ONE_INTERPRETER)


# A field class whose validate() fails when it is called for an instance of
# another class. No instance attributes (__slots__ = ()): the owner type's
# address and tag alone decide whether a remembered read holds.
TAGGED_FIELD = '''
class {name}:
    __slots__ = ()
    sample = 1
    internal_form = int
    def validate(self, v):
        if type(self).__name__ != "{name}":
            raise LookupError("{name}.validate called for a " + type(self).__name__)
    def to_db(self, v): return v
    def from_db(self, v): return v
    def to_display(self, v): return v
    def from_display(self, v): return v
    def guess_value(self, v): return v
    def get_value(self, v): return v
'''

# Runs in the sub-interpreter: a class G made at the address `where` (a
# heap type's block, freed by the main interpreter) and given the tag `tag`
# from this interpreter's own counter, then the routine called with a G.
LAND = '''
import json, _testcapi
def land(where, tag, path):
    held = []
    for _ in range(1000):
        ns = {}
        exec(TAGGED_FIELD.format(name="G"), ns)
        G = ns["G"]
        if id(G) == where:
            break
        held.append(G)
    else:
        G = None
    out = {"landed": G is not None}
    if G is not None:
        # A class gets its tag at its first look-up: throwaway classes take
        # every tag before G's.
        while True:
            T = type("T", (), {"__slots__": ()})
            getattr(T, "x", None)
            if _testcapi.type_get_version(T) >= tag - 1:
                break
        getattr(G, "x", None)
        out["tag"] = _testcapi.type_get_version(G)
        try:
            m.FieldTest.simple_field_test(G(), 1, 1, [1])
        except Exception as e:
            out["error"] = repr(e)
        else:
            out["error"] = None
    with open(path, "w") as f:
        json.dump(out, f)
'''


@pytest.mark.skipif(not expected.type_versions_per_interpreter,
                    reason="one counter numbers every interpreter's types")
@pytest.mark.parametrize("methods", ["kept", "freed"])
def test_a_type_read_remembered_in_one_interpreter_does_not_hold_in_another(methods, tmp_path):
    # The main interpreter's sites remember F's methods under F's address
    # and tag; F is freed, and a legacy sub-interpreter (same allocator, its
    # own tag counter, the module's dictionary copied) makes G at that
    # address with that tag. Its methods are other objects: the routine
    # must call them. With F's methods freed too, a remembered read would
    # call freed memory.
    if expected.legacy_refuses_single_phase:
        pytest.skip("no sub-interpreter can load the module here: its sites serve one interpreter")
    out = tools.run_python(prelude() + """
import gc
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
TAGGED_FIELD = %r
LAND = %r
PATH = %r
exec(LOAD, globals())
if sys.version_info < (3, 13):
    sub = interpreters.create(isolated=False)
else:
    sub = interpreters.create(interpreters.new_config("legacy"))
def run_in_sub(code):
    try:  # 3.12 raises the sub-interpreter's failure, later versions return it
        failure = interpreters.run_string(sub, code)
    except Exception as e:
        failure = e
    if failure is not None:
        raise SystemExit(str(getattr(failure, "msg", failure)))
# Started before F is freed: its start-up would take F's block.
run_in_sub(f"TAGGED_FIELD = {TAGGED_FIELD!r}\\n" + LOAD + LAND)
# Tags past those the sub-interpreter has given out so far, from classes of
# another size than F's, all freed before F is made: none of their blocks
# is freed after F's.
for _ in range(1000):
    T = type("T", (), {"__slots__": ("a",)})
    getattr(T, "x", None)
del T
gc.collect()
ns = {}
exec(TAGGED_FIELD.format(name="F"), ns)
F = ns.pop("F")
m.FieldTest.simple_field_test(F(), 1, 1, [1])
where, tag = id(F), _testcapi.type_get_version(F)
kept = [v for v in vars(F).values() if callable(v)] if %r else None
del F
gc.collect()
run_in_sub(f"land({where}, {tag}, {PATH!r})")
interpreters.destroy(sub)
with open(PATH) as f:
    done(tag=tag, sub=json.load(f))
""" % (TAGGED_FIELD, LAND, str(tmp_path / "sub.json"), methods == "kept"))
    # The setting itself: G has F's address and F's tag. Whether the
    # allocator hands F's freed block out again is its own affair (aarch64's
    # never did in 1000 tries).
    if not out["sub"]["landed"]:
        pytest.skip("no class of the sub-interpreter landed at the freed class's address")
    assert out["sub"]["tag"] == out["tag"]
    # The routine called G's own methods, as plain Python would.
    assert out["sub"]["error"] is None
