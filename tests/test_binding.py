"""Argument binding of the two routines, against a Python oracle of the rules."""

import pytest
from hypothesis import HealthCheck, assume, event, given, settings, strategies as st

from field_test import FieldTest
from shell_support import (
    PARAMS, RUNTIME, SIMPLE, BindReached, Sub, Tripwire, Unset, bound_locals, call_outcome,
    keyword_target, oracle_bind, routine_entries,
)

F = Tripwire("f")


class PlainStr(str):
    pass


class RaisingEqStr(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise RuntimeError("no comparing")


class AlwaysEqStr(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


def fresh(text):
    """An equal str that is not the same object as the literal."""
    return "".join(list(text))


# --------------------------------------------------------------------------
# Oracle comparison on generated call shapes

def _bound(r):
    return getattr(FieldTest, r.__name__)


# How the routine is reached: an invoker (routine, positional, kwargs), the
# class put in front of the positional arguments (None: no class), and
# whether the routine object's own call slot is used, which sees non-str
# keywords itself. Elsewhere the interpreter turns the keyword dictionary
# into a vectorcall first and rejects non-str keys on its own (the bound
# routine is the interpreter's method type, whose call slot does that).
PATHS = {
    "bound": (lambda r, a, k: _bound(r)(*a, **k), FieldTest, False),
    "instance": (lambda r, a, k: getattr(FieldTest(), r.__name__)(*a, **k), FieldTest, False),
    "subclass": (lambda r, a, k: getattr(Sub, r.__name__)(*a, **k), Sub, False),
    "bound_call_slot": (lambda r, a, k: _bound(r).__call__(*a, **k), FieldTest, False),
    "bound_type_call": (lambda r, a, k: type(_bound(r)).__call__(_bound(r), *a, **k),
                        FieldTest, False),
    "func": (lambda r, a, k: r(*a, **k), None, False),
    "func_call_slot": (lambda r, a, k: r.__call__(*a, **k), None, True),
    "func_type_call": (lambda r, a, k: type(r).__call__(r, *a, **k), None, True),
}

EXTRA_NAMES = ["value", "colour", "self", "none_values", "Field", ""]
NAME_KINDS = ["literal"] * 6 + ["fresh", "plain_subclass", "raising_eq", "always_eq"]


def keyword_name(draw, text, allow_non_str):
    """The keyword `text` in one of the forms a caller can hand over."""
    kinds = NAME_KINDS + (["non_str"] if allow_non_str else [])
    kind = draw(st.sampled_from(kinds))
    if kind == "non_str":
        return draw(st.sampled_from([1, b"field", None, ("cls",)]))
    return {
        "literal": text,
        "fresh": fresh(text),
        "plain_subclass": PlainStr(text),
        "raising_eq": RaisingEqStr(text),
        "always_eq": AlwaysEqStr("zz_" + text),
    }[kind]


@st.composite
def call_shapes(draw):
    r = draw(st.sampled_from([SIMPLE, RUNTIME]))
    path = draw(st.sampled_from(sorted(PATHS)))
    _, cls, call_slot = PATHS[path]
    params = PARAMS[r]
    n = len(params)
    defaults = draw(st.one_of(
        st.just(Unset), st.none(),
        st.integers(0, n).map(lambda k: tuple(Tripwire("default%d" % i) for i in range(k)))))
    npos = draw(st.integers(0, n + 2))
    if draw(st.booleans()):
        # Keywords for the parameters the positional arguments leave open,
        # some of them dropped: shapes that bind or miss a few.
        first_open = min(n, npos + (cls is not None))
        texts = draw(st.lists(st.sampled_from(params[first_open:]), unique=True)) \
            if first_open < n else []
    else:
        texts = draw(st.lists(st.sampled_from(params), unique=True, max_size=4))
    if draw(st.integers(0, 3)) == 0:
        texts.append(draw(st.sampled_from(EXTRA_NAMES)))
    texts = draw(st.permutations(texts))
    names = [keyword_name(draw, text, call_slot) for text in texts]
    return r, path, defaults, npos, names


def _kwargs_dict(names, params):
    """The keyword dictionary of the call, skipping names the dict merges and
    shapes where two keywords land on one parameter (the rules leave that
    open)."""
    kwargs = {}
    for i, name in enumerate(names):
        try:
            if name in kwargs:
                continue
        except RuntimeError:
            # A raising __eq__ met an equal-looking key: leave this name out.
            continue
        kwargs[name] = Tripwire("kw%d" % i)
    targets = [keyword_target(name, params) for name in kwargs]
    hit = [t for t in targets if t is not None]
    assume(len(hit) == len(set(hit)))
    return kwargs


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(call_shapes())
def test_binding_matches_oracle(shape):
    r, path, defaults, npos, names = shape
    invoke, cls, _ = PATHS[path]
    params = PARAMS[r]
    kwargs = _kwargs_dict(names, params)
    positional = [Tripwire("pos%d" % i) for i in range(npos)]
    saved = r.__defaults__
    try:
        if defaults is not Unset:
            r.__defaults__ = defaults
        given_positional = ([cls] if cls is not None else []) + positional
        expected = oracle_bind(r.__qualname__, params, r.__defaults__, given_positional,
                               list(kwargs.items()))
        got = call_outcome(lambda: invoke(r, positional, kwargs), r)
    finally:
        r.__defaults__ = saved
    event(expected[0] if expected[0] == "ok" else
          " ".join(expected[1].split("() ")[-1].split(" ")[:2]))
    assert got[0] == expected[0], (got, expected)
    if expected[0] == "error":
        assert got[1] == expected[1]
    else:
        assert set(got[1]) == set(params)
        for p in params:
            assert got[1][p] is expected[1][p], p


# --------------------------------------------------------------------------
# Worked examples, verbatim

@pytest.mark.parametrize("call, message", [
    (lambda: FieldTest.simple_field_test(),
     "FieldTest.simple_field_test() missing 4 required positional arguments: 'field', "
     "'db_value', 'internal_value', and 'display_values'"),
    (lambda: FieldTest.runtime_field_test(F, 1, 2, 3, 4),
     "FieldTest.runtime_field_test() missing 1 required positional argument: 'detail_value'"),
    (lambda: FieldTest.runtime_field_test(field=F, db_value=1),
     "FieldTest.runtime_field_test() missing 4 required positional arguments: "
     "'internal_value', 'runtime_value', 'display_value', and 'detail_value'"),
    # Seven arguments after the class fill every parameter, none_value too.
    (lambda: FieldTest.runtime_field_test(F, 1, 2, 3, 4, 5, 6),
     {"field": F, "detail_value": 5, "none_value": 6}),
    (lambda: FieldTest.runtime_field_test(F, 1, 2, 3, 4, 5),
     {"field": F, "detail_value": 5, "none_value": None}),
    (lambda: FieldTest.simple_field_test(F, 1, 2, 3, 4),
     "FieldTest.simple_field_test() takes 5 positional arguments but 6 were given"),
    (lambda: FieldTest.runtime_field_test(F, 1, 2, 3, 4, 5, 6, 7),
     "FieldTest.runtime_field_test() takes from 7 to 8 positional arguments but 9 were given"),
    (lambda: FieldTest.simple_field_test(F, 1, 2, 3, cls=FieldTest),
     "FieldTest.simple_field_test() got multiple values for argument 'cls'"),
    (lambda: FieldTest.simple_field_test(F, 1, 2, 3, field=F, colour=1),
     "FieldTest.simple_field_test() got an unexpected keyword argument 'colour'"),
])
def test_worked_examples(call, message):
    if isinstance(message, dict):
        with pytest.raises(BindReached) as info:
            call()
        values = bound_locals(info.value, RUNTIME)
        assert values["cls"] is FieldTest
        for name, value in message.items():
            assert values[name] is value, name
    else:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


@pytest.mark.parametrize("case", [
    # (routine, call, message tail)
    (SIMPLE, lambda: FieldTest.simple_field_test(F),
     "() missing 3 required positional arguments: 'db_value', 'internal_value', and "
     "'display_values'"),
    (RUNTIME, lambda: FieldTest.runtime_field_test(F, x=1),
     "() got an unexpected keyword argument 'x'"),
    (SIMPLE, lambda: FieldTest.simple_field_test(F, field=F),
     "() got multiple values for argument 'field'"),
    (RUNTIME, lambda: FieldTest.runtime_field_test(*range(9)),
     "() takes from 7 to 8 positional arguments but 10 were given"),
])
@pytest.mark.parametrize("qualname", ["Renamed.check", PlainStr("Sub.renamed"), ""])
def test_messages_use_current_qualname(case, qualname):
    r, call, tail = case
    saved = r.__qualname__
    try:
        r.__qualname__ = qualname
        with pytest.raises(TypeError) as info:
            call()
    finally:
        r.__qualname__ = saved
    assert str(info.value) == str.__str__(qualname) + tail


@pytest.mark.parametrize("clear", ["empty", "none", "delete"])
def test_without_defaults_none_value_is_required(clear):
    saved = RUNTIME.__defaults__
    try:
        if clear == "empty":
            RUNTIME.__defaults__ = ()
        elif clear == "none":
            RUNTIME.__defaults__ = None
        else:
            del RUNTIME.__defaults__
        with pytest.raises(TypeError) as missing:
            FieldTest.runtime_field_test(F, 1, 2, 3, 4, 5)
        with pytest.raises(TypeError) as too_many:
            FieldTest.runtime_field_test(F, 1, 2, 3, 4, 5, 6, 7)
    finally:
        RUNTIME.__defaults__ = saved
    assert str(missing.value) == ("FieldTest.runtime_field_test() missing 1 required "
                                  "positional argument: 'none_value'")
    assert str(too_many.value) == ("FieldTest.runtime_field_test() takes 8 positional "
                                   "arguments but 9 were given")


def test_new_defaults_fill_the_last_parameters():
    saved = SIMPLE.__defaults__
    db, internal, shown = Tripwire("db"), Tripwire("internal"), Tripwire("shown")
    try:
        SIMPLE.__defaults__ = (db, internal, shown)
        with pytest.raises(BindReached) as info:
            FieldTest.simple_field_test(F)
        with pytest.raises(TypeError) as too_many:
            FieldTest.simple_field_test(F, 1, 2, 3, 4)
    finally:
        SIMPLE.__defaults__ = saved
    values = bound_locals(info.value, SIMPLE)
    assert values["db_value"] is db and values["internal_value"] is internal
    assert values["display_values"] is shown
    assert str(too_many.value) == ("FieldTest.simple_field_test() takes from 2 to 5 "
                                   "positional arguments but 6 were given")


@pytest.mark.parametrize("name, outcome", [
    (PlainStr("field"), "bound"),
    (fresh("field"), "bound"),
    # An __eq__ that raises counts as unequal; the error is not raised.
    (RaisingEqStr("field"), "FieldTest.simple_field_test() got an unexpected keyword "
                            "argument 'field'"),
    # Equal to every name: it lands on the first parameter, cls.
    (AlwaysEqStr("anything"), "FieldTest.simple_field_test() got multiple values for "
                              "argument 'cls'"),
])
def test_str_subclass_keyword_names(name, outcome):
    with pytest.raises((BindReached, TypeError)) as info:
        FieldTest.simple_field_test(**{name: F}, db_value=1, internal_value=2, display_values=3)
    if outcome == "bound":
        assert info.type is BindReached
        values = bound_locals(info.value, SIMPLE)
        assert values["field"] is F and values["db_value"] == 1
    else:
        assert info.type is TypeError
        assert str(info.value) == outcome


def test_always_equal_keyword_can_supply_cls():
    kwargs = {AlwaysEqStr("whatever"): Sub, "field": F, "db_value": 1, "internal_value": 2,
              "display_values": 3}
    with pytest.raises(BindReached) as info:
        SIMPLE(**kwargs)
    assert bound_locals(info.value, SIMPLE)["cls"] is Sub


@pytest.mark.parametrize("invoke", [
    lambda a, k: FieldTest.simple_field_test.__call__(*a, **k),
    lambda a, k: type(FieldTest.simple_field_test).__call__(FieldTest.simple_field_test, *a, **k),
    lambda a, k: SIMPLE.__call__(FieldTest, *a, **k),
    lambda a, k: type(SIMPLE).__call__(SIMPLE, FieldTest, *a, **k),
], ids=["bound_call", "bound_type_call", "func_call", "func_type_call"])
@pytest.mark.parametrize("kwargs", [{1: 2}, {b"field": F}, {"field": F, None: 1}])
def test_non_str_keywords_through_call_slots(invoke, kwargs):
    with pytest.raises(TypeError) as info:
        invoke((F, 1, 2), kwargs)
    assert str(info.value) == "keywords must be strings"


@pytest.mark.parametrize("invoke", [
    lambda a, k: SIMPLE.__call__(FieldTest, *a, **k),
    lambda a, k: type(SIMPLE).__call__(SIMPLE, FieldTest, *a, **k),
], ids=["func_call", "func_type_call"])
@pytest.mark.parametrize("kwargs, message", [
    ({"colour": 1, 1: 2}, "FieldTest.simple_field_test() got an unexpected keyword "
                          "argument 'colour'"),
    ({"display_values": 3, 1: 2}, "keywords must be strings"),
    ({"display_values": 3, "cls": 1, 1: 2}, "keywords must be strings"),
])
def test_routine_call_slot_takes_keywords_in_order(invoke, kwargs, message):
    # The routine's own call slot sees the keyword dictionary as given.
    with pytest.raises(TypeError) as info:
        invoke((F, 1, 2), kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("call, cls", [
    (lambda: SIMPLE(FieldTest, F, 1, 2, 3), FieldTest),
    (lambda: SIMPLE(Sub, F, 1, 2, display_values=3), Sub),
    (lambda: SIMPLE(cls=Sub, field=F, db_value=1, internal_value=2, display_values=3), Sub),
    (lambda: SIMPLE.__call__(int, F, 1, 2, 3), int),
    (lambda: RUNTIME(None, F, 1, 2, 3, 4, 5), None),
    (lambda: FieldTest.runtime_field_test.__func__.__call__(str, F, 1, 2, 3, 4, 5, 6), str),
])
def test_direct_calls_take_cls_explicitly(call, cls):
    with pytest.raises(BindReached) as info:
        call()
    r = SIMPLE if routine_entries(info.value, SIMPLE) else RUNTIME
    assert bound_locals(info.value, r)["cls"] is cls


def test_direct_call_without_cls_shifts_arguments():
    with pytest.raises(TypeError) as info:
        SIMPLE(F, 1, 2, 3)
    assert str(info.value) == ("FieldTest.simple_field_test() missing 1 required positional "
                               "argument: 'display_values'")


@pytest.mark.parametrize("call", [
    lambda: FieldTest.runtime_field_test(F, 1, 2, 3),
    lambda: FieldTest.runtime_field_test(F, 1, 2, 3, 4, 5, 6, colour=1),
    lambda: FieldTest.simple_field_test(F, 1, 2, 3, 4),
])
def test_failed_binding_runs_nothing(log_records, call):
    with pytest.raises(TypeError) as info:
        call()
    assert routine_entries(info.value, SIMPLE) == routine_entries(info.value, RUNTIME) == []
    assert [r for r in log_records if r.funcName.endswith("field_test")] == []
