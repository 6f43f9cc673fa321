"""The note that a failed check carries, and what stays without one."""

import subprocess
import sys
import textwrap
import traceback

import pytest

import field_test
from fakes import WRONG, LogRecorder, Raise, RuntimeFake, SimpleFake
from field_test import FieldTest
from test_source_rendering import CHECKS, routine_of

DISPLAYS = ["a", "b"]


def simple(**kwargs):
    def run(field=None):
        field = field or SimpleFake(**kwargs)
        FieldTest.simple_field_test(field, "D", "I", DISPLAYS)
    run.make = lambda: SimpleFake(**kwargs)
    run.args = ("D", "I", DISPLAYS)
    return run


def runtime(**kwargs):
    # none_value "N" rather than None, so that the note shows which value it used
    def run(field=None):
        field = field or RuntimeFake(none="N", **kwargs)
        FieldTest.runtime_field_test(field, "D", "I", "R", "V", "T", "N")
    run.make = lambda: RuntimeFake(none="N", **kwargs)
    run.args = ("D", "I", "R", "V", "T", "N")
    return run


def failing(member, *args):
    return {"fail": {(member, args): WRONG}}


def failing_call(member, n):
    # For the round trips, whose arguments are made inside the routine.
    return {"fail": {(member, n): WRONG}}


def returned(subject, shown="WRONG"):
    return f"{subject} returned {shown}"


# line -> (how to make the field fail there, lines the note must show).
# The field is correct everywhere else, so the routine reaches that line.
CASES = {
    10: (simple(**failing("to_db", "I")),
         [returned("field.to_db(internal_value)"), "db_value is 'D'"]),
    12: (simple(**failing("from_db", "D")),
         [returned("field.from_db(db_value)"), "internal_value is 'I'"]),
    # The second element fails, so the note must name that one.
    15: (simple(**failing("from_display", "b")),
         ["value is 'b'", returned("field.from_display(value)"), "internal_value is 'I'"]),
    17: (simple(**failing("to_display", "I")),
         [returned("field.to_display(internal_value)"), "display_values is ['a', 'b']"]),
    19: (simple(**failing("guess_value", "I")),
         [returned("field.guess_value(internal_value)"), "internal_value is 'I'"]),
    22: (simple(**failing("to_db", "D")),
         [returned("field.to_db(db_value)"), "db_value is 'D'"]),
    24: (simple(**failing("from_db", "I")),
         [returned("field.from_db(internal_value)"), "internal_value is 'I'"]),
    26: (simple(**failing("from_display", "I")),
         [returned("field.from_display(internal_value)"), "internal_value is 'I'"]),
    29: (simple(**failing("to_display", "b")),
         ["value is 'b'", returned("field.to_display(value)"), "display_values is ['a', 'b']"]),
    32: (simple(**failing("to_db", None)), [returned("field.to_db(None)")]),
    34: (simple(**failing("from_db", None)), [returned("field.from_db(None)")]),
    36: (simple(**failing("get_value", None)), [returned("field.get_value(None)")]),
    38: (simple(**failing("from_display", None)), [returned("field.from_display(None)")]),
    40: (simple(**failing("to_display", None)), [returned("field.to_display(None)")]),
    45: (simple(internal_form=str),
         ["field.sample is 5 (type int)", "field.internal_form is <class 'str'>"]),
    47: (simple(**failing_call("from_db", 4)),
         [returned("field.from_db(field.to_db(field.sample))"), "field.sample is 5"]),
    49: (simple(**failing_call("from_display", 5)),
         [returned("field.from_display(field.to_display(field.sample))"), "field.sample is 5"]),

    56: (runtime(**failing("from_db", "D")),
         [returned("field.from_db(db_value)"), "internal_value is 'I'"]),
    58: (runtime(**failing("to_db", "I")),
         [returned("field.to_db(internal_value)"), "db_value is 'D'"]),
    60: (runtime(**failing("to_display", "I")),
         [returned("field.to_display(internal_value)"), "(display_value, none_value) is ('V', 'N')"]),
    62: (runtime(**failing("get_value", "I")),
         [returned("field.get_value(internal_value)"),
          "(internal_value, runtime_value) is ('I', 'R')"]),
    64: (runtime(**failing("from_display", "V", "T")),
         [returned("field.from_display(display_value, detail_value)"),
          "(internal_value, runtime_value) is ('I', 'R')"]),
    66: (runtime(**failing("from_runtime", "R")),
         [returned("field.from_runtime(runtime_value)"), "internal_value is 'I'"]),
    68: (runtime(**failing("from_display", "V", "N")),
         [returned("field.from_display(display_value, none_value)"),
          "(internal_value, none_value) is ('I', 'N')"]),
    70: (runtime(**failing("guess_value", "I")),
         [returned("field.guess_value(internal_value)"), "(internal_value, none_value) is ('I', 'N')"]),
    72: (runtime(**failing("guess_value", "V")),
         [returned("field.guess_value(display_value)"), "(internal_value, none_value) is ('I', 'N')"]),
    74: (runtime(**failing("guess_value", "T")),
         [returned("field.guess_value(detail_value)"),
          "(internal_value, runtime_value) is ('I', 'R')"]),
    77: (runtime(**failing("from_db", "I")),
         [returned("field.from_db(internal_value)"), "internal_value is 'I'"]),
    79: (runtime(**failing("to_db", "D")),
         [returned("field.to_db(db_value)"), "db_value is 'D'"]),
    81: (runtime(**failing("to_display", "V")),
         [returned("field.to_display(display_value)"), "(display_value, none_value) is ('V', 'N')"]),
    83: (runtime(**failing("to_display", "V", "T")),
         [returned("field.to_display(display_value, detail_value)"),
          "(display_value, detail_value) is ('V', 'T')"]),
    85: (runtime(**failing("get_value", "I", "R")),
         [returned("field.get_value(internal_value, runtime_value)"),
          "(internal_value, runtime_value) is ('I', 'R')"]),
    87: (runtime(**failing("from_display", "I", "R")),
         [returned("field.from_display(internal_value, runtime_value)"),
          "(internal_value, runtime_value) is ('I', 'R')"]),
    89: (runtime(**failing("from_display", "I")),
         [returned("field.from_display(internal_value)"),
          "(internal_value, none_value) is ('I', 'N')"]),
    92: (runtime(**failing("to_db", None)), [returned("field.to_db(None)")]),
    94: (runtime(**failing("from_db", None)), [returned("field.from_db(None)")]),
    96: (runtime(**failing("get_value", None)),
         [returned("field.get_value(None)"), "(None, None) is (None, None)"]),
    98: (runtime(**failing("from_display", None)),
         [returned("field.from_display(None)"), "(None, None) is (None, None)"]),
    100: (runtime(**failing("to_display", None)),
          [returned("field.to_display(None)"), "(None, None) is (None, None)"]),
    105: (runtime(internal_form=str),
          ["field.sample[0] is 7 (type int)", "field.internal_form is <class 'str'>"]),
    108: (runtime(runtime_form=int),
          ["field.sample[1] is 'seven' (type str)", "field.runtime_form is <class 'int'>"]),
    110: (runtime(**failing_call("from_db", 4)),
          [returned("field.from_db(field.to_db(*field.sample))"), "field.sample[0] is 7"]),
    112: (runtime(**failing_call("from_display", 6)),
          [returned("field.from_display(*field.to_display(*field.sample))"),
           "field.sample is (7, 'seven')"]),
}


def failure(run, field=None):
    with pytest.raises(AssertionError) as info:
        run(field)
    return info.value


def last_entry(exc):
    return traceback.extract_tb(exc.__traceback__)[-1]


def test_cases_cover_every_check():
    assert sorted(CASES) == sorted(CHECKS)


@pytest.mark.parametrize("line", sorted(CASES))
def test_note_of_each_check(line):
    run, shows = CASES[line]
    exc = failure(run)
    assert type(exc) is AssertionError
    assert exc.args == () and str(exc) == ""
    where = last_entry(exc)
    assert (where.name, where.lineno) == (routine_of(line), line)

    assert len(exc.__notes__) == 1
    head, *body = exc.__notes__[0].split("\n")
    assert head == f"{routine_of(line)}, line {line}: {CHECKS[line]}"
    assert all(entry.startswith("  ") for entry in body), body
    shown = [entry[2:] for entry in body]
    missing = [s for s in shows if s not in shown]
    assert not missing, shown


@pytest.mark.parametrize("line", sorted(CASES))
def test_rendered_source_fails_at_the_same_line(line):
    # The Python rendering, run on an equally broken field, must stop at the
    # same assert: the note's text then is the line a reader finds there.
    namespace = {}
    source = field_test.__loader__.get_source(field_test.__name__)
    exec(compile(source, "<rendered>", "exec", optimize=0), namespace)
    run, _ = CASES[line]
    routine = getattr(namespace["FieldTest"], routine_of(line))
    with pytest.raises(AssertionError) as info:
        routine(run.make(), *run.args)
    assert last_entry(info.value).lineno == line


def test_notes_do_not_pile_up_across_calls():
    run, _ = CASES[56]
    first, second = failure(run), failure(run)
    assert first is not second
    assert len(first.__notes__) == len(second.__notes__) == 1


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


def result_at_56(value):
    """Runtime field whose from_db(db_value) hands back ``value``."""
    return RuntimeFake(none="N", fail={("from_db", ("D",)): value})


def run_runtime(field, internal="I"):
    FieldTest.runtime_field_test(field, "D", internal, "R", "V", "T", "N")


@pytest.mark.parametrize("bad", [
    ReprRaises(ValueError("repr broke")),
    ReprRaises(RecursionError()),
    ReprIs(5),              # repr() must return str: TypeError
    ReprIs("\ud800"),       # a str that cannot be encoded
], ids=["ValueError", "RecursionError", "non-str", "lone-surrogate"])
@pytest.mark.parametrize("side", ["result", "expected"])
def test_unusable_repr_shows_a_placeholder(bad, side):
    if side == "result":
        field, internal = result_at_56(bad), "I"
    else:
        # from_db gives WRONG, which is not equal to the odd internal value
        field, internal = RuntimeFake(none="N", fail={("from_db", ("D",)): WRONG}), bad
    with pytest.raises(AssertionError) as info:
        run_runtime(field, internal)
    exc = info.value
    assert exc.args == () and last_entry(exc).lineno == 56
    assert exc.__context__ is None and exc.__cause__ is None  # repr's error is dropped
    (note,) = exc.__notes__
    head, got, expected = note.split("\n")
    assert head == "runtime_field_test, line 56: field.from_db(db_value) == internal_value"
    # The value that could not be shown gets some placeholder; the other is intact.
    got_prefix, expected_prefix = "  field.from_db(db_value) returned ", "  internal_value is "
    assert got.startswith(got_prefix) and expected.startswith(expected_prefix)
    if side == "result":
        assert got[len(got_prefix):].strip()
        assert expected == expected_prefix + "'I'"
    else:
        assert got == got_prefix + "WRONG"
        assert expected[len(expected_prefix):].strip()
    assert "repr broke" not in note and "\ud800" not in note


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
def test_repr_raising_base_exception_propagates(exc_type):
    with pytest.raises(exc_type):
        run_runtime(result_at_56(ReprRaises(exc_type())))


@pytest.mark.parametrize("char", ["x", "é", "\U0001F600"])
def test_long_repr_is_cut_with_a_marker(char):
    full = repr(char * 5000)
    with pytest.raises(AssertionError) as info:
        run_runtime(result_at_56(char * 5000))
    (note,) = info.value.__notes__
    prefix = "  field.from_db(db_value) returned "
    (line,) = [e for e in note.split("\n") if e.startswith(prefix)]
    shown = line[len(prefix):]
    assert len(shown) < 300
    kept = 0
    while kept < len(shown) and shown[kept] == full[kept]:
        kept += 1
    assert kept >= 100, shown          # a useful part of the repr is shown
    assert shown[kept:], shown         # followed by a marker that says it was cut
    assert "\ufffd" not in note        # cut between characters, not inside one
    assert note.split("\n")[-1] == "  internal_value is 'I'"


def test_short_repr_is_not_cut():
    text = "y" * 150
    with pytest.raises(AssertionError) as info:
        run_runtime(result_at_56(text))
    assert f"  field.from_db(db_value) returned {text!r}" in info.value.__notes__[0].split("\n")


# -- exceptions that only pass through get no note ----------------------------

class EqRaises:
    def __eq__(self, other):
        raise LookupError("eq broke")

    __hash__ = None


class NoteAlready(ValueError):
    def __init__(self):
        super().__init__("field says no")
        self.add_note("the field's own note")


@pytest.mark.parametrize("make, caught", [
    (lambda: RuntimeFake(fail={("from_db", ("D",)): Raise(ValueError("bad db value"))}), ValueError),
    (lambda: RuntimeFake(fail={("from_runtime", ("R",)): Raise(ValueError("bad"))}), ValueError),
    # An AssertionError of the field's own is not a failed check.
    (lambda: RuntimeFake(fail={("to_db", ("I",)): Raise(AssertionError("field's"))}), AssertionError),
    (lambda: RuntimeFake(fail={("from_db", ("D",)): EqRaises()}), LookupError),
    (lambda: RuntimeFake(raise_on_read={"sample": IndexError("no sample")}), IndexError),
])
def test_exception_from_the_field_has_no_note(make, caught):
    with pytest.raises(caught) as info:
        FieldTest.runtime_field_test(make(), "D", "I", "R", "V", "T")
    assert not hasattr(info.value, "__notes__")


def test_field_exception_keeps_its_own_notes_only():
    field = SimpleFake(fail={("from_display", ("b",)): Raise(NoteAlready())})
    with pytest.raises(NoteAlready) as info:
        FieldTest.simple_field_test(field, "D", "I", DISPLAYS)
    assert info.value.__notes__ == ["the field's own note"]


def test_exception_from_logging_has_no_note(monkeypatch):
    monkeypatch.setattr(field_test, "logging", LogRecorder(fail_at=3, exc=RuntimeError("log")))
    with pytest.raises(RuntimeError) as info:
        FieldTest.simple_field_test(SimpleFake(), "D", "I", DISPLAYS)
    assert not hasattr(info.value, "__notes__")
    entries = traceback.extract_tb(info.value.__traceback__)
    assert [(e.name, e.lineno) for e in entries if e.filename == field_test.__file__] == [
        ("simple_field_test", 13)]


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
    (tmp_path / "test_broken_field.py").write_text(textwrap.dedent(BROKEN_TEST))
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "test_broken_field.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    out = proc.stdout
    assert proc.returncode == 1, out + proc.stderr
    assert ">       assert field.from_db(db_value) == internal_value\n" in out
    assert "E       simple_field_test, line 12: field.from_db(db_value) == internal_value\n" in out
    assert "E         field.from_db(db_value) returned datetime.date(2024, 1, 3)\n" in out
    assert "E         internal_value is datetime.date(2024, 3, 1)\n" in out
    assert f"{field_test.__file__}:12: AssertionError" in out
