"""What only simple_field_test does: validate, the two loops over
display_values and the single sample."""

import ctypes
import functools
import gc
import sys
import threading

import pytest

from support import plain, table, tools
from support.fake import WRONG, Field
from support.versions import expected

R = table.SIMPLE
FIRST_LOOP, SECOND_LOOP = R.lines(table.FOR)
MEMBERSHIP = [n for n, text in R.checks.items()
              if text.endswith(" in display_values") and not R.row[n].depth][0]
ROUND_TRIPS = [n for n, text in R.checks.items() if text.startswith("field.from_")
               and "field.sample" in text]
SAMPLE_CHECK = [n for n, text in R.checks.items() if text.startswith("isinstance")][0]


def previous(line):
    """The line of the row before `line`."""
    return [row.line for row in R.rows if row.line < line][-1]


def body(loop):
    return [row.line for row in R.rows if row.line > loop and row.depth][0]


run = functools.partial(tools.run, R)


@pytest.mark.parametrize("result", [False, 0, WRONG, None], ids=repr)
def test_validate_result_is_ignored(result, log_records):
    field = Field(R, fail={("validate", (None,)): result})
    assert run(field) is None
    assert tools.log_view(log_records) == tools.expected_log(R)


@pytest.mark.parametrize("validator", [bool, str, repr], ids=["bool", "str", "repr"])
def test_validate_kept_on_the_class_as_a_plain_callable(validator, log_records):
    """A callable the class holds that is no function (a builtin type, a
    builtin function) is called with the value alone, on every call: also
    once the step remembers where it found it."""
    field = type("ValidatingField", (Field,), {"validate": validator})(R, record=False)
    for _ in range(3):
        assert run(field) is None
    assert tools.log_view(log_records) == tools.expected_log(R) * 3


# ---------------------------------------------------------------- display values

class GetItemOnly:
    def __init__(self, items):
        self._items = list(items)

    def __getitem__(self, index):
        return self._items[index]


class NonIteratorFromIter:
    def __iter__(self):
        return 1


class IterError(Exception):
    pass


class BreaksOnSecondElement:
    def __init__(self, first):
        self.first = first
        self.requests = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.requests += 1
        if self.requests == 2:
            raise IterError("second element")
        return self.first


def loses_next(items):
    """An iterator whose class gives up its __next__ at the first request,
    after handing out the first element: the next request fails as next()
    fails on it."""
    class LosesNext:
        def __init__(self):
            self.items = iter(items)

        def __iter__(self):
            return self

        def __next__(self):
            del LosesNext.__next__
            return next(self.items)

    return LosesNext()


class OwnContains(list):
    def __contains__(self, item):
        return False


ABSENT = object()
# next()'s wording for an object without __next__; plain Python's for loop
# calls the slot such a class keeps, which says "... is not iterable".
NOT_AN_ITERATOR = "'LosesNext' object is not an iterator"

DISPLAY_CASES = [
    # factory of display_values from the field's own list, outcome (None = passes)
    # as (type, message, line), number of from_display calls before the
    # failure, the loop variable then
    pytest.param(tuple, None, None, None, id="tuple"),
    pytest.param(GetItemOnly, None, None, None, id="getitem-only"),
    pytest.param(lambda d: [], (AssertionError, "", MEMBERSHIP), 0, ABSENT, id="empty"),
    pytest.param(lambda d: (v for v in d), (AssertionError, "", MEMBERSHIP), 2, -1,
                 id="generator"),
    pytest.param(OwnContains, (AssertionError, "", MEMBERSHIP), 2, -1, id="own-contains"),
    pytest.param(lambda d: 5, (TypeError, plain.AS_PLAIN, FIRST_LOOP), 0, ABSENT, id="int"),
    pytest.param(lambda d: NonIteratorFromIter(), (TypeError, plain.AS_PLAIN, FIRST_LOOP),
                 0, ABSENT, id="iter-returns-int"),
    pytest.param(lambda d: BreaksOnSecondElement(d[0]),
                 (IterError, "second element", FIRST_LOOP), 1, 0, id="next-raises"),
    pytest.param(loses_next, (TypeError, NOT_AN_ITERATOR, FIRST_LOOP), 1, 0,
                 id="next-deleted-during-the-loop"),
]


@pytest.mark.parametrize("make, outcome, n_calls, value", DISPLAY_CASES)
def test_display_values(make, outcome, n_calls, value, log_records):
    field = Field(R)
    displays = field.values["display_values"]
    if outcome is None:
        assert run(field, display_values=make(displays)) is None
        assert tools.log_view(log_records) == tools.expected_log(R)
        return
    exc_type, message, line = outcome
    with pytest.raises(exc_type) as info:
        run(field, display_values=make(displays))
    exc = info.value
    if message is plain.AS_PLAIN:
        twin = Field(R)
        same = plain.failure(R, twin, display_values=make(twin.values["display_values"]))
        assert type(same) is exc_type
        message = str(same)
    assert type(exc) is exc_type and str(exc) == message
    assert tools.routine_lines(exc, R) == [line]
    assert tools.log_view(log_records) == tools.expected_log(R, before=line)
    assert field.calls_of("from_display") == [(d,) for d in displays[:n_calls]]
    got = dict(tools.routine_entries(exc, R)[0].tb_frame.f_locals).get("value", ABSENT)
    assert got is (ABSENT if value is ABSENT else displays[value])


class LosesNextOnPass(list):
    """A list whose iterator of the given pass loses its __next__ after
    the first element; membership is the list's own, so only the loops
    iterate it."""

    def __init__(self, items, losing):
        super().__init__(items)
        self.losing = losing
        self.passes = 0

    def __iter__(self):
        self.passes += 1
        if self.passes == self.losing:
            return loses_next(list(self))
        return list.__iter__(self)


@pytest.mark.parametrize("loop", [FIRST_LOOP, SECOND_LOOP])
def test_iterator_whose_class_loses_next(loop, log_records):
    def make(field):
        return LosesNextOnPass(field.values["display_values"], 1 if loop == FIRST_LOOP else 2)

    field = Field(R)
    with pytest.raises(TypeError) as info:
        run(field, display_values=make(field))
    assert str(info.value) == NOT_AN_ITERATOR
    assert tools.routine_lines(info.value, R) == [loop]
    assert tools.log_view(log_records) == tools.expected_log(R, before=loop)
    assert tools.bound_locals(info.value, R)["value"] is field.values["display_values"][0]
    # The one difference from the same call run as plain Python: its loop
    # words the failure as the slot left behind does.
    twin = Field(R)
    same = plain.failure(R, twin, display_values=make(twin))
    assert type(same) is TypeError
    assert [tb.tb_lineno for tb in tools.entries(same.__traceback__)
            if tb.tb_frame.f_code.co_name == R.name] == [loop]
    assert str(same) == "'LosesNext' object is not iterable"


class LineIterable:
    """Iterable that notes the routine's current line at each iter()/next()."""

    def __init__(self, items):
        self.items = list(items)
        self.seen = []

    def note(self, what):
        f = sys._getframe(2)
        self.seen.append((what, f.f_code.co_name, f.f_lineno))

    def __iter__(self):
        self.note("iter")
        return LineIterator(self)


class LineIterator:
    def __init__(self, owner):
        self.owner = owner
        self.pos = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.owner.note("next")
        if self.pos == len(self.owner.items):
            raise StopIteration
        self.pos += 1
        return self.owner.items[self.pos - 1]


def test_loop_requests_run_under_previous_then_body_line():
    field = Field(R)
    displays = LineIterable(field.values["display_values"])
    assert run(field, display_values=displays) is None
    assert {who for _, who, _ in displays.seen} == {R.name}
    first, second = body(FIRST_LOOP), body(SECOND_LOOP)
    membership = [("iter", second), ("next", second)]   # found at the first element
    assert [(what, line) for what, _, line in displays.seen] == [
        # the first request of a loop runs under the line before it, later ones
        # under the body's line
        ("iter", previous(FIRST_LOOP)), ("next", previous(FIRST_LOOP)),
        ("next", first), ("next", first),
        # the membership test iterates the container under its own line
        ("iter", MEMBERSHIP), ("next", MEMBERSHIP),
        ("iter", previous(SECOND_LOOP)), ("next", previous(SECOND_LOOP)),
        *membership, ("next", second),
        *membership, ("next", second), ("next", second),
    ]


def test_value_unbound_when_loop_never_ran():
    field = Field(R)
    with pytest.raises(AssertionError) as info:
        run(field, display_values=[])
    values = tools.bound_locals(info.value, R)
    assert tools.routine_lines(info.value, R) == [MEMBERSHIP]
    assert "value" not in values and values["display_values"] == []


# ---------------------------------------------------------------- the sample

SAMPLE_CASES = [
    # field arguments, outcome: None (passes) or (exception type, line)
    pytest.param(dict(sample=lambda: [1, 2], internal_form=list), None, id="fresh-equal-lists"),
    # each use reads anew: the round trips see 6 and 7, never the 5 of the instance check
    pytest.param(dict(sample_reads=[5, 6, 6, 7, 7], internal_form=int), None, id="read-anew"),
    pytest.param(dict(sample_reads=[5, 5, 6], internal_form=int),
                 (AssertionError, ROUND_TRIPS[0]), id="unequal-in-first-round-trip"),
    pytest.param(dict(sample_reads=[5, 5, 5, 5, 6], internal_form=int),
                 (AssertionError, ROUND_TRIPS[1]), id="unequal-in-second-round-trip"),
    pytest.param(dict(internal_form=3), (TypeError, SAMPLE_CHECK), id="form-not-a-class"),
]


@pytest.mark.parametrize("kwargs, outcome", SAMPLE_CASES)
def test_sample(kwargs, outcome, log_records):
    field = Field(R, **kwargs)
    if outcome is None:
        assert run(field) is None
        assert tools.log_view(log_records) == tools.expected_log(R)
        assert field.reads.count("sample") == [e[1] for e in field.model()].count("sample")
        return
    exc_type, line = outcome
    with pytest.raises(exc_type) as info:
        run(field)
    assert type(info.value) is exc_type
    assert tools.routine_lines(info.value, R) == [line]
    if exc_type is TypeError:
        # the interpreter's own wording for the same operation
        assert str(info.value) == plain.message(R, Field(R, **kwargs))
    assert tools.log_view(log_records) == tools.expected_log(R, before=line)


# ---------------------------------------------------------------- interpreter servicing

class Interrupt(Exception):
    pass


def _raise_interrupt():
    raise Interrupt("pending")


def _pending_call_setup():
    testcapi = pytest.importorskip("_testcapi")
    # a C-level from_display that schedules a pending call raising Interrupt
    return testcapi._pending_threadfunc, True, [_raise_interrupt, _raise_interrupt]


def _async_exc_setup():
    set_async_exc = ctypes.PyDLL(None).PyThreadState_SetAsyncExc
    set_async_exc.argtypes = (ctypes.c_ulong, ctypes.py_object)
    set_async_exc.restype = ctypes.c_int
    post = functools.partial(set_async_exc, threading.get_ident())
    # from_display(Interrupt) posts Interrupt to this thread and returns 1
    return post, 1, [Interrupt, Interrupt]


@pytest.mark.parametrize("setup", [_pending_call_setup, _async_exc_setup],
                         ids=["pending-call", "async-exception"])
def test_loop_services_interpreter_between_passes(setup, log_records):
    from_display, internal, displays = setup()
    # C callables run no bytecode, so only the loop's own servicing can raise
    field = Field(R, internal_value=internal, display_values=displays,
                  members={"from_display": from_display})
    with pytest.raises(Interrupt) as info:
        run(field)
    assert tools.routine_lines(info.value, R) == [FIRST_LOOP]
    assert tools.log_view(log_records) == tools.expected_log(R, before=FIRST_LOOP)
    assert [n for k, n, *_ in field.events if n == "from_display"] == ["from_display"]


def _collections_during(cls):
    """The collections that a loop of C-level from_display calls, each
    keeping a new list alive, starts in routine `cls`: the allocator only
    schedules them (3.12+), so they run where the loop lets the interpreter
    in. (collections, the type of what the call raised)."""
    kept = []
    field = Field(R, record=False, internal_value=None, members={"from_display": kept.append})
    started = []

    def count(phase, info):
        if phase == "start":
            started.append(info["generation"])

    gc.collect()
    gc.callbacks.append(count)
    try:
        try:
            run(field, cls=cls, display_values=map(list, [()] * 100000))
            outcome = None
        except Exception as exc:  # noqa: B902 - compared with plain Python's
            outcome = type(exc)
    finally:
        gc.callbacks.remove(count)
    return len(started), outcome


def test_loop_of_c_calls_runs_the_collections_plain_python_runs():
    if not expected.collection_timed_by_allocation:
        pytest.skip("a free-threaded collector paces itself by the heap's growth, and plain "
                    "Python runs no collection in this loop to compare with")
    plain_runs, plain_outcome = _collections_during(plain.FieldTest())
    runs, outcome = _collections_during(None)
    assert outcome is plain_outcome
    assert plain_runs >= 20
    # the collector's own pacing may differ a little; never by an order
    assert plain_runs / 2 <= runs <= plain_runs * 2
