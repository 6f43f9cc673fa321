"""What only runtime_field_test does: pairs, the two independent branches
and the round trips with unpacked samples."""

import functools

import pytest

from support import fake, plain, table, tools
from support.fake import Field
from support.versions import expected

R = table.RUNTIME
INTERNAL_CHECK, RUNTIME_CHECK = [n for n, t in R.checks.items() if t.startswith("isinstance")]
DB_TRIP, DISPLAY_TRIP = [n for n, t in R.checks.items()
                         if t.startswith("field.from_") and "field.sample" in t]
FIRST_PAIR = [n for n, t in R.checks.items() if t.endswith("(display_value, none_value)")][0]


run = functools.partial(tools.run, R)


class AlwaysEqual:
    def __eq__(self, other):
        return True

    __hash__ = None


def test_nan_inside_pairs_counts_as_equal_to_itself(log_records):
    # Scalar checks get results that equal anything; pair checks get the very
    # NaN object back, which tuple equality accepts by identity.
    nan = float("nan")
    field = Field(R, internal_value=nan)
    for line, text in R.checks.items():
        if text.endswith("== internal_value") or line == DB_TRIP:
            field.fail_at(line, AlwaysEqual())
    assert run(field) is None
    assert tools.log_view(log_records) == tools.expected_log(R)


def test_pair_compared_with_a_list_fails(log_records):
    field = Field(R)
    key = field.fail_at(FIRST_PAIR, None)
    field.fail_args[key] = list(field.answer(*key))
    with pytest.raises(AssertionError) as info:
        run(field)
    assert tools.routine_lines(info.value, R) == [FIRST_PAIR]
    assert tools.log_view(log_records) == tools.expected_log(R, before=FIRST_PAIR)


class SubTuple(tuple):
    pass


class TupleEqualToAll(tuple):
    def __eq__(self, other):
        return True

    __hash__ = tuple.__hash__


NONE_PAIR = [n for n, t in R.checks.items() if t.endswith("== (None, None)")][0]

# What a pair check gets instead of its pair, made from the pair itself.
PAIR_RESULTS = [
    pytest.param(lambda p: p, id="the-pair"),
    pytest.param(lambda p: (), id="empty"),
    pytest.param(lambda p: p[:1], id="first-item-only"),
    pytest.param(lambda p: p + (None,), id="third-item-none"),
    pytest.param(lambda p: p + p[:1], id="third-item-repeated"),
    pytest.param(list, id="list"),
    pytest.param(SubTuple, id="subclass"),
    pytest.param(lambda p: SubTuple(p + (None,)), id="subclass-third-item"),
    pytest.param(lambda p: TupleEqualToAll(p + (None,)), id="subclass-equal-to-all-third-item"),
    pytest.param(lambda p: tuple(reversed(p)), id="reversed"),
]


@pytest.mark.parametrize("make", PAIR_RESULTS)
@pytest.mark.parametrize("line", [FIRST_PAIR, NONE_PAIR])
def test_pair_check_holds_where_plain_python_holds(line, make):
    """Only what equals the pair as Python's == decides passes: a tuple of
    another length fails, whatever its first two items."""
    def outcome(cls):
        field = Field(R)
        key = field.fail_at(line, None)
        field.fail_args[key] = make(field.answer(*key))
        try:
            run(field, cls=cls)
        except AssertionError as exc:
            return [tb.tb_lineno for tb in tools.entries(exc.__traceback__)
                    if tb.tb_frame.f_code.co_name == R.name]
        return "passed"

    native, same = outcome(None), outcome(plain.FieldTest())
    assert native == same
    assert native in ("passed", [line])


# ---------------------------------------------------------------- the sample

def _pair():
    return fake.default_sample(R)


SAMPLE = _pair()

SAMPLE_CASES = [
    # field arguments, outcome: None (passes) or (exception type, line)
    pytest.param(dict(sample=list(SAMPLE)), None, id="list"),
    pytest.param(dict(sample=list(SAMPLE), fail={("from_display", 6): SAMPLE}),
                 (AssertionError, DISPLAY_TRIP), id="list-vs-tuple-result"),
    pytest.param(dict(sample=lambda: tuple(list(SAMPLE))), None, id="fresh-tuple-each-read"),
    # the db round trip compares with item 0 of its second read, the display
    # round trip round-trips its own reads
    pytest.param(dict(sample_reads=[SAMPLE, SAMPLE, (8, "x"), (8, "y"), (9, "z"), (9, "z")]),
                 None, id="read-anew"),
    pytest.param(dict(sample_reads=[SAMPLE, SAMPLE, SAMPLE, (8, "seven")]),
                 (AssertionError, DB_TRIP), id="second-read-differs"),
    pytest.param(dict(sample=SAMPLE[:1]), (IndexError, RUNTIME_CHECK), id="one-item"),
    pytest.param(dict(sample=1), (TypeError, INTERNAL_CHECK), id="int-with-internal-form"),
    pytest.param(dict(internal_form=3), (TypeError, INTERNAL_CHECK),
                 id="internal-form-not-a-class"),
    pytest.param(dict(runtime_form="str"), (TypeError, RUNTIME_CHECK),
                 id="runtime-form-not-a-class"),
]


def sample_field(kwargs):
    if kwargs.get("sample") == 1:
        field = Field(R)
        field._sample = 1  # only the routine sees the int; the answers are for a pair
        return field
    return Field(R, **kwargs)


@pytest.mark.parametrize("kwargs, outcome", SAMPLE_CASES)
def test_sample(kwargs, outcome, log_records):
    field = sample_field(kwargs)
    if outcome is None:
        assert run(field) is None
        assert tools.log_view(log_records) == tools.expected_log(R)
        return
    exc_type, line = outcome
    with pytest.raises(exc_type) as info:
        run(field)
    exc = info.value
    assert type(exc) is exc_type
    assert tools.routine_lines(exc, R) == [line]
    assert tools.log_view(log_records) == tools.expected_log(R, before=line)
    if exc_type is not AssertionError:
        # the interpreter's own wording for the same operation
        assert str(exc) == plain.message(R, sample_field(kwargs))


@pytest.mark.parametrize("line, kwargs, value", [
    (DB_TRIP, dict(internal_form=None, runtime_form=None), 1),
    (DISPLAY_TRIP, {}, 2.5),
], ids=["db-trip", "display-trip"])
def test_unpacking_a_non_iterable(line, kwargs, value, log_records):
    def make():
        field = Field(R, **kwargs)
        if line == DB_TRIP:
            field._sample = value  # what the routine reads; the answers stay for a pair
        else:
            field.fail_at(line, value, which=0)
        return field

    field = make()
    fetched = [(e.kind, e.name, e.args, e.line) for e in R.model(Field(R, **kwargs))
               if e.row == line and e.kind == "get"][:3]
    with pytest.raises(TypeError) as info:
        run(field)
    assert tools.routine_lines(info.value, R) == [line]
    # the interpreter's own wording, which names the type, and the member
    # where this interpreter names the callee
    callee = "to_db" if line == DB_TRIP else "from_display"
    assert str(info.value) == plain.message(R, make())
    assert type(value).__name__ in str(info.value)
    assert ("Field.%s()" % callee in str(info.value)) == expected.star_error_names_callee
    assert tools.log_view(log_records) == tools.expected_log(
        R, before=line, skip_forms=tuple(kwargs))
    if line == DB_TRIP:
        # from_db, to_db and the sample were fetched, but to_db never called
        assert field.lines()[-3:] == fetched
        assert field.calls_of("to_db")[-1] != (value,)
