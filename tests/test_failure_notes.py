"""The note that a failed check carries, and what stays without one. The
note of each check is tested with the checks themselves (test_routines)."""

import subprocess
import sys
import textwrap
import traceback

import pytest

import field_test
from field_test import FieldTest
from support import table
from support.fake import WRONG, Field, Raise

R = table.RUNTIME
FIRST = R.lines(table.CHECK)[0]
SUBJECT = R.exprs[FIRST].left
SUBJECT_TEXT, EXPECTED_TEXT = R.checks[FIRST].split(" == ")


def last_entry(exc):
    return traceback.extract_tb(exc.__traceback__)[-1]


# -- values whose repr() misbehaves ------------------------------------------

class ReprRaises:
    def __init__(self, exc):
        self.exc = exc

    def __repr__(self):
        raise self.exc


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
    args = list(field.args())
    if internal is not None:
        args[R.params.index("internal_value") - 2] = internal
    FieldTest.runtime_field_test(field, *args)


@pytest.mark.parametrize("bad", [
    ReprRaises(ValueError("repr broke")),
    ReprRaises(RecursionError()),
    ReprIs(5),              # repr() must return str: TypeError
    ReprIs("\ud800"),       # a str that cannot be encoded
], ids=["ValueError", "RecursionError", "non-str", "lone-surrogate"])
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
    assert exc.args == () and last_entry(exc).lineno == FIRST
    assert exc.__context__ is None and exc.__cause__ is None  # repr's error is dropped
    (note,) = exc.__notes__
    head, got, expected = note.split("\n")
    assert head == "%s, line %d: %s" % (R.name, FIRST, R.checks[FIRST])
    # The value that could not be shown gets some placeholder; the other is intact.
    got_prefix, expected_prefix = "  %s returned " % SUBJECT_TEXT, "  %s is " % EXPECTED_TEXT
    assert got.startswith(got_prefix) and expected.startswith(expected_prefix)
    if side == "result":
        assert got[len(got_prefix):].strip()
        assert expected == expected_prefix + repr(field.values[EXPECTED_TEXT])
    else:
        assert got == got_prefix + repr(WRONG)
        assert expected[len(expected_prefix):].strip()
    assert "repr broke" not in note and "\ud800" not in note


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
def test_repr_raising_base_exception_propagates(exc_type):
    with pytest.raises(exc_type):
        run_runtime(result_at_first_check(ReprRaises(exc_type())))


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


# -- exceptions that only pass through get no note ----------------------------

class EqRaises:
    def __eq__(self, other):
        raise LookupError("eq broke")

    __hash__ = None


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
    (_returning_at(CALL_CHECKS[0], EqRaises()), LookupError),
    (lambda: Field(R, raise_on_read={"sample": IndexError("no sample")}), IndexError),
], ids=["value-error", "round-trip", "own-assertion", "eq-raises", "sample-read"])
def test_exception_from_the_field_has_no_note(make, caught):
    field = make()
    with pytest.raises(caught) as info:
        FieldTest.runtime_field_test(field, *field.args())
    assert not hasattr(info.value, "__notes__")


def test_field_exception_keeps_its_own_notes_only():
    field = Field(table.SIMPLE)
    loop_check = [n for n in table.SIMPLE.checks if table.SIMPLE.row[n].depth][0]
    field.fail_at(loop_check, Raise(NoteAlready))
    with pytest.raises(NoteAlready) as info:
        FieldTest.simple_field_test(field, *field.args())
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
    line = [n for n, text in table.SIMPLE.checks.items() if text == check][0]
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
