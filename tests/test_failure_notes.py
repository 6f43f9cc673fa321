"""The note that a failed check carries, and what stays without one. The
note of each check is tested with the checks themselves (test_routines)."""

import datetime
import importlib.util
import json
import pathlib
import subprocess
import sys
import textwrap
import tracemalloc
from decimal import Decimal

import pytest

import field_test
from field_test import FieldTest
from support import plain, table, tools
from support.fake import WRONG, Field, Raise
from support.hostile import EqRaises, ReprRaises

R = table.RUNTIME
FIRST = R.lines(table.CHECK)[0]
SUBJECT = R.exprs[FIRST].left
SUBJECT_TEXT, EXPECTED_TEXT = R.checks[FIRST].split(" == ")
SEARCH = table.SIMPLE.check_line("field.to_display(internal_value) in display_values")


# -- values whose repr() misbehaves ------------------------------------------

class ReprIs:
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


def result_at_first_check(value):
    """Runtime field whose call at the first check hands back ``value``."""
    field = Field(R)
    field.fail_at(FIRST, value)
    return field


def run_runtime(field, internal=None):
    if internal is None:
        return tools.run(R, field)
    return tools.run(R, field, internal_value=internal)


def deeply_nested(depth=100_000):
    value = []
    for _ in range(depth):
        value = [value]
    return value


DEEP = deeply_nested()
COMPARED = 4000   # characters of each repr that the note of an equality check makes


def repr_guard_stops(depth):
    """Whether the interpreter's recursion guard stops repr() of a list
    nested `depth` deep: 3.11 and 3.12 count nesting against a limit in the
    low thousands, 3.13 and 3.14 allow far more."""
    try:
        repr(deeply_nested(depth))
    except RecursionError:
        return True
    return False


@pytest.mark.parametrize("bad", [
    ReprRaises(ValueError("repr broke")),
    ReprRaises(RecursionError()),
    ReprIs(5),              # repr() must return str: TypeError
    ReprIs("\ud800"),       # a str that cannot be encoded
    [1, {"k": ReprRaises(ValueError("repr broke"))}],
    DEEP,                   # RecursionError, where the guard stops it first
], ids=["ValueError", "RecursionError", "non-str", "lone-surrogate", "nested-item", "deep"])
@pytest.mark.parametrize("side", ["result", "expected"])
def test_unusable_repr_shows_a_placeholder(bad, side):
    if side == "result":
        field, internal = result_at_first_check(bad), None
    else:
        # the field gives WRONG, which is not equal to the odd expected value
        field, internal = result_at_first_check(WRONG), bad
    with pytest.raises(AssertionError) as info:
        run_runtime(field, internal)
    exc = info.value
    assert exc.args == () and tools.last_summary(exc).lineno == FIRST
    assert exc.__context__ is None and exc.__cause__ is None  # repr's error is dropped
    (note,) = exc.__notes__
    # The value that could not be shown, whole or in part, is named by the
    # type of the value itself; the other is intact, and nothing follows.
    placeholder = "<repr() failed for %s object>" % type(bad).__name__
    if bad is DEEP and not repr_guard_stops(COMPARED):
        placeholder = cut("[" * COMPARED)  # the note stops first, at its own limit
    got = placeholder if side == "result" else repr(WRONG)
    expected = placeholder if side == "expected" else repr(field.values[EXPECTED_TEXT])
    assert note.split("\n") == [
        "%s, line %d: %s" % (R.name, FIRST, R.checks[FIRST]),
        "  %s returned %s" % (SUBJECT_TEXT, got),
        "  %s is %s" % (EXPECTED_TEXT, expected),
    ]
    assert "repr broke" not in note and "\ud800" not in note


def test_unusable_repr_of_the_loop_variable_shows_a_placeholder():
    bad = ReprRaises(ValueError("repr broke"))
    field = Field(table.SIMPLE, display_values=[bad])
    line = [n for n in table.SIMPLE.checks if table.SIMPLE.row[n].depth][0]
    field.fail_at(line, WRONG)
    with pytest.raises(AssertionError) as info:
        tools.run(table.SIMPLE, field)
    assert info.value.__notes__[0].split("\n") == [
        "%s, line %d: %s" % (table.SIMPLE.name, line, table.SIMPLE.checks[line]),
        "  value is <repr() failed for ReprRaises object>",
        "  field.from_display(value) returned %r" % WRONG,
        "  internal_value is %r" % field.values["internal_value"],
    ]


@pytest.mark.parametrize("wrap", [lambda v: v, lambda v: [1, {"k": (v,)}]],
                         ids=["value", "nested-item"])
@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
def test_repr_raising_base_exception_propagates(exc_type, wrap):
    with pytest.raises(exc_type) as info:
        run_runtime(result_at_first_check(wrap(ReprRaises(exc_type()))))
    assert type(info.value.__context__) is AssertionError


@pytest.mark.parametrize("char", ["x", "é", "\U0001F600"])
def test_long_repr_is_cut_with_a_marker(char):
    full = repr(char * 5000)
    with pytest.raises(AssertionError) as info:
        run_runtime(result_at_first_check(char * 5000))
    (note,) = info.value.__notes__
    prefix = "  %s returned " % SUBJECT_TEXT
    (line,) = [e for e in note.split("\n") if e.startswith(prefix)]
    shown = line[len(prefix):]
    assert len(shown) < 300
    kept = 0
    while kept < len(shown) and shown[kept] == full[kept]:
        kept += 1
    assert kept >= 100, shown          # a useful part of the repr is shown
    assert shown[kept:], shown         # followed by a marker that says it was cut
    assert "\ufffd" not in note        # cut between characters, not inside one
    field_values = Field(R).values  # Tokens print by label, the same for every field
    assert note.split("\n")[-1] == "  %s is %r" % (EXPECTED_TEXT, field_values[EXPECTED_TEXT])


def test_short_repr_is_not_cut():
    text = "y" * 150
    with pytest.raises(AssertionError) as info:
        run_runtime(result_at_first_check(text))
    assert f"  {SUBJECT_TEXT} returned {text!r}" in info.value.__notes__[0].split("\n")


# -- how a value is shown -------------------------------------------------------

def lines_of(exc):
    """The lines of the one note of `exc`, a str made as the interpreter
    makes them (its ASCII flag true to its characters)."""
    (note,) = exc.__notes__
    assert note.isascii() == all(ord(c) < 128 for c in note)
    assert note.encode("utf-8").decode("utf-8") == note
    return note.split("\n")


def note_at_first_check(result, expected):
    """The note's lines when the field returns `result` at the first check
    and `expected` is the value it is held against."""
    with pytest.raises(AssertionError) as info:
        run_runtime(result_at_first_check(result), expected)
    return lines_of(info.value)


def shown(value):
    """How the note shows `value`, returned by the field at the first check."""
    prefix = "  %s returned " % SUBJECT_TEXT
    (line,) = [e for e in note_at_first_check(value, None) if e.startswith(prefix)]
    return line[len(prefix):]


def cut(text):
    return text if len(text) <= 200 else text[:200] + "...[cut]"


class OwnRepr(list):
    def __repr__(self):
        return "OwnRepr!"


class PlainList(list):
    pass


def _cycles():
    loop = [1]
    loop.append(loop)
    own = {}
    own["self"] = own
    inner = []
    outer = (inner,)
    inner.append(outer)
    return [loop, own, outer, [loop] * 100]


# Values the note renders itself, item by item or from a slice: each must
# read as its repr(), cut at 200 characters.
RENDERED = [
    list(range(1000)), [(1, "a"), {"k": [1, 2]}, {3}, frozenset({4}), (), [], {}, set(), frozenset()],
    ("x",), (("x",),), {i: str(i) for i in range(200)}, set(range(500)), frozenset(range(500)),
    [[i, (i, str(i))] for i in range(100)], ["a" * 196], ["a" * 197], ["a" * 1000],
    ["x" * 100, "y" * 100], {"k": "v" * 500}, [ReprIs("z" * 500)], ReprIs("z" * 300 + "é"),
    OwnRepr([1, 2]),
    PlainList(range(100)), *_cycles(),
    # str: the quote repr() picks depends on the whole text, not the part shown
    "a" * 198, "a" * 199, "a" * 200, "a" * 201, "x" * 300 + "'", "it's" + "x" * 300 + '"',
    "x" * 300 + '"', "'" * 300, '"' * 150 + "'" * 150, "\n\t\\" * 100, "a\x00b" * 100,
    "é" * 10, "é" * 300, "\U0001F600" * 300, "ascii then é" + "x" * 300, "x" * 300 + "é",
    b"x" * 300 + b"'", b"it's" + b"x" * 300 + b'"', b"\x00\xff" * 200, b"'" * 300,
]


# Past 4000 characters, where the note stops looking for a difference.
RENDERED += ["x" * 5000 + "'", "it's" + "x" * 5000 + '"', b"x" * 5000 + b"'", ["y" * 5000]]


def shown_in_display_values(value):
    """How the note of the search shows display_values when they are [value]."""
    field = Field(table.SIMPLE, record=False, display_values=[value])
    field.fail_at(SEARCH, WRONG)
    with pytest.raises(AssertionError) as info:
        tools.run(table.SIMPLE, field)
    *_, last = lines_of(info.value)
    prefix = "  display_values is "
    assert last.startswith(prefix)
    return last[len(prefix):]


@pytest.mark.parametrize("value", RENDERED, ids=[
    "%s-%d" % (type(v).__name__, len(repr(v))) for v in RENDERED])
def test_value_reads_as_its_repr_cut_at_200(value):
    # Returned, it is made far enough to compare; in a container only as
    # far as the note shows it.
    assert shown(value) == cut(repr(value))
    assert shown_in_display_values(value) == cut(repr([value]))


class Counted:
    def __init__(self):
        self.calls = 0

    def __repr__(self):
        self.calls += 1
        return "c"


def test_huge_display_values_are_shown_from_their_first_items():
    item = Counted()
    # Nothing past the cut is asked for its repr: the last one would fail.
    display_values = [item] * 200_000 + [ReprRaises(ValueError("past the cut"))]
    field = Field(table.SIMPLE, record=False, display_values=display_values)
    field.fail_at(SEARCH, WRONG)
    with pytest.raises(AssertionError) as info:
        tools.run(table.SIMPLE, field)
    *_, last = info.value.__notes__[0].split("\n")
    assert last == "  display_values is " + cut("[" + ", ".join(["c"] * 100))
    assert item.calls < 100


# -- what tells two values apart -------------------------------------------------

class Weight:
    def __init__(self, grams):
        self.grams = grams

    def __repr__(self):
        return "Weight(%d)" % self.grams


OtherWeight = type("Weight", (Weight,), {})


class LooksLikeStr:
    def __repr__(self):
        return "'x'"


NAN = float("nan")
TZ = datetime.timezone.utc
AT_2PM = datetime.datetime(2024, 3, 1, 14, 30, 5, 123456, tzinfo=TZ)
AT_3PM = datetime.datetime(2024, 3, 1, 15, 30, 5, 123456, tzinfo=TZ)


@pytest.mark.parametrize("result, expected, extra", [
    ([1, 2], (1, 2), ["types differ: list returned, tuple expected"]),
    ((1, 2), [1, 2], ["types differ: tuple returned, list expected"]),
    (["x"], ("x",), ["types differ: list returned, tuple expected"]),
    ([], (), ["types differ: list returned, tuple expected"]),
    ([[1], (2,)], ([1], (2,)), ["types differ: list returned, tuple expected"]),
    # cut at the same place: the types are all that shows
    (list(range(1000)), tuple(range(1000)), ["types differ: list returned, tuple expected"]),
    (LooksLikeStr(), "x", ["types differ: LooksLikeStr returned, str expected"]),
    (OtherWeight(5), Weight(5), ["types differ: two classes named Weight"]),
    (NAN, float("nan"), ["the two have the same type and repr but do not compare equal"]),
    (Weight(5), Weight(5), ["the two have the same type and repr but do not compare equal"]),
    # the reprs show the difference themselves
    ([1, 2], (1, 3), []),
    (1, 2.0, []),
    (Weight(5), OtherWeight(6), []),
    ("x" * 30, "y" * 60, []),  # one of them is short
    ("a" * 5000 + "b", "a" * 5000 + "c", ["the reprs agree in their first 4000 characters"]),
    (AT_2PM, AT_3PM, ["first difference at index 31: returned ...4, 3, 1, 14, 30, 5, 123456, "
                      "tzinfo=datet...",
                      "                              expected ...4, 3, 1, 15, 30, 5, 123456, "
                      "tzinfo=datet..."]),
], ids=["list-tuple", "tuple-list", "one-item", "empty", "nested", "long", "own-repr",
        "same-name", "nan", "no-eq", "items-differ", "int-float", "other-weights", "one-short",
        "agree-past-4000", "datetimes"])
def test_note_points_at_the_difference(result, expected, extra):
    head, got, against, *rest = note_at_first_check(result, expected)
    assert got.endswith(" returned " + cut(repr(result)))
    assert against == "  %s is %s" % (EXPECTED_TEXT, cut(repr(expected)))
    assert rest == ["  " + line for line in extra]


LONG = [
    (AT_2PM, AT_3PM),
    ((AT_2PM, None), (AT_3PM, None)),
    ("x" * 50, "y" * 50),                      # at index 1: nothing left out before it
    ("a" * 60, "a" * 61),                      # one is the start of the other
    ("a" * 3000 + "b", "a" * 3000 + "c"),      # past the part the note shows
    (list(range(100)), list(range(50)) + [-1] + list(range(51, 100))),
]


@pytest.mark.parametrize("result, expected", LONG, ids=[
    "datetimes", "datetime-pairs", "at-start", "prefix", "past-the-cut", "lists"])
def test_first_difference_of_long_values(result, expected):
    lines = note_at_first_check(result, expected)
    (k,) = [i for i, line in enumerate(lines) if line.startswith("  first difference at ")]
    first, second = lines[k:k + 2]
    got, want = repr(result), repr(expected)
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    label = "  first difference at index %d: " % at
    assert first.startswith(label + "returned ")
    assert second == " " * len(label) + second.lstrip() and second.lstrip().startswith("expected ")
    assert second.index("expected ") == len(label)
    # Each line shows its repr around the difference, from the same offset,
    # with "..." where text is left out.
    windows = [line[len(label) + len("returned "):] for line in (first, second)]
    starts = set()
    for window, text in zip(windows, (got, want)):
        lead = window.startswith("...")
        body = window[3 if lead else 0:]
        trail = body.endswith("...") and not text.endswith(body)
        body = body[:-3] if trail else body
        start = text.find(body, max(0, at - len(body)))
        assert 0 <= start <= at <= start + len(body), (window, at)
        assert lead == (start > 0) and trail == (start + len(body) < len(text))
        starts.add(start)
    assert len(starts) == 1
    assert len(first) < 120


# -- the insides of containers ---------------------------------------------------

def without_window(lines):
    """`lines` without the two that compare the reprs, unindented."""
    at = [i for i, line in enumerate(lines) if line.startswith("  first difference at ")]
    dropped = {i + k for i in at for k in (0, 1)}
    return [line[2:] for i, line in enumerate(lines) if i not in dropped]


def insides(result, expected):
    """The lines under the two values, past any that compare their reprs."""
    head, got, against, *rest = note_at_first_check(result, expected)
    assert got.endswith(" returned " + cut(repr(result)))
    assert against == "  %s is %s" % (EXPECTED_TEXT, cut(repr(expected)))
    return without_window(rest)


KEYS = {"k%d" % i: i for i in range(20)}


@pytest.mark.parametrize("result, expected, lines", [
    # dicts: by key, whatever order the keys came in; no index into the reprs
    ({"name": "pen", "price": 12.0}, {"price": 12.5, "name": "pen"},
     ["['price']: 12.0 returned, 12.5 expected"]),
    ({"price": 12.5, "colour": "red"}, {"name": "pen", "price": 12.5},
     ["missing keys: 'name'", "extra keys: 'colour'"]),
    ({1: "a", "2": "b"}, {"1": "a", "2": "c"},
     ["missing keys: '1'", "extra keys: 1", "['2']: 'b' returned, 'c' expected"]),
    ({}, dict(KEYS, k0=None), ["missing keys: 'k0', 'k1', 'k2', 'k3', 'k4' and 15 more"]),
    (KEYS, dict(KEYS, k19=20), ["['k19']: 19 returned, 20 expected"]),
    ({k: v + 100 for k, v in KEYS.items()}, KEYS,
     ["[%r]: %d returned, %d expected" % (k, v + 100, v) for k, v in list(KEYS.items())[:8]]
     + ["(more differences not shown)"]),
    # sets and frozensets, in any mix
    ({"a", "b"}, {"a"}, ["extra elements: 'b'"]),
    (frozenset({"a"}), {"a", "c"}, ["missing elements: 'c'"]),
    (set(), set(range(8)), ["missing elements: 0, 1, 2, 3, 4 and 3 more"]),
    # sequences: the first unequal item, or the first one past the shorter
    (["a", "b", "c"], ["a", "x", "c"], ["[1]: 'b' returned, 'x' expected"]),
    ((1, 2), (1, 2, 3), ["2 items returned, 3 expected; first missing [2]: 3"]),
    ([1, 2, 3, 4], [1, 2], ["4 items returned, 2 expected; first extra [2]: 3"]),
    # nested containers are entered down to the values that differ
    ({"items": [{"sku": 1, "qty": 2}]}, {"items": [{"sku": 1, "qty": 3}]},
     ["['items'][0]['qty']: 2 returned, 3 expected"]),
    ({"\u00e9": {"\U0001F600": 1}, "k": 1}, {"\u00e9": {"\U0001F600": 2}, "k": 2},
     ["['\u00e9']['\U0001F600']: 1 returned, 2 expected", "['k']: 1 returned, 2 expected"]),
    (((1, {"k": {"a"}}),), ((1, {"k": {"b"}}),),
     ["[0][1]['k'] missing elements: 'b'", "[0][1]['k'] extra elements: 'a'"]),
    ({"tags": ["a"]}, {"tags": ["a", "b"]},
     ["['tags'] 1 item returned, 2 expected; first missing [1]: 'b'"]),
    # containers of different kinds are shown side by side
    ({"k": [1]}, {"k": (1,)}, ["['k']: [1] returned, (1,) expected"]),
    ([{"a"}], [frozenset({"b"})], ["[0] missing elements: 'b'", "[0] extra elements: 'a'"]),
    # an item's repr is cut
    ({"k": "x" * 300}, {"k": "y"},
     ["['k']: %s...[cut] returned, 'y' expected" % repr("x" * 300)[:100]]),
], ids=["changed-key", "missing-and-extra", "key-types", "many-missing", "one-of-many",
        "lines-used-up", "extra-element", "frozenset-and-set", "many-elements", "list-item",
        "tuple-shorter", "list-longer", "nested-json", "wide-keys", "nested-set", "nested-length",
        "list-and-tuple-values", "set-in-list", "cut-item"])
def test_note_names_what_differs_inside_containers(result, expected, lines):
    assert insides(result, expected) == lines


def _example_fields():
    path = pathlib.Path(__file__).resolve().parent.parent / "examples" / "fields.py"
    located = importlib.util.spec_from_file_location("example_fields", path)
    module = importlib.util.module_from_spec(located)
    sys.modules[located.name] = module  # the dataclass looks its module up
    located.loader.exec_module(module)
    return module


EXAMPLES = _example_fields()
AT = datetime.datetime(2024, 3, 1, 14, 30, 5, tzinfo=datetime.timezone.utc)


class RecordField:
    """A JSON column of order lines: internally a dict with a Decimal price,
    an aware datetime and a set of tags; `damage` is what from_db breaks."""

    internal_form = dict

    def __init__(self, damage):
        self.damage = damage

    @property
    def sample(self):
        return {"sku": "pen", "price": Decimal("12.50"), "at": AT, "tags": {"red", "blue"}}

    def validate(self, value):
        pass

    def to_db(self, value):
        if value is None or isinstance(value, str):
            return value
        return json.dumps({"sku": value["sku"], "price": str(value["price"]),
                           "at": value["at"].isoformat(), "tags": sorted(value["tags"])})

    def from_db(self, value):
        if value is None or isinstance(value, dict):
            return value
        raw = json.loads(value)
        record = {"sku": raw["sku"], "price": Decimal(raw["price"]),
                  "at": datetime.datetime.fromisoformat(raw["at"]), "tags": set(raw["tags"])}
        self.damage(record)
        return record

    to_display = to_db
    from_display = guess_value = get_value = from_db


def fails_as_plain(exc, routine, args):
    """Whether plain Python fails the same call at the same line with the
    same bare AssertionError, the note being all that it lacks."""
    with pytest.raises(AssertionError) as info:
        getattr(plain.FieldTest(), routine)(*args)
    same_line = tools.last_summary(exc).lineno == tools.last_summary(info.value).lineno
    return same_line and exc.args == info.value.args == () and not hasattr(info.value, "__notes__")


def _rename_sku(record):
    record["item"] = record.pop("sku")


@pytest.mark.parametrize("damage, lines", [
    (lambda r: r.update(price=Decimal("12.05")),
     ["['price']: Decimal('12.05') returned, Decimal('12.50') expected"]),
    (lambda r: r.update(at=r["at"].replace(tzinfo=None)),
     ["['at']: datetime.datetime(2024, 3, 1, 14, 30, 5) returned, datetime.datetime(2024, 3, "
      "1, 14, 30, 5, tzinfo=datetime.timezone.utc) expected"]),
    (lambda r: r["tags"].discard("blue"), ["['tags'] missing elements: 'blue'"]),
    (lambda r: r["tags"].add("green"), ["['tags'] extra elements: 'green'"]),
    (_rename_sku, ["missing keys: 'sku'", "extra keys: 'item'"]),
], ids=["price", "naive-datetime", "tag-lost", "tag-added", "key-renamed"])
def test_note_of_a_json_field_names_the_differing_keys(damage, lines):
    field = RecordField(damage)
    internal = RecordField(lambda r: None).sample
    db_value = field.to_db(internal)
    args = (field, db_value, internal, [db_value])
    with pytest.raises(AssertionError) as info:
        FieldTest.simple_field_test(*args)
    exc = info.value
    check = "field.from_db(db_value) == internal_value"
    head, got, against, *rest = lines_of(exc)
    assert head == "simple_field_test, line %d: %s" % (table.SIMPLE.check_line(check), check)
    assert without_window(rest) == lines
    assert fails_as_plain(exc, "simple_field_test", args)


class CentsLost(EXAMPLES.MoneyField):
    def to_db(self, value, runtime=None):
        cents = super().to_db(value, runtime)
        return cents - 1 if runtime is not None else cents  # the sample's call only


class CentsMisread(EXAMPLES.MoneyField):
    def from_db(self, value):
        return super().from_db(value - 1 if value == 1999 else value)


class CurrencySwapped(EXAMPLES.MoneyField):
    def from_display(self, value, extra=None):
        amount, money = super().from_display(value, extra)
        if isinstance(extra, str) and money is not None and money.amount == Decimal("19.99"):
            money = EXAMPLES.Money(money.amount, "USD")
        return amount, money


class SampleDayLost(EXAMPLES.DateField):
    def to_db(self, value):
        text = super().to_db(value)
        return text[:-2] + "01" if value == self.sample else text


MONEY = (Decimal("1234.50"), EXAMPLES.Money(Decimal("1234.50"), "EUR"))
MONEY_ARGS = (123450, MONEY[0], MONEY[1], "1,234.50", "1,234.50 EUR")
DATE_ARGS = ("2024-03-01", datetime.date(2024, 3, 1), ["01/03/2024"])


@pytest.mark.parametrize("field, args, lines", [
    (CentsLost(), MONEY_ARGS,
     ["field.to_db(*field.sample) returned 1998",
      "field.from_db(field.to_db(*field.sample)) returned Decimal('19.98')",
      "field.sample[0] is Decimal('19.99')"]),
    (CentsMisread(), MONEY_ARGS,
     ["field.to_db(*field.sample) returned 1999",
      "field.from_db(field.to_db(*field.sample)) returned Decimal('19.98')",
      "field.sample[0] is Decimal('19.99')"]),
    (CurrencySwapped(), MONEY_ARGS,
     ["field.to_display(*field.sample) returned ('19.99', '19.99 EUR')",
      "field.from_display(*field.to_display(*field.sample)) returned (Decimal('19.99'), "
      "Money(amount=Decimal('19.99'), currency='USD'))",
      "field.sample is (Decimal('19.99'), Money(amount=Decimal('19.99'), currency='EUR'))",
      "[1]: Money(amount=Decimal('19.99'), currency='USD') returned, "
      "Money(amount=Decimal('19.99'), currency='EUR') expected"]),
    (SampleDayLost(), DATE_ARGS,
     ["field.to_db(field.sample) returned '2000-02-01'",
      "field.from_db(field.to_db(field.sample)) returned datetime.date(2000, 2, 1)",
      "field.sample is datetime.date(2000, 2, 29)"]),
], ids=["to_db", "from_db", "from_display", "simple"])
def test_round_trip_note_shows_the_inner_result(field, args, lines):
    routine = "simple_field_test" if len(args) == 3 else "runtime_field_test"
    with pytest.raises(AssertionError) as info:
        getattr(FieldTest, routine)(field, *args)
    head, *rest = lines_of(info.value)
    assert without_window(rest) == lines
    assert fails_as_plain(info.value, routine, (field, *args))


# -- what the insides' walk may not do ---------------------------------------------

class Clears:
    """== empties the containers it is told of, then answers False."""

    def __init__(self, *containers):
        self.containers = containers

    def __eq__(self, other):
        for container in self.containers:
            container.clear()
        return False

    __hash__ = object.__hash__


def test_walk_survives_items_that_empty_the_containers():
    # Dicts and lists of different sizes compare unequal without asking
    # their items: only the note's walk does.
    got, want = {}, {}
    got.update(a=Clears(got, want), b=1)
    want.update(a=2)
    seq_got, seq_want = [], [2]
    seq_got.extend([Clears(seq_got, seq_want), 1])
    for result, expected in ((got, want), (seq_got, seq_want)):
        lines = note_at_first_check(result, expected)
        assert lines[0] == "%s, line %d: %s" % (R.name, FIRST, R.checks[FIRST])
        assert len(lines) <= 6


class HashedOnce:
    """A key whose hash works once, when it goes into its dict."""

    def __init__(self):
        self.hashed = False

    def __hash__(self):
        if self.hashed:
            raise ValueError("hash broke")
        self.hashed = True
        return 1


@pytest.mark.parametrize("result, expected", [
    # of different sizes, so that only the note's walk compares the items
    ({"k": EqRaises(lambda: ValueError("eq broke")), "extra": 1}, {"k": 2}),
    ([EqRaises(lambda: ValueError("eq broke")), 1], [2]),
    # the lookup of a key of one dict in the other
    ({"a": 1}, {HashedOnce(): 1, 2: 3}),
], ids=["dict-value", "list-item", "key-hash"])
def test_walk_dropped_when_an_item_raises(result, expected):
    assert insides(result, expected) == []


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
def test_walk_lets_base_exceptions_through(exc_type):
    result = {"k": EqRaises(exc_type), "extra": 1}
    with pytest.raises(exc_type) as info:
        run_runtime(result_at_first_check(result), {"k": 2})
    assert type(info.value.__context__) is AssertionError


def test_walk_of_huge_containers_is_bounded():
    # The walk looks at the first 10,000 items of each; no key is shared.
    result = {i: i for i in range(200_000)}
    expected = {-i: i for i in range(1, 200_000)}
    assert insides(result, expected) == ["missing keys: -1, -2, -3, -4, -5 and more",
                                         "extra keys: 0, 1, 2, 3, 4 and more"]
    assert insides(list(range(200_000)), list(range(200_000)) + [0]) == [
        "the reprs agree in their first 4000 characters"]


@pytest.mark.parametrize("result, expected", [
    (["x" * 1000, "\U0001F600"], ["x" * 1000, "y"]),  # four bytes a character from midway
    ("x" * 3000 + "\U0001F600", "x" * 3000 + "y"),
    (list(range(100_000)), tuple(range(100_000))),
], ids=["widened-list", "widened-str", "huge"])
def test_notes_leave_no_memory_behind(result, expected):
    field = Field(R, record=False, internal_value=expected)
    field.fail_at(FIRST, result)
    args = field.args()

    def calls(n):
        for _ in range(n):
            with pytest.raises(AssertionError):
                FieldTest.runtime_field_test(field, *args)

    calls(20)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        calls(200)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 20_000


# -- display values that can be read only once -----------------------------------

class OwnIterator:
    """An iterator of its own; __iter__ raises `exc` from its third call on
    (the routine's loop and its search make the first two)."""

    def __init__(self, items, exc=None):
        self.items = iter(items)
        self.exc = exc
        self.iter_calls = 0

    def __iter__(self):
        self.iter_calls += 1
        if self.exc is not None and self.iter_calls > 2:
            raise self.exc
        return self

    def __next__(self):
        return next(self.items)


class Reiterable:
    """Has __next__, yet every iter() starts afresh: it can be read twice."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)

    def __next__(self):
        raise StopIteration


def run_simple(display_values, fail=False):
    field = Field(table.SIMPLE)
    if fail:
        field.fail_at(SEARCH, WRONG)
    with pytest.raises(AssertionError) as info:
        tools.run(table.SIMPLE, field, display_values=display_values(field))
    return info.value


def display(field):
    return field.values["display_values"]


HINT = ("  display_values is a one-shot iterator (%s): the routine iterates it twice and "
        "searches it with 'in'; pass a list or a tuple")


@pytest.mark.parametrize("display_values, kind", [
    (lambda f: (v for v in display(f)), "generator"),
    (lambda f: iter(display(f)), "list_iterator"),
    (lambda f: map(lambda v: v, display(f)), "map"),
    (lambda f: OwnIterator(display(f)), "OwnIterator"),
], ids=["generator", "list-iterator", "map", "own-iterator"])
def test_one_shot_display_values_are_named(display_values, kind):
    # The values are right: the first loop used them up, so 'in' finds nothing.
    exc = run_simple(display_values)
    head, returned, shown_values, hint = exc.__notes__[0].split("\n")
    assert head == "simple_field_test, line %d: %s" % (SEARCH, table.SIMPLE.checks[SEARCH])
    assert returned.startswith("  field.to_display(internal_value) returned <")
    assert shown_values.startswith("  display_values is <")
    assert hint == HINT % kind


@pytest.mark.parametrize("display_values", [
    display,
    lambda f: tuple(display(f)),
    lambda f: Reiterable(display(f)),
    # asking iter() for the note raises: no hint, nothing else changes
    lambda f: OwnIterator(display(f), ValueError("iter broke")),
], ids=["list", "tuple", "reiterable", "iter-raises"])
def test_display_values_read_afresh_are_not_named(display_values):
    exc = run_simple(display_values, fail=True)
    assert exc.__context__ is None
    (note,) = exc.__notes__
    assert len(note.split("\n")) == 3 and "one-shot" not in note


def test_iter_raising_base_exception_for_the_note_propagates():
    field = Field(table.SIMPLE)
    with pytest.raises(KeyboardInterrupt) as info:
        tools.run(table.SIMPLE, field, display_values=OwnIterator(display(field),
                                                                   KeyboardInterrupt()))
    assert type(info.value.__context__) is AssertionError


# -- exceptions that only pass through get no note ----------------------------

class NoteAlready(ValueError):
    def __init__(self):
        super().__init__("field says no")
        self.add_note("the field's own note")


def _raising_at(line, exc, which=-1):
    def make():
        field = Field(R)
        field.fail_at(line, Raise(exc), which=which)
        return field
    return make


def _returning_at(line, value):
    def make():
        field = Field(R)
        field.fail_at(line, value)
        return field
    return make


CALL_CHECKS = [n for n in R.checks if not R.checks[n].startswith("isinstance")]


@pytest.mark.parametrize("make, caught", [
    (_raising_at(CALL_CHECKS[0], ValueError("bad db value")), ValueError),
    (_raising_at(CALL_CHECKS[-1], ValueError("bad"), which=0), ValueError),
    # An AssertionError of the field's own is not a failed check.
    (_raising_at(CALL_CHECKS[1], AssertionError("field's")), AssertionError),
    (_returning_at(CALL_CHECKS[0], EqRaises(lambda: LookupError("eq broke"))), LookupError),
    (lambda: Field(R, raise_on_read={"sample": IndexError("no sample")}), IndexError),
], ids=["value-error", "round-trip", "own-assertion", "eq-raises", "sample-read"])
def test_exception_from_the_field_has_no_note(make, caught):
    field = make()
    with pytest.raises(caught) as info:
        tools.run(R, field)
    assert not hasattr(info.value, "__notes__")


def test_field_exception_keeps_its_own_notes_only():
    field = Field(table.SIMPLE)
    loop_check = [n for n in table.SIMPLE.checks if table.SIMPLE.row[n].depth][0]
    field.fail_at(loop_check, Raise(NoteAlready))
    with pytest.raises(NoteAlready) as info:
        tools.run(table.SIMPLE, field)
    assert info.value.__notes__ == ["the field's own note"]


# -- what pytest shows ---------------------------------------------------------

BROKEN_TEST = '''
    import datetime
    from field_test import FieldTest


    class DayField:
        """Dates as "YYYY-MM-DD" in the database, "DD/MM/YYYY" on screen."""
        internal_form = datetime.date
        sample = datetime.date(2024, 2, 29)

        def validate(self, value):
            pass

        def to_db(self, value):
            return value if value is None or isinstance(value, str) else value.isoformat()

        def from_db(self, value):
            if value is None or isinstance(value, datetime.date):
                return value
            # The bug: the day and the month are swapped.
            year, month, day = map(int, value.split("-"))
            return datetime.date(year, day, month)

        to_display = from_display = guess_value = get_value = from_db


    def test_day_field():
        FieldTest.simple_field_test(DayField(), "2024-03-01", datetime.date(2024, 3, 1), [])
'''


def test_pytest_report_shows_the_note_and_the_source_line(tmp_path):
    check = "field.from_db(db_value) == internal_value"
    line = table.SIMPLE.check_line(check)
    (tmp_path / "test_broken_field.py").write_text(textwrap.dedent(BROKEN_TEST))
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "test_broken_field.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    out = proc.stdout
    assert proc.returncode == 1, out + proc.stderr
    assert ">       assert %s\n" % check in out
    assert "E       simple_field_test, line %d: %s\n" % (line, check) in out
    assert "E         field.from_db(db_value) returned datetime.date(2024, 1, 3)\n" in out
    assert "E         internal_value is datetime.date(2024, 3, 1)\n" in out
    assert "%s:%d: AssertionError" % (field_test.__file__, line) in out
