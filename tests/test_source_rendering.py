"""The module's source as its loader gives it: line N is what runs at line N."""

import ast
import inspect
import linecache
import traceback

import pytest

import field_test
from field_test import FieldTest
from support import table
from support.fake import Field


@pytest.fixture(scope="module")
def source():
    return field_test.__loader__.get_source(field_test.__name__)


def test_source_is_the_table_rendered(source):
    assert isinstance(source, str)
    # line by line first, for a readable difference
    assert source.splitlines() == table.render().splitlines()
    assert source == table.render()


def test_source_compiles_with_checks_and_log_steps_at_their_lines(source):
    tree = ast.parse(source, filename=field_test.__file__)
    compile(tree, field_test.__file__, "exec")
    asserts = {node.lineno: ast.unparse(node.test)
               for node in ast.walk(tree) if isinstance(node, ast.Assert)}
    assert asserts == {**table.SIMPLE.checks, **table.RUNTIME.checks}
    logs = {node.lineno: node.args[0].value for node in ast.walk(tree)
            if isinstance(node, ast.Call) and ast.unparse(node.func) == "logging.info"}
    assert logs == {**table.SIMPLE.messages, **table.RUNTIME.messages}


def test_rendered_signatures_match_the_routines(source):
    namespace = {}
    exec(compile(source, "<rendered field_test>", "exec", optimize=0), namespace)
    for r in table.ROUTINES:
        rendered = inspect.signature(getattr(namespace["FieldTest"], r.name))
        assert rendered == inspect.signature(getattr(FieldTest, r.name))


def test_source_is_stable_across_calls(source):
    again = field_test.__loader__.get_source(field_test.__name__)
    assert again == source


@pytest.mark.parametrize("name", [
    "os", "field_test.sub", "field_test_", "Field_test", "", "logging",
])
def test_get_source_for_another_name_raises_import_error(name):
    with pytest.raises(ImportError):
        field_test.__loader__.get_source(name)


def test_inspect_getsource_of_the_class(source):
    text = inspect.getsource(FieldTest)
    assert text.splitlines() == source.splitlines()[table.CLASS_LINE - 1:table.LAST_LINE]


def test_linecache_serves_the_module_file():
    linecache.checkcache(field_test.__file__)
    line = table.RUNTIME.lines(table.CHECK)[-2]
    got = linecache.getline(field_test.__file__, line, field_test.__dict__)
    assert got == " " * 8 + table.statement(table.RUNTIME.row[line]) + "\n"


R = table.SIMPLE
SHOWN = [R.lines(table.CHECK)[1],                                      # a plain check
         [n for n in R.checks if R.row[n].depth][-1],                  # in a loop
         [n for n, t in R.checks.items() if t.startswith("isinstance")][0]]


@pytest.mark.parametrize("line", SHOWN)
def test_format_exception_shows_the_assert_line(line):
    linecache.clearcache()  # nothing left over from other tests
    field = Field(R)
    field.fail_at(line)
    with pytest.raises(AssertionError) as info:
        FieldTest.simple_field_test(field, *field.args())
    text = "".join(traceback.format_exception(info.value))
    row = R.row[line]
    assert (f'  File "{field_test.__file__}", line {line}, in {R.name}\n'
            f"    {table.statement(row)}\n") in text
