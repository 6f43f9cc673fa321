"""The module's source as its loader gives it: line N is what runs at line N."""

import ast
import inspect
import linecache
import traceback

import pytest

import field_test
from fakes import WRONG, SimpleFake
from field_test import FieldTest


def log(message):
    return f"logging.info({message!r})"


def check(expression):
    return "assert " + expression


# line -> (indent, statement) of every line that holds something. Any line
# not listed here is blank. Written out by hand from the step tables, so a
# drift in either the rendering or the tables shows up here.
STATEMENTS = {
    1: (0, "import logging"),
    4: (0, "class FieldTest:"),
    5: (4, "@classmethod"),
    6: (4, "def simple_field_test(cls, field, db_value, internal_value, display_values):"),
    7: (8, "field.validate(None)"),
    9: (8, log("Testing internal value to db value")),
    10: (8, check("field.to_db(internal_value) == db_value")),
    11: (8, log("Testing db value to internal value")),
    12: (8, check("field.from_db(db_value) == internal_value")),
    13: (8, log("Testing display value to internal value")),
    14: (8, "for value in display_values:"),
    15: (12, check("field.from_display(value) == internal_value")),
    16: (8, log("Testing internal value to display value")),
    17: (8, check("field.to_display(internal_value) in display_values")),
    18: (8, log("Testing guess internal value")),
    19: (8, check("field.guess_value(internal_value) == internal_value")),
    21: (8, log("Testing passthrough to db value")),
    22: (8, check("field.to_db(db_value) == db_value")),
    23: (8, log("Testing passthrough from db value")),
    24: (8, check("field.from_db(internal_value) == internal_value")),
    25: (8, log("Testing passthrough from display value")),
    26: (8, check("field.from_display(internal_value) == internal_value")),
    27: (8, log("Testing passthrough to display value")),
    28: (8, "for value in display_values:"),
    29: (12, check("field.to_display(value) in display_values")),
    31: (8, log("Testing None to db value")),
    32: (8, check("field.to_db(None) is None")),
    33: (8, log("Testing None from db value")),
    34: (8, check("field.from_db(None) is None")),
    35: (8, log("Testing None get value")),
    36: (8, check("field.get_value(None) is None")),
    37: (8, log("Testing None from display value")),
    38: (8, check("field.from_display(None) is None")),
    39: (8, log("Testing None to display value")),
    40: (8, check("field.to_display(None) is None")),
    42: (8, log("Testing Sample value generation")),
    43: (8, "if field.internal_form:"),
    44: (12, log("Testing Sample value infernal value type")),
    45: (12, check("isinstance(field.sample, field.internal_form)")),
    46: (8, log("Testing Sample value to_db from_db routine")),
    47: (8, check("field.from_db(field.to_db(field.sample)) == field.sample")),
    48: (8, log("Testing Sample value to_display from_display routine")),
    49: (8, check("field.from_display(field.to_display(field.sample)) == field.sample")),
    51: (4, "@classmethod"),
    52: (4, "def runtime_field_test(cls, field, db_value, internal_value, runtime_value,"
            " display_value, detail_value, none_value=None):"),
    55: (8, log("Testing db value to internal value")),
    56: (8, check("field.from_db(db_value) == internal_value")),
    57: (8, log("Testing internal value to db value")),
    58: (8, check("field.to_db(internal_value) == db_value")),
    59: (8, log("Testing internal value to display value")),
    60: (8, check("field.to_display(internal_value) == (display_value, none_value)")),
    61: (8, log("Testing internal value to get runtime value")),
    62: (8, check("field.get_value(internal_value) == (internal_value, runtime_value)")),
    63: (8, log("Testing display value to internal value")),
    64: (8, check("field.from_display(display_value, detail_value)"
                  " == (internal_value, runtime_value)")),
    65: (8, log("Testing runtime value to internal value")),
    66: (8, check("field.from_runtime(runtime_value) == internal_value")),
    67: (8, log("Testing display value to internal value")),
    68: (8, check("field.from_display(display_value, none_value)"
                  " == (internal_value, none_value)")),
    69: (8, log("Testing guess internal value")),
    70: (8, check("field.guess_value(internal_value) == (internal_value, none_value)")),
    71: (8, log("Testing guess internal value")),
    72: (8, check("field.guess_value(display_value) == (internal_value, none_value)")),
    73: (8, log("Testing guess detail value")),
    74: (8, check("field.guess_value(detail_value) == (internal_value, runtime_value)")),
    76: (8, log("Testing passthrough from db value")),
    77: (8, check("field.from_db(internal_value) == internal_value")),
    78: (8, log("Testing passthrough to db value")),
    79: (8, check("field.to_db(db_value) == db_value")),
    80: (8, log("Testing passthrough to display value")),
    81: (8, check("field.to_display(display_value) == (display_value, none_value)")),
    82: (8, log("Testing passthrough to display value with detail value")),
    83: (8, check("field.to_display(display_value, detail_value)"
                  " == (display_value, detail_value)")),
    84: (8, log("Testing passthrough get value with runtime value")),
    85: (8, check("field.get_value(internal_value, runtime_value)"
                  " == (internal_value, runtime_value)")),
    86: (8, log("Testing passthrough from display value with runtime")),
    87: (8, check("field.from_display(internal_value, runtime_value)"
                  " == (internal_value, runtime_value)")),
    88: (8, log("Testing passthrough from display value without runtime")),
    89: (8, check("field.from_display(internal_value) == (internal_value, none_value)")),
    91: (8, log("Testing None to db value")),
    92: (8, check("field.to_db(None) is None")),
    93: (8, log("Testing None from db value")),
    94: (8, check("field.from_db(None) is None")),
    95: (8, log("Testing None get value")),
    96: (8, check("field.get_value(None) == (None, None)")),
    97: (8, log("Testing None from display value")),
    98: (8, check("field.from_display(None) == (None, None)")),
    99: (8, log("Testing None to display value")),
    100: (8, check("field.to_display(None) == (None, None)")),
    102: (8, log("Testing Sample value generation")),
    103: (8, "if field.internal_form:"),
    104: (12, log("Testing Sample value infernal value type")),
    105: (12, check("isinstance(field.sample[0], field.internal_form)")),
    106: (8, "if field.runtime_form:"),
    107: (12, log("Testing Sample value runtime value type")),
    108: (12, check("isinstance(field.sample[1], field.runtime_form)")),
    109: (8, log("Testing Sample value to_db from_db routine")),
    110: (8, check("field.from_db(field.to_db(*field.sample)) == field.sample[0]")),
    111: (8, log("Testing Sample value to_display from_display routine")),
    112: (8, check("field.from_display(*field.to_display(*field.sample)) == field.sample")),
}

LAST_LINE = 112

# line -> the asserted expression, for every check of both routines
CHECKS = {line: text[len("assert "):]
          for line, (_, text) in STATEMENTS.items() if text.startswith("assert ")}


def routine_of(line):
    return "simple_field_test" if line < 52 else "runtime_field_test"


@pytest.fixture(scope="module")
def source():
    return field_test.__loader__.get_source(field_test.__name__)


@pytest.fixture(scope="module")
def lines(source):
    return source.splitlines()


def test_table_covers_every_check():
    # Guards the table itself: 17 checks in one routine, 26 in the other.
    assert sum(routine_of(n) == "simple_field_test" for n in CHECKS) == 17
    assert sum(routine_of(n) == "runtime_field_test" for n in CHECKS) == 26


def test_source_has_exactly_the_lines_needed(source, lines):
    assert isinstance(source, str)
    assert len(lines) == LAST_LINE
    assert source.endswith("\n") and not source.endswith("\n\n")


@pytest.mark.parametrize("line", sorted(STATEMENTS))
def test_statement_at_its_line(lines, line):
    indent, statement = STATEMENTS[line]
    assert lines[line - 1] == " " * indent + statement


def test_lines_without_a_statement_are_blank(lines):
    filled = {n for n in range(1, len(lines) + 1) if lines[n - 1].strip()}
    assert filled == set(STATEMENTS)
    assert all(lines[n - 1] == "" for n in range(1, len(lines) + 1) if n not in STATEMENTS)


def test_source_compiles_with_checks_at_their_lines(source):
    tree = ast.parse(source, filename=field_test.__file__)
    compile(tree, field_test.__file__, "exec")
    asserts = {node.lineno: ast.unparse(node.test)
               for node in ast.walk(tree) if isinstance(node, ast.Assert)}
    assert asserts == CHECKS
    logs = sorted(node.lineno for node in ast.walk(tree)
                  if isinstance(node, ast.Call) and ast.unparse(node.func) == "logging.info")
    assert logs == sorted(n for n, (_, s) in STATEMENTS.items() if s.startswith("logging.info("))


def test_rendered_signatures_match_the_routines(source):
    namespace = {}
    exec(compile(source, "<rendered field_test>", "exec", optimize=0), namespace)
    for name in ("simple_field_test", "runtime_field_test"):
        rendered = inspect.signature(getattr(namespace["FieldTest"], name))
        assert rendered == inspect.signature(getattr(FieldTest, name))


def test_source_is_stable_across_calls(source):
    again = field_test.__loader__.get_source(field_test.__name__)
    assert again == source


@pytest.mark.parametrize("name", [
    "os", "field_test.sub", "field_test_", "Field_test", "", "logging",
])
def test_get_source_for_another_name_raises_import_error(name):
    with pytest.raises(ImportError):
        field_test.__loader__.get_source(name)


def test_inspect_getsource_of_the_class(lines):
    text = inspect.getsource(FieldTest)
    assert text.splitlines() == lines[3:LAST_LINE]


def test_linecache_serves_the_module_file():
    linecache.checkcache(field_test.__file__)
    got = linecache.getline(field_test.__file__, 110, field_test.__dict__)
    assert got == " " * 8 + STATEMENTS[110][1] + "\n"


@pytest.mark.parametrize("line, fake", [
    (12, lambda: SimpleFake(fail={("from_db", ("D",)): WRONG})),
    (29, lambda: SimpleFake(fail={("to_display", ("b",)): WRONG})),
    (45, lambda: SimpleFake(internal_form=str)),
])
def test_format_exception_shows_the_assert_line(line, fake):
    linecache.clearcache()  # nothing left over from other tests
    with pytest.raises(AssertionError) as info:
        FieldTest.simple_field_test(fake(), "D", "I", ["a", "b"])
    text = "".join(traceback.format_exception(info.value))
    _, statement = STATEMENTS[line]
    assert (f'  File "{field_test.__file__}", line {line}, in simple_field_test\n'
            f"    {statement}\n") in text
