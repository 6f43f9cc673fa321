"""Argument binding of the two routines, against a Python oracle of the rules."""

import pytest
from hypothesis import HealthCheck, assume, event, given, settings, strategies as st

from field_test import FieldTest
from support import table, tools
from support.tools import BindReached, Tripwire, bound_locals
from support.versions import expected

SIMPLE, RUNTIME = tools.routine(table.SIMPLE), tools.routine(table.RUNTIME)
PARAMS = {SIMPLE: table.SIMPLE.params, RUNTIME: table.RUNTIME.params}


class Sub(FieldTest):
    """A subclass of FieldTest."""


# --------------------------------------------------------------------------
# Binding oracle: the binding rules written out in Python.

class Unset:
    """Marks 'leave __defaults__ as it is'."""


def _and_list(names):
    quoted = [repr(str(n)) for n in names]
    if len(quoted) == 1:
        return quoted[0]
    if len(quoted) == 2:
        return "%s and %s" % tuple(quoted)
    return ", ".join(quoted[:-1]) + ", and " + quoted[-1]


def _find_param(name, params):
    for i, p in enumerate(params):
        if name is p:
            return i
    for i, p in enumerate(params):
        try:
            equal = bool(name == p)
        except Exception:
            equal = False
        if equal:
            return i
    return None


def keyword_target(name, params):
    """The parameter a keyword name binds to, or None."""
    if not isinstance(name, str):
        return None
    i = _find_param(name, params)
    return None if i is None else params[i]


def oracle_bind(qualname, params, defaults, positional, keywords):
    """Returns ("ok", {param: value}) or ("error", message).

    positional includes cls when the call goes through a bound routine;
    keywords is a list of (name, value) in the caller's order."""
    n = len(params)
    values = {}
    for name, value in keywords:
        if not isinstance(name, str):
            return "error", expected.keywords_not_str
        i = _find_param(name, params)
        if i is None:
            return "error", expected.unexpected.format(qualname=qualname,
                                                       name=str.__str__(name))
        values[params[i]] = value
    nargs = len(positional)
    for i in range(min(nargs, n)):
        if params[i] in values:
            return "error", expected.multiple.format(qualname=qualname, name=params[i])
    for i in range(min(nargs, n)):
        values[params[i]] = positional[i]
    defaults = defaults or ()
    for j, value in enumerate(defaults):
        values.setdefault(params[n - len(defaults) + j], value)
    missing = [p for p in params if p not in values]
    if missing:
        return "error", expected.missing.format(
            qualname=qualname, count=len(missing), s="s" if len(missing) > 1 else "",
            names=_and_list(missing))
    if nargs > n:
        plural = "" if n == 1 else "s"
        if defaults:
            return "error", expected.too_many_range.format(
                qualname=qualname, low=n - len(defaults), high=n, s=plural, given=nargs)
        return "error", expected.too_many.format(qualname=qualname, count=n, s=plural,
                                                 given=nargs)
    return "ok", values


def call_outcome(call, routine):
    """Runs `call`; ("ok", frame locals) when binding succeeded (the body hit
    a Tripwire), ("error", message) on a TypeError."""
    try:
        call()
    except BindReached as exc:
        return "ok", bound_locals(exc, routine)
    except TypeError as exc:
        assert tools.routine_entries(exc, routine) == [], "binding error raised inside the body"
        return "error", str(exc)
    raise AssertionError("the call returned without touching its field")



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
# Worked examples


def missing(qualname, names, count):
    return expected.missing.format(qualname=qualname, count=count, s="s" if count > 1 else "",
                                   names=names)

@pytest.mark.parametrize("call, message", [
    (lambda: FieldTest.simple_field_test(),
     missing("FieldTest.simple_field_test", "'field', 'db_value', 'internal_value', and "
             "'display_values'", 4)),
    (lambda: FieldTest.runtime_field_test(F, 1, 2, 3, 4),
     missing("FieldTest.runtime_field_test", "'detail_value'", 1)),
    (lambda: FieldTest.runtime_field_test(field=F, db_value=1),
     missing("FieldTest.runtime_field_test", "'internal_value', 'runtime_value', "
             "'display_value', and 'detail_value'", 4)),
    # Seven arguments after the class fill every parameter, none_value too.
    (lambda: FieldTest.runtime_field_test(F, 1, 2, 3, 4, 5, 6),
     {"field": F, "detail_value": 5, "none_value": 6}),
    (lambda: FieldTest.runtime_field_test(F, 1, 2, 3, 4, 5),
     {"field": F, "detail_value": 5, "none_value": None}),
    (lambda: FieldTest.simple_field_test(F, 1, 2, 3, 4),
     expected.too_many.format(qualname="FieldTest.simple_field_test", count=5, s="s",
                              given=6)),
    (lambda: FieldTest.runtime_field_test(F, 1, 2, 3, 4, 5, 6, 7),
     expected.too_many_range.format(qualname="FieldTest.runtime_field_test", low=7, high=8,
                                    s="s", given=9)),
    (lambda: FieldTest.simple_field_test(F, 1, 2, 3, cls=FieldTest),
     expected.multiple.format(qualname="FieldTest.simple_field_test", name="cls")),
    (lambda: FieldTest.simple_field_test(F, 1, 2, 3, field=F, colour=1),
     expected.unexpected.format(qualname="FieldTest.simple_field_test", name="colour")),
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
    # (routine, call, message with {q} for the qualname)
    (SIMPLE, lambda: FieldTest.simple_field_test(F),
     missing("{q}", "'db_value', 'internal_value', and 'display_values'", 3)),
    (RUNTIME, lambda: FieldTest.runtime_field_test(F, x=1),
     expected.unexpected.format(qualname="{q}", name="x")),
    (SIMPLE, lambda: FieldTest.simple_field_test(F, field=F),
     expected.multiple.format(qualname="{q}", name="field")),
    (RUNTIME, lambda: FieldTest.runtime_field_test(*range(9)),
     expected.too_many_range.format(qualname="{q}", low=7, high=8, s="s", given=10)),
])
@pytest.mark.parametrize("qualname", ["Renamed.check", PlainStr("Sub.renamed"), ""])
def test_messages_use_current_qualname(case, qualname):
    r, call, message = case
    saved = r.__qualname__
    try:
        r.__qualname__ = qualname
        with pytest.raises(TypeError) as info:
            call()
    finally:
        r.__qualname__ = saved
    assert str(info.value) == message.replace("{q}", str.__str__(qualname))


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
        with pytest.raises(TypeError) as missing_one:
            FieldTest.runtime_field_test(F, 1, 2, 3, 4, 5)
        with pytest.raises(TypeError) as too_many:
            FieldTest.runtime_field_test(F, 1, 2, 3, 4, 5, 6, 7)
    finally:
        RUNTIME.__defaults__ = saved
    assert str(missing_one.value) == missing("FieldTest.runtime_field_test", "'none_value'", 1)
    assert str(too_many.value) == expected.too_many.format(
        qualname="FieldTest.runtime_field_test", count=8, s="s", given=9)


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
    assert str(too_many.value) == expected.too_many_range.format(
        qualname="FieldTest.simple_field_test", low=2, high=5, s="s", given=6)


@pytest.mark.parametrize("name, outcome", [
    (PlainStr("field"), "bound"),
    (fresh("field"), "bound"),
    # An __eq__ that raises counts as unequal; the error is not raised.
    (RaisingEqStr("field"),
     expected.unexpected.format(qualname="FieldTest.simple_field_test", name="field")),
    # Equal to every name: it lands on the first parameter, cls.
    (AlwaysEqStr("anything"),
     expected.multiple.format(qualname="FieldTest.simple_field_test", name="cls")),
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
    assert str(info.value) == expected.keywords_not_str


@pytest.mark.parametrize("invoke", [
    lambda a, k: SIMPLE.__call__(FieldTest, *a, **k),
    lambda a, k: type(SIMPLE).__call__(SIMPLE, FieldTest, *a, **k),
], ids=["func_call", "func_type_call"])
@pytest.mark.parametrize("kwargs, message", [
    ({"colour": 1, 1: 2},
     expected.unexpected.format(qualname="FieldTest.simple_field_test", name="colour")),
    ({"display_values": 3, 1: 2}, expected.keywords_not_str),
    ({"display_values": 3, "cls": 1, 1: 2}, expected.keywords_not_str),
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
    r = SIMPLE if tools.routine_entries(info.value, SIMPLE) else RUNTIME
    assert bound_locals(info.value, r)["cls"] is cls


def test_direct_call_without_cls_shifts_arguments():
    with pytest.raises(TypeError) as info:
        SIMPLE(F, 1, 2, 3)
    assert str(info.value) == missing("FieldTest.simple_field_test", "'display_values'", 1)


@pytest.mark.parametrize("call", [
    lambda: FieldTest.runtime_field_test(F, 1, 2, 3),
    lambda: FieldTest.runtime_field_test(F, 1, 2, 3, 4, 5, 6, colour=1),
    lambda: FieldTest.simple_field_test(F, 1, 2, 3, 4),
])
def test_failed_binding_runs_nothing(log_records, call):
    with pytest.raises(TypeError) as info:
        call()
    assert tools.routine_entries(info.value, SIMPLE) == []
    assert tools.routine_entries(info.value, RUNTIME) == []
    assert [r for r in log_records if r.funcName.endswith("field_test")] == []
