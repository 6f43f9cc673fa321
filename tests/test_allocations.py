"""A passing call allocates nothing of the module's own beyond the loop
iterators: no argument tuples, frames, bound methods or expected pairs.
Counted by failing the n-th allocation until a call gets through."""

import gc
import types

import pytest

import field_test
from field_test import FieldTest

_testcapi = pytest.importorskip("_testcapi")

NONE_PAIR, DISPLAY, DISPLAY_DETAIL, DISPLAY_RUNTIME = (None, None), ("S", None), ("S", "T"), ("S", "R")
INTERNAL_RUNTIME, INTERNAL_NONE = ("I", "R"), ("I", None)


class RuntimeField:
    """Answers with objects made in advance, so that it allocates nothing."""
    sample = ("I", "R")
    internal_form = runtime_form = str

    def from_db(self, v): return None if v is None else "I"
    def to_db(self, v, r=None): return None if v is None else "D"
    def from_runtime(self, v): return "I"
    def get_value(self, v, r=None): return NONE_PAIR if v is None else INTERNAL_RUNTIME
    def guess_value(self, v): return INTERNAL_RUNTIME if v == "T" else INTERNAL_NONE

    def to_display(self, v, d=None):
        if v is None:
            return NONE_PAIR
        return DISPLAY_DETAIL if d == "T" else DISPLAY_RUNTIME if d == "R" else DISPLAY

    def from_display(self, v, d=None):
        if v is None:
            return NONE_PAIR
        return INTERNAL_RUNTIME if d in ("T", "R") else INTERNAL_NONE


class SimpleField:
    sample = "I"
    internal_form = str

    def validate(self, v): return None
    def to_db(self, v): return None if v is None else "D"
    def from_db(self, v): return None if v is None else "I"
    def from_display(self, v): return None if v is None else "I"
    def to_display(self, v): return None if v is None else "a"
    def guess_value(self, v): return "I"
    def get_value(self, v): return None


def allocations(call):
    gc.disable()  # a collection would allocate on its own
    try:
        return _allocations(call)
    finally:
        gc.enable()


def _allocations(call):
    for _ in range(50):  # the field's code warms up
        call()
    # set_nomemory(n, n + 1) lets n allocations through and fails the next.
    for n in range(1000):
        call()  # a failed call leaves its frame to the traceback: keep a new idle one
        _testcapi.set_nomemory(n, n + 1)
        try:
            call()
        except MemoryError:
            continue
        finally:
            _testcapi.remove_mem_hooks()
        return n
    raise AssertionError("the call never got through")


def test_passing_calls_allocate_only_the_loop_iterators(monkeypatch):
    # len() answers without allocating, unlike logging.info.
    monkeypatch.setattr(field_test, "logging", types.SimpleNamespace(info=len))
    runtime = FieldTest.__dict__["runtime_field_test"].__func__
    simple = FieldTest.__dict__["simple_field_test"].__func__
    rf, sf, displays = RuntimeField(), SimpleField(), ["a", "b"]
    assert allocations(lambda: runtime(FieldTest, rf, "D", "I", "R", "S", "T")) == 0
    assert allocations(lambda: simple(FieldTest, sf, "D", "I", displays)) == 2
