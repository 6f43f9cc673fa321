"""Remembered reads and direct calls under hostile changes, against plain
Python.

Each scenario runs twice, each time in a child interpreter of its own (a
crash there fails the test instead of the suite): once against the module,
once against `FieldTest` compiled from the module's own rendered source,
with the module's `logging` global standing for the rendered module's.
What each call of a routine ended with (the return value, or the
exception's type, message and routine lines) and whatever the scenario
records must be the same both times. The routines' reads and calls are
made warm (two calls) before the change, so that what they remember is put
to the test."""

import os
import random
import sys
import textwrap

import pytest

from support.tools import finish_python, start_python
from support.versions import expected

HARNESS = '''
import json, sys, types
import field_test
from support.tools import entries

ROUTINES = ("simple_field_test", "runtime_field_test")

if IMPL == "plain":
    M = types.ModuleType("field_test_plain")
    M.__file__ = field_test.__file__
    exec(compile(field_test.__loader__.get_source("field_test"), field_test.__file__, "exec"),
         M.__dict__)
else:
    M = field_test

events = []


def attempt(fn):
    """Runs one call and notes how it ended."""
    try:
        result = fn()
    except Exception as exc:
        lines = [tb.tb_lineno for tb in entries(exc.__traceback__)
                 if tb.tb_frame.f_code.co_name in ROUTINES]
        events.append([type(exc).__name__, str(exc), lines])
    else:
        events.append(["returned", repr(result)])


class Plain:
    """Passes simple_field_test(field, 1, 1, [1]): every conversion hands
    its argument back."""

    def validate(self, value):
        pass

    def to_db(self, value):
        return value

    def from_db(self, value):
        return value

    def to_display(self, value):
        return value

    def from_display(self, value):
        return value

    def guess_value(self, value):
        return value

    def get_value(self, value):
        return value

    sample = 1
    internal_form = int


def simple(field):
    attempt(lambda: M.FieldTest.simple_field_test(field, 1, 1, [1]))


def warm(field):
    simple(field)
    simple(field)
'''


def run_both(body, seed):
    """Runs the scenario `body` against the module and the plain rendering,
    both with str hashes of `seed` (how often a colliding key is compared
    with depends on where the table puts it); returns the two lists of
    events."""
    procs = {}
    saved = os.environ.get("PYTHONHASHSEED")
    os.environ["PYTHONHASHSEED"] = str(seed)
    try:
        for impl in ("native", "plain"):
            code = ("IMPL = %r\n" % impl + HARNESS + textwrap.dedent(body)
                    + '\nprint(json.dumps({"events": events}))\n')
            procs[impl] = start_python(code)
    finally:
        if saved is None:
            del os.environ["PYTHONHASHSEED"]
        else:
            os.environ["PYTHONHASHSEED"] = saved
    return {impl: finish_python(proc)["events"] for impl, proc in procs.items()}


def same_as_plain(body):
    """Asserts both runs agree; returns the events."""
    seed = random.randrange(1 << 32)
    got = run_both(body, seed)
    assert got["native"] == got["plain"], "PYTHONHASHSEED=%d" % seed
    return got["native"]


# -- descriptors whose own class changes -------------------------------------

DESCRIPTORS = '''
class G:
    def __get__(self, obj, owner):
        return lambda value: value
{extra}

class Other:
    pass


class F(Plain):
    to_db = G()


f = F()
warm(f)
{change}
simple(f)
'''


@pytest.mark.parametrize("extra, change", [
    ("", "del G.__get__"),
    ("", "F.__dict__['to_db'].__class__ = Other"),
    ("    def __set__(self, obj, value):\n        raise AttributeError('read-only')",
     "del G.__get__"),
    ("    def __set__(self, obj, value):\n        raise AttributeError('read-only')",
     "F.__dict__['to_db'].__class__ = Other"),
], ids=["non-data loses __get__", "non-data given another class",
        "data loses __get__", "data given another class"])
def test_a_descriptor_that_stops_being_one(extra, change):
    events = same_as_plain(DESCRIPTORS.format(extra=extra, change=change))
    assert events[-1][:2] == ["TypeError", "'G' object is not callable"
                              if "del" in change else "'Other' object is not callable"]


def test_a_callable_class_attribute_whose_class_gains_get():
    events = same_as_plain('''
        class C:
            def __call__(self, value):
                return value

        class F(Plain):
            to_db = C()

        f = F()
        warm(f)
        C.__get__ = lambda self, obj, owner: (lambda value: "bound")
        simple(f)
    ''')
    assert events[-1] == ["AssertionError", "", [10]]


def test_a_data_descriptor_that_loses_set_under_an_instance_value():
    events = same_as_plain('''
        class D:
            def __get__(self, obj, owner):
                return lambda value: value

            def __set__(self, obj, value):
                raise AttributeError("read-only")

        class F(Plain):
            to_db = D()

        f = F()
        f.__dict__["to_db"] = lambda value: "own"
        warm(f)
        del D.__set__
        simple(f)
    ''')
    assert events[-1] == ["AssertionError", "", [10]]


def test_a_form_whose_class_gains_get():
    """internal_form is read, never called: an instance of a class that
    later gains __get__ is read through it from then on."""
    events = same_as_plain('''
        class Form:
            def __instancecheck__(self, obj):
                return True

        class F(Plain):
            internal_form = Form()

        f = F()
        warm(f)
        Form.__get__ = lambda self, obj, owner: str
        simple(f)
    ''')
    assert events[-1] == ["AssertionError", "", [45]]


# -- the instance dictionary: a colliding key's __eq__ ------------------------

COLLIDING = '''
eq_calls = []
armed = [False]


class Key(str):
    """Hashes as 'to_db', so a search for 'to_db' compares with it."""

    def __hash__(self):
        return hash("to_db")

    def __eq__(self, other):
        eq_calls.append(str(other))
        if armed[0]:
            armed[0] = False
            F.to_db = {replacement}
        return False


class F(Plain):
    def to_db(self, value):
        return value


class Callable:
    def __call__(self, value):
        return value


f = F()
f.__dict__[Key("colliding")] = 0
'''


@pytest.mark.parametrize("replacement", [
    "staticmethod(lambda value: value)",
    "classmethod(lambda cls, value: (cls.__name__, value))",
    "property(lambda self: (lambda value: value))",
    "Callable()",
    "lambda self, value: 'rebound'",
])
def test_the_method_rebound_during_its_first_read(replacement):
    """The instance dictionary is searched during the read: a colliding
    key's __eq__ rebinds the method on the class. The read in progress
    gives what it found first; every later read the new attribute, called
    as what it is."""
    events = same_as_plain(COLLIDING.format(replacement=replacement) + '''
armed[0] = True
warm(f)
simple(f)
events.append(len(eq_calls))
''')
    assert events[-1] > 0   # the key was compared with


def test_an_instance_value_is_searched_for_once_per_read():
    events = same_as_plain(COLLIDING.format(replacement="None") + '''
f.__dict__["to_db"] = lambda value: value
del eq_calls[:]
warm(f)
simple(f)
events.append(len(eq_calls))
''')
    # simple_field_test reads to_db four times per call; each read compares
    # 'to_db' with the colliding key the same number of times (how many
    # depends on the table's layout)
    assert events[-1] > 0 and events[-1] % (3 * 4) == 0


# -- direct calls: the function changed at a collection -------------------------

COLLECTION = '''
import gc

seen = []


def template(message, *args, **kwargs):
    seen.append(("old", message))


def replacement(message, *args, **kwargs):
    seen.append(("new", message))


def with_level(message, level="INFO", **kwargs):
    seen.append((level, message))


# The function's code object and defaults are its own, so that rebinding
# them frees the old ones.
info = types.FunctionType({source}.__code__.replace(co_name="info"), globals(),
                          "info", {defaults})
M.logging = types.SimpleNamespace(info=info)

kept = []


class Bomb:
    """Cyclic garbage whose finalizer changes `info`."""

    def __init__(self):
        self.cycle = self

    def __del__(self):
        {change}


class F(Plain):
    def validate(self, value):
        if armed:
            # Empty the dictionaries' free list, so that the next new
            # dictionary (**kwargs of the first info call) is allocated and
            # counted by the collector, then leave garbage for it.
            kept.extend(dict() for _ in range(200))
            Bomb()


armed = False
f = F()
warm(f)
del seen[:]
gc.collect()
gc.set_threshold(1)
armed = True
simple(f)
armed = False
simple(f)
gc.set_threshold(700)
events.append(seen)
'''


@pytest.mark.parametrize("source, defaults, change, ending", [
    ("template", "None", "info.__code__ = replacement.__code__", "returned"),
    ("with_level", "('INFO',)", "info.__defaults__ = None", "TypeError"),
    ("with_level", "('INFO',)", "info.__defaults__ = ('DEBUG',)", "returned"),
], ids=["__code__ rebound", "__defaults__ removed", "__defaults__ rebound"])
def test_a_function_changed_by_a_finalizer_while_its_call_is_made(source, defaults, change,
                                                                  ending):
    if not expected.collection_timed_by_allocation:
        pytest.skip("no collection can be placed inside one call here; "
                    "test_resilience_thread_stress changes functions from other threads")
    events = same_as_plain(COLLECTION.format(source=source, defaults=defaults, change=change))
    assert [e[0] for e in events[-3:-1]] == [ending, ending]


def test_a_function_with_a_vectorcall_of_its_own():
    """A function whose vectorcall an extension replaced runs that
    vectorcall where the interpreter's own calls run it (3.12+); 3.11's
    calls from Python code enter its code regardless."""
    _testcapi = pytest.importorskip("_testcapi")
    if not hasattr(_testcapi, "function_setvectorcall"):
        pytest.skip("no _testcapi.function_setvectorcall")
    events = same_as_plain('''
        import _testcapi

        class F(Plain):
            def to_db(self, value):
                return value

        f = F()
        warm(f)
        _testcapi.function_setvectorcall(F.__dict__["to_db"])
        simple(f)
    ''')
    if sys.version_info >= (3, 12):
        assert events[-1] == ["AssertionError", "", [10]]


def test_endless_re_entry_with_a_high_recursion_limit():
    """A field method that calls the routine again, with the recursion limit
    far above what the C stack holds for native re-entries: RecursionError,
    as in plain Python, where the calls take no C stack."""
    events = same_as_plain('''
        sys.setrecursionlimit(100000)

        class F(Plain):
            def validate(self, value):
                M.FieldTest.simple_field_test(self, 1, 1, [1])

        try:
            M.FieldTest.simple_field_test(F(), 1, 1, [1])
        except RecursionError:
            events.append("RecursionError")
        simple(Plain())   # and the thread is usable again
    ''')
    assert events == ["RecursionError", ["returned", "None"]]


# -- dictionary entries ----------------------------------------------------------


def test_a_module_whose_table_is_replaced():
    """`logging` is a module whose dictionary gets new tables of other
    layouts (a non-str key, other names first), some likely to take the
    freed table's place."""
    events = same_as_plain('''
        seen = []
        stand_in = types.ModuleType("stand_in")
        stand_in.info = lambda message: seen.append(("first", message))
        M.logging = stand_in
        f = Plain()
        warm(f)
        table = vars(stand_in)
        table.clear()
        table[1] = "not a str key"
        table["other"] = lambda message: seen.append(("other", message))
        table["info"] = lambda message: seen.append(("second", message))
        simple(f)
        table.clear()
        for n in range(5):
            table["name%d" % n] = n
        simple(f)
        table["info"] = lambda message: seen.append(("third", message))
        simple(f)
        events.append(seen)
    ''')
    assert events[-3][0] == "AttributeError"


# -- direct calls: parameters filled from trailing defaults ---------------------

DEFAULTS = '''
seen = []


class F(Plain):
    def to_db(self, value, first="a", second="b"):
        seen.append((first, second))
        return value


f = F()
warm(f)
{change}
simple(f)
events.append(seen)
'''


@pytest.mark.parametrize("change", [
    "",
    "F.to_db.__defaults__ = ('x', 'y')",
    "F.to_db.__defaults__ = ('y',)",
    "F.to_db.__defaults__ = None",
    "F.to_db.__code__ = (lambda self, value, first: None).__code__",
    "F.to_db = lambda self: None",
    "F.to_db = lambda self, value, first='p', *rest, second='q': seen.append((first, second)) or value",
], ids=["defaults", "defaults rebound", "one default left", "defaults removed",
        "code rebound", "too many arguments", "keyword-only default"])
def test_parameters_from_trailing_defaults(change):
    """A method called with fewer arguments than it has parameters takes the
    rest from its defaults as they are at the call; when they do not cover
    the parameters, or there are too many arguments, the call fails as the
    interpreter's own."""
    events = same_as_plain(DEFAULTS.format(change=change))
    assert events[-1]   # to_db ran at least once before the change
