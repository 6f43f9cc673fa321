"""Argument binding of the two routines, against a Python oracle of the
rules. The messages are the interpreter's own: each is read from the
plain-Python routine (support.plain), made to fail in the same way."""

import pytest
from hypothesis import HealthCheck, assume, event, given, settings, strategies as st

from field_test import FieldTest
from support import plain, table, tools
from support.tools import BindReached, Tripwire, bound_locals

SIMPLE, RUNTIME = tools.routine(table.SIMPLE), tools.routine(table.RUNTIME)
TABLES = {SIMPLE: table.SIMPLE, RUNTIME: table.RUNTIME}
PARAMS = {r: t.params for r, t in TABLES.items()}


class Sub(FieldTest):
    """A subclass of FieldTest."""


# --------------------------------------------------------------------------
# Binding oracle: the binding rules written out in Python.

class Unset:
    """Marks 'leave __defaults__ as it is'."""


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


UNEXPECTED = "unexpected_keyword"   # a name no routine has


def oracle_bind(r, qualname, defaults, positional, keywords):
    """Returns ("ok", {param: value}) or ("error", message) for a call of
    routine object `r` with `qualname` and `defaults`.

    positional includes cls when the call goes through a bound routine;
    keywords is a list of (name, value) in the caller's order. The message
    comes from the plain routine with the same qualname and defaults, called
    so that the interpreter refuses it for the same reason."""
    params = PARAMS[r]
    fn = plain.routine(TABLES[r], __qualname__=qualname, __defaults__=defaults)

    def refused(args=(), kwargs=None):
        return "error", plain.binding_error(lambda: fn(*args, **(kwargs or {})))

    n = len(params)
    values = {}
    for name, value in keywords:
        if not isinstance(name, str):
            return refused(kwargs={1: None})
        i = _find_param(name, params)
        if i is None:
            # refused under a name of its own, then named: a str subclass
            # may spell a parameter's name and still match no parameter
            kind, message = refused(kwargs={UNEXPECTED: None})
            return kind, message.replace(UNEXPECTED, str.__str__(name))
        values[params[i]] = value
    nargs = len(positional)
    for i in range(min(nargs, n)):
        if params[i] in values:
            return refused(range(i + 1), {params[i]: None})
    for i in range(min(nargs, n)):
        values[params[i]] = positional[i]
    defaults = defaults or ()
    for j, value in enumerate(defaults):
        values.setdefault(params[n - len(defaults) + j], value)
    missing = [p for p in params if p not in values]
    if missing:
        return refused(kwargs={p: None for p in params if p not in missing})
    if nargs > n:
        return refused(range(nargs))
    return "ok", values


def message_for(r, positional, keywords=()):
    """The oracle's message for a call of routine object `r` that fails in
    binding."""
    outcome = oracle_bind(r, r.__qualname__, r.__defaults__, list(positional), list(keywords))
    assert outcome[0] == "error", outcome
    return outcome[1]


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
        expected = oracle_bind(r, r.__qualname__, r.__defaults__, given_positional,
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


def plain_message(t, args, kwargs=None, **attributes):
    """The interpreter's message for the same bound call FieldTest.<t>(*args,
    **kwargs) of the plain routine, its `attributes` (__qualname__,
    __defaults__) set as the test sets them on the routine object."""
    fn = plain.routine(t, **attributes)
    return plain.binding_error(lambda: fn(FieldTest, *args, **(kwargs or {})))


class Refused:
    """The call fails in binding, worded as the plain routine words its
    refusal of `kwargs` (those of the same call unless given)."""

    def __init__(self, kwargs=None):
        self.kwargs = kwargs


WORKED = [
    # (routine, positional after the class, keywords, outcome: Refused or
    # the values bound)
    pytest.param(table.SIMPLE, (), {}, Refused(), id="missing-all"),
    pytest.param(table.RUNTIME, (F, 1, 2, 3, 4), {}, Refused(), id="missing-one"),
    pytest.param(table.RUNTIME, (), dict(field=F, db_value=1), Refused(),
                 id="missing-after-keywords"),
    # Seven arguments after the class fill every parameter, none_value too.
    pytest.param(table.RUNTIME, (F, 1, 2, 3, 4, 5, 6), {},
                 {"field": F, "detail_value": 5, "none_value": 6}, id="all-seven"),
    pytest.param(table.RUNTIME, (F, 1, 2, 3, 4, 5), {},
                 {"field": F, "detail_value": 5, "none_value": None}, id="default"),
    pytest.param(table.SIMPLE, (F, 1, 2, 3, 4), {}, Refused(), id="too-many"),
    pytest.param(table.RUNTIME, (F, 1, 2, 3, 4, 5, 6, 7), {}, Refused(),
                 id="too-many-with-default"),
    pytest.param(table.SIMPLE, (F, 1, 2, 3), dict(cls=FieldTest), Refused(), id="cls-twice"),
    # Every keyword is placed before any is found doubled: the unknown one
    # is named, where the interpreter names 'field', which it meets first.
    pytest.param(table.SIMPLE, (F, 1, 2, 3), dict(field=F, colour=1), Refused(dict(colour=1)),
                 id="unexpected-before-doubled"),
]


@pytest.mark.parametrize("t, args, kwargs, outcome", WORKED)
def test_worked_examples(t, args, kwargs, outcome):
    call = getattr(FieldTest, t.name)
    if isinstance(outcome, dict):
        with pytest.raises(BindReached) as info:
            call(*args, **kwargs)
        values = bound_locals(info.value, t)
        assert values["cls"] is FieldTest
        for name, value in outcome.items():
            assert values[name] is value, name
    else:
        with pytest.raises(TypeError) as info:
            call(*args, **kwargs)
        plain_kwargs = kwargs if outcome.kwargs is None else outcome.kwargs
        assert str(info.value) == plain_message(t, args, plain_kwargs)


@pytest.mark.parametrize("t, args, kwargs", [
    (table.SIMPLE, (F,), {}),
    (table.RUNTIME, (F,), dict(x=1)),
    (table.SIMPLE, (F,), dict(field=F)),
    (table.RUNTIME, tuple(range(9)), {}),
], ids=["missing", "unexpected", "multiple", "too-many"])
@pytest.mark.parametrize("qualname", ["Renamed.check", PlainStr("Sub.renamed"), ""])
def test_messages_use_current_qualname(t, args, kwargs, qualname):
    r = tools.routine(t)
    saved = r.__qualname__
    try:
        r.__qualname__ = qualname
        with pytest.raises(TypeError) as info:
            getattr(FieldTest, t.name)(*args, **kwargs)
    finally:
        r.__qualname__ = saved
    assert str(info.value) == plain_message(t, args, kwargs, __qualname__=qualname)
    assert str.__str__(qualname) + "()" in str(info.value)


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
    cleared = () if clear == "empty" else None
    assert str(missing_one.value) == plain_message(
        table.RUNTIME, (F, 1, 2, 3, 4, 5), __defaults__=cleared)
    assert str(too_many.value) == plain_message(
        table.RUNTIME, (F, 1, 2, 3, 4, 5, 6, 7), __defaults__=cleared)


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
    assert str(too_many.value) == plain_message(
        table.SIMPLE, (F, 1, 2, 3, 4), __defaults__=(db, internal, shown))


@pytest.mark.parametrize("name, binds", [
    (PlainStr("field"), True),
    (fresh("field"), True),
    # An __eq__ that raises counts as unequal; the error is not raised.
    (RaisingEqStr("field"), False),
    # Equal to every name: it lands on the first parameter, cls.
    (AlwaysEqStr("anything"), False),
], ids=["subclass", "fresh", "raising-eq", "always-eq"])
def test_str_subclass_keyword_names(name, binds):
    keywords = {name: F, "db_value": 1, "internal_value": 2, "display_values": 3}
    with pytest.raises((BindReached, TypeError)) as info:
        FieldTest.simple_field_test(**keywords)
    if binds:
        assert info.type is BindReached
        values = bound_locals(info.value, SIMPLE)
        assert values["field"] is F and values["db_value"] == 1
    else:
        assert info.type is TypeError
        assert str(info.value) == message_for(SIMPLE, [FieldTest], keywords.items())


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
    assert str(info.value) == plain_message(table.SIMPLE, (F, 1, 2), kwargs)


@pytest.mark.parametrize("invoke", [
    lambda a, k: SIMPLE.__call__(FieldTest, *a, **k),
    lambda a, k: type(SIMPLE).__call__(SIMPLE, FieldTest, *a, **k),
], ids=["func_call", "func_type_call"])
@pytest.mark.parametrize("kwargs", [
    {"colour": 1, 1: 2},            # refused as unexpected, before the non-str key
    {"display_values": 3, 1: 2},
    {"display_values": 3, "cls": 1, 1: 2},
], ids=["unexpected-first", "non-str-second", "non-str-before-multiple"])
def test_routine_call_slot_takes_keywords_in_order(invoke, kwargs):
    # The routine's own call slot sees the keyword dictionary as given.
    with pytest.raises(TypeError) as info:
        invoke((F, 1, 2), kwargs)
    assert str(info.value) == message_for(SIMPLE, [FieldTest, F, 1, 2], kwargs.items())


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
    fn = plain.routine(table.SIMPLE)
    assert str(info.value) == plain.binding_error(lambda: fn(F, 1, 2, 3))
    assert "'display_values'" in str(info.value)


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
