"""The installed type stub: found by mypy, true to the module, strict on calls and on fields."""

import importlib.util
import os
import pathlib
import re
import shutil
import site
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
REPO_STUB = ROOT / "stubs" / "field_test-stubs" / "__init__.pyi"
EXAMPLE_FIELDS = ROOT / "examples" / "fields.py"

needs_mypy = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None,
    reason="mypy is not installed for this interpreter (it comes with the 'test' extra:"
           " pip install '.[test]')",
)


def installed_stub():
    # Beside the installed binary, in the same site-packages.
    site_dir = pathlib.Path(importlib.util.find_spec("field_test").origin).parent
    path = site_dir / "field_test-stubs" / "__init__.pyi"
    return path if path.is_file() else None


def in_site_packages(path):
    places = [*site.getsitepackages(), site.getusersitepackages()]
    return path.resolve().parent.parent in {pathlib.Path(p).resolve() for p in places}


def test_stub_is_installed_and_current():
    path = installed_stub()
    assert path is not None, "field_test-stubs is not in site-packages: reinstall the package"
    assert path.read_text() == REPO_STUB.read_text(), "installed stub is stale: reinstall"


@pytest.fixture(scope="module")
def mypy_env(tmp_path_factory):
    # Nothing from this checkout may stand in for the installed stub.
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    stub = installed_stub()
    if stub is not None and not in_site_packages(stub):
        # An editable install keeps the stub in its build tree, where mypy
        # does not look for stub packages; it gets that file as a plain stub.
        shim = tmp_path_factory.mktemp("editable-stub")
        shutil.copyfile(stub, shim / "field_test.pyi")
        env["MYPYPATH"] = str(shim)
    return env


@pytest.fixture(scope="module")
def mypy(tmp_path_factory, mypy_env):
    cache = tmp_path_factory.mktemp("mypy-cache")

    def run(*args, cwd):
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--cache-dir", str(cache), "--no-error-summary",
             "--hide-error-context", "--no-color-output", *args],
            cwd=cwd, env=mypy_env, capture_output=True, text=True, timeout=300,
        )
    return run


def reported(output, filename):
    """{line: [(kind, text), ...]} of what mypy said about filename."""
    found = {}
    pattern = r"^%s:(\d+): (error|note): (.*)$" % re.escape(filename)
    for match in re.finditer(pattern, output, re.M):
        found.setdefault(int(match[1]), []).append((match[2], match[3]))
    return found


def error_lines(output, filename):
    return sorted(line for line, said in reported(output, filename).items()
                  if any(kind == "error" for kind, _ in said))


# The example fields carry no annotations; under --strict their shape is
# checked against the stub, not their missing annotations.
STRICT_CONFIG = """\
[mypy]
strict = True
untyped_calls_exclude = fields

[mypy-fields]
ignore_errors = True
"""


def strict_workspace(path):
    shutil.copyfile(EXAMPLE_FIELDS, path / "fields.py")
    (path / "mypy.ini").write_text(STRICT_CONFIG)


GOOD = '''
    import datetime
    from decimal import Decimal
    from typing import Any

    import field_test
    from field_test import FieldTest

    from fields import DateField, Money, MoneyField

    DATE = datetime.date(2024, 3, 1)
    AMOUNT = Decimal("1234.50")
    DATES = ["01/03/2024", "1/3/2024", "01.03.2024", "1 Mar 2024"]

    FieldTest.simple_field_test(DateField(), "2024-03-01", DATE, DATES)
    FieldTest.runtime_field_test(MoneyField("EUR"), 123450, AMOUNT, Money(AMOUNT, "EUR"),
                                 "1,234.50", "1,234.50 EUR")
    # Every method of a runtime field also takes the one argument of the simple routine.
    FieldTest.simple_field_test(MoneyField(), 1999, Decimal("19.99"), ("19.99",))
    FieldTest.simple_field_test(field=DateField(), db_value="2024-03-01", internal_value=DATE,
                                display_values=tuple(DATES))
    FieldTest().simple_field_test(DateField(), "2024-03-01", DATE, [])
    FieldTest.runtime_field_test(MoneyField(), 123450, AMOUNT, None, "1,234.50", "", "")
    FieldTest.runtime_field_test(MoneyField(), 123450, AMOUNT, None, "1,234.50", "",
                                 none_value=None)


    class Flags:
        """Annotated, narrower types than the stub's, a property and *args: all fit."""

        internal_form = int
        runtime_form = None

        @property
        def sample(self) -> tuple[int, str]:
            return 3, "three"

        def to_db(self, *values: int | str | None) -> str | None:
            return None if values[0] is None else str(values[0])

        def from_db(self, value: str | None) -> int | None:
            return None if value is None else int(value)

        def to_display(self, value: Any, detail: str | None = None) -> tuple[str | None, str | None]:
            return (None, None) if value is None else (str(value), detail)

        def from_display(self, value: Any, extra: Any = None) -> tuple[Any, Any]:
            return (None, None) if value is None else (int(value), extra)

        def get_value(self, value: Any, runtime: Any = None) -> tuple[Any, Any]:
            return value, runtime

        def guess_value(self, value: Any) -> tuple[Any, None]:
            return value, None

        def from_runtime(self, value: str) -> int:
            return len(value)


    FieldTest.runtime_field_test(Flags(), "3", 3, "three", "3", "three")
    field_test.logging.info("the module's logging is the logging module")
'''


@needs_mypy
def test_mypy_accepts_correct_calls(mypy, tmp_path):
    strict_workspace(tmp_path)
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    proc = mypy("--config-file", "mypy.ini", "good.py", cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip() == ""


@needs_mypy
def test_examples_type_check_clean(mypy, tmp_path):
    # Copies, so that nothing beside them in the checkout is read; the
    # examples call both routines on their fields, so the stub's protocols
    # are checked against real fields too.
    for path in (ROOT / "examples").glob("*.py"):
        shutil.copyfile(path, tmp_path / path.name)
    proc = mypy(".", cwd=tmp_path)
    assert (proc.returncode, proc.stdout + proc.stderr) == (0, "")


# Each wrong call and a name its error must mention; `date` is a correct field.
BAD = [
    ('FieldTest.simple_field_test(date, 1, 1, [], bogus=1)', '"bogus"'),
    ('FieldTest.simple_field_test(date, 1, 1)', '"display_values"'),
    ('FieldTest.simple_field_test(date, 1, 1, [], display_value=[])', '"display_value"'),
    ('FieldTest.runtime_field_test(money, 1, 1, 1, "1")', '"detail_value"'),
    ('FieldTest.runtime_field_test(money, 1, 1, 1, "1", "1", none=None)', '"none"'),
    ('FieldTest.runtime_field_test(money, 1, 1, 1, "1", "1", None, None)', "Too many"),
    ('FieldTest.no_such_check(date)', '"no_such_check"'),
]
BAD_HEADER = [
    "from field_test import FieldTest",
    "from fields import DateField, MoneyField",
    "date = DateField()",
    "money = MoneyField()",
]


@needs_mypy
def test_mypy_rejects_wrong_calls(mypy, tmp_path):
    shutil.copyfile(EXAMPLE_FIELDS, tmp_path / "fields.py")
    (tmp_path / "bad.py").write_text("\n".join(BAD_HEADER + [call for call, _ in BAD]) + "\n")
    proc = mypy("--follow-imports=silent", "bad.py", cwd=tmp_path)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    said = reported(proc.stdout, "bad.py")
    lines = {len(BAD_HEADER) + 1 + i: mentioned for i, (_, mentioned) in enumerate(BAD)}
    # Exactly the wrong calls, each for its own reason; in particular no
    # complaint that the module has no stub at line 1.
    assert error_lines(proc.stdout, "bad.py") == sorted(lines), proc.stdout
    for number, mentioned in lines.items():
        assert any(mentioned in text for kind, text in said[number] if kind == "error"), \
            (number, said[number])


# How the routines call the field's methods, from the check tables of
# README.md: the numbers of positional arguments each is called with.
SIMPLE_CALLS = {"validate": {1}, "to_db": {1}, "from_db": {1}, "to_display": {1},
                "from_display": {1}, "guess_value": {1}, "get_value": {1}}
RUNTIME_CALLS = {"to_db": {1, 2}, "from_db": {1}, "to_display": {1, 2}, "from_display": {1, 2},
                 "get_value": {1, 2}, "guess_value": {1}, "from_runtime": {1}}
# runtime_field_test compares these methods' results with tuples.
PAIRS = {"to_display", "from_display", "get_value", "guess_value"}

ROUTINES = {
    "simple": dict(
        calls=SIMPLE_CALLS, pairs=set(),
        attributes={"sample": "int = 1", "internal_form": "type[int] = int"},
        call='FieldTest.simple_field_test({}(), "1", 1, ["1"])'),
    "runtime": dict(
        calls=RUNTIME_CALLS, pairs=PAIRS,
        attributes={"sample": 'tuple[int, str] = (1, "one")', "internal_form": "type[int] = int",
                    "runtime_form": "type[str] = str"},
        call='FieldTest.runtime_field_test({}(), "1", 1, "one", "1", "1 one")'),
}


def method_source(name, arities, returns_pair, returns="pair"):
    params = "value: Any, /" if arities == {1} else (
        "value: Any, extra: Any = None, /" if arities == {1, 2} else "value: Any, extra: Any, /")
    if not returns_pair:
        return f"def {name}(self, {params}) -> Any:\n    return value"
    if returns == "list":
        return f"def {name}(self, {params}) -> list[Any]:\n    return [value, None]"
    return f"def {name}(self, {params}) -> tuple[Any, Any]:\n    return value, None"


def field_source(class_name, routine, change=None):
    """A field that fits `routine` exactly, with at most one member changed.

    change: (member, how) with how "missing", "one argument", "two required",
    "list" (a pair returned as a list, or a list for the sample) or "false"
    (an attribute set to False, unannotated as a field class would write it).
    """
    shape = ROUTINES[routine]
    member, how = change or (None, None)
    body = []
    for name, declaration in shape["attributes"].items():
        if name == member and how == "missing":
            continue
        if name == member and how == "list":
            declaration = 'list[Any] = [1, "one"]'
        if name == member and how == "false":
            body.append(f"{name} = False")
            continue
        body.append(f"{name}: {declaration}")
    for name, arities in shape["calls"].items():
        if name == member:
            if how == "missing":
                continue
            arities = {"one argument": {1}, "two required": {2}}.get(how, arities)
        body.append(method_source(name, arities, name in shape["pairs"],
                                  "list" if (name == member and how == "list") else "pair"))
    lines = [f"class {class_name}:"]
    for item in body:
        lines += ["    " + line for line in item.splitlines()]
    return "\n".join(lines)


def defects():
    for routine, shape in ROUTINES.items():
        for name in [*shape["attributes"], *shape["calls"]]:
            yield routine, name, "missing"
        for name, arities in shape["calls"].items():
            if 2 in arities:
                yield routine, name, "one argument"
            yield routine, name, "two required"
        for name in sorted(shape["pairs"]):
            yield routine, name, "list"
    yield "runtime", "sample", "list"


DEFECTS = list(defects())


@pytest.fixture(scope="module")
def fields_report(mypy, tmp_path_factory):
    """mypy --strict over one file: an exact field per routine, then one
    field per defect, each passed to its routine. Gives the output and the
    line of each call."""
    chunks = ["from typing import Any", "", "from field_test import FieldTest", ""]
    calls = {}

    def add(key, class_name, routine, change=None):
        chunks.extend([field_source(class_name, routine, change), "", ""])
        calls[key] = sum(chunk.count("\n") + 1 for chunk in chunks) + 1
        chunks.extend([ROUTINES[routine]["call"].format(class_name), "", ""])

    for routine in ROUTINES:
        add(routine, f"Exact_{routine}", routine)
    for number, (routine, member, how) in enumerate(DEFECTS):
        add((routine, member, how), f"Defect{number}", routine, (member, how))
    path = tmp_path_factory.mktemp("fields")
    (path / "fields_check.py").write_text("\n".join(chunks) + "\n")
    proc = mypy("--strict", "fields_check.py", cwd=path)
    assert proc.stderr == "", proc.stderr
    return proc.stdout, calls


@needs_mypy
def test_fields_of_exactly_the_used_shape_type_check_clean(fields_report):
    output, calls = fields_report
    # Errors come only from the calls with a defective field: not from an
    # exact field, and not from any class definition.
    assert error_lines(output, "fields_check.py") == sorted(
        calls[key] for key in DEFECTS), output


@needs_mypy
@pytest.mark.parametrize("routine, member, how", DEFECTS,
                         ids=[f"{r}: {m} {h}" for r, m, h in DEFECTS])
def test_field_that_does_not_fit_is_reported(fields_report, routine, member, how):
    output, calls = fields_report
    said = reported(output, "fields_check.py").get(calls[(routine, member, how)], [])
    protocol = {"simple": "_SimpleField", "runtime": "_RuntimeField"}[routine]
    assert any(kind == "error" and f'expected "{protocol}"' in text for kind, text in said), said
    # The note under the error names the member that does not fit.
    assert any(kind == "note" and re.search(rf"\b{member}\b", text) for kind, text in said), said


# display_values is looped over, then searched, then looped over again: a
# collection type-checks, a one-shot iterator does not.
DISPLAY_VALUES = [
    ("list", '["1"]', True),
    ("tuple", '("1",)', True),
    ("set", '{"1"}', True),
    ("frozenset", 'frozenset({"1"})', True),
    ("dict keys", '{"1": 1}.keys()', True),
    ("empty list", "[]", True),
    ("generator", '(text for text in ["1"])', False),
    ("list iterator", 'iter(["1"])', False),
    ("map", 'map(str, [1])', False),
]
# Members that may be false to skip their instance check.
FALSE_FORMS = [("simple", "internal_form"), ("runtime", "internal_form"),
               ("runtime", "runtime_form")]


@pytest.fixture(scope="module")
def arguments_report(mypy, tmp_path_factory):
    """mypy --strict over one file: simple_field_test called with each kind
    of display_values, and each routine given a field whose form member is
    False. Gives the output and the line of each call."""
    chunks = ["from typing import Any", "", "from field_test import FieldTest", "",
              field_source("Exact", "simple"), "", ""]
    calls = {}

    def add_call(key, call):
        calls[key] = sum(chunk.count("\n") + 1 for chunk in chunks) + 1
        chunks.extend([call, ""])

    for name, expression, _ in DISPLAY_VALUES:
        add_call(name, f'FieldTest.simple_field_test(Exact(), "1", 1, {expression})')
    for number, (routine, member) in enumerate(FALSE_FORMS):
        class_name = f"FalseForm{number}"
        chunks.extend(["", field_source(class_name, routine, (member, "false")), "", ""])
        add_call((routine, member), ROUTINES[routine]["call"].format(class_name))
    path = tmp_path_factory.mktemp("arguments")
    (path / "arguments_check.py").write_text("\n".join(chunks) + "\n")
    proc = mypy("--strict", "arguments_check.py", cwd=path)
    assert proc.stderr == "", proc.stderr
    return proc.stdout, calls


@needs_mypy
@pytest.mark.parametrize("name, expression, accepted", DISPLAY_VALUES,
                         ids=[name for name, _, _ in DISPLAY_VALUES])
def test_display_values_must_be_reiterable(arguments_report, name, expression, accepted):
    output, calls = arguments_report
    errors = [text for kind, text in reported(output, "arguments_check.py").get(calls[name], [])
              if kind == "error"]
    if accepted:
        assert errors == [], (expression, errors)
    else:
        assert any('Argument 4 to "simple_field_test"' in text and '"Collection[Any]"' in text
                   for text in errors), (expression, output)


@needs_mypy
@pytest.mark.parametrize("routine, member", FALSE_FORMS,
                         ids=[f"{r}: {m}" for r, m in FALSE_FORMS])
def test_form_may_be_false(arguments_report, routine, member):
    output, calls = arguments_report
    assert reported(output, "arguments_check.py").get(calls[(routine, member)]) is None, output
    # Nothing else in the file is reported either: the field class itself is clean.
    assert error_lines(output, "arguments_check.py") == sorted(
        calls[name] for name, _, accepted in DISPLAY_VALUES if not accepted), output


@needs_mypy
def test_stub_agrees_with_the_module(tmp_path, mypy_env):
    # stubtest imports the module and compares every name and signature.
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "field_test"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300, env=mypy_env,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
