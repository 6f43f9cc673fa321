"""A passing call allocates nothing of the module's own beyond the loop
iterators: no argument tuples, frames, bound methods or expected pairs.
Counted by failing the n-th allocation until a call gets through."""

import gc
import types

import pytest

import field_test
from support import table, tools
from support.fake import Field
from support.versions import expected as interpreter

pytest.importorskip("_testcapi")


def allocations(call):
    gc.disable()  # a collection would allocate on its own
    try:
        for _ in range(50):  # the field's code warms up
            call()
        for n in range(1000):
            call()  # a failed call leaves its frame to the traceback: keep a new idle one
            with tools.failing_allocation(n):
                try:
                    call()
                except MemoryError:
                    continue
            return n
        raise AssertionError("the call never got through")
    finally:
        gc.enable()


@pytest.mark.parametrize("r, expected", [
    (table.RUNTIME, 0),
    # one iterator per loop over display_values (a list), unless the
    # interpreter takes list iterators from a free list
    (table.SIMPLE, len(table.SIMPLE.lines(table.FOR)) if interpreter.list_iterator_allocates
     else 0),
], ids=["runtime", "simple"])
def test_passing_calls_allocate_only_the_loop_iterators(r, expected, monkeypatch):
    # len() answers without allocating, unlike logging.info.
    monkeypatch.setattr(field_test, "logging", types.SimpleNamespace(info=len))
    routine = tools.routine(r)
    field = Field(r, record=False)   # answers with objects made in advance
    cls = field_test.FieldTest
    # spelt out: unpacking into the call would build an argument list here
    if len(field.args()) == 3:
        a, b, c = field.args()
        call = lambda: routine(cls, field, a, b, c)  # noqa: E731
    else:
        a, b, c, d, e = field.args()
        call = lambda: routine(cls, field, a, b, c, d, e)  # noqa: E731
    assert allocations(call) == expected
