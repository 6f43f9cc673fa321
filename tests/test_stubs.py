"""The installed type stub: found by mypy, true to the module, strict on calls."""

import importlib.util
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

REPO_STUB = pathlib.Path(__file__).resolve().parent.parent / "stubs" / "field_test-stubs" / "__init__.pyi"

needs_mypy = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None,
    reason="mypy is not installed for this interpreter (it comes with the 'test' extra:"
           " pip install '.[test]')",
)


def installed_stub():
    # Beside the installed binary, in the same site-packages.
    site = pathlib.Path(importlib.util.find_spec("field_test").origin).parent
    path = site / "field_test-stubs" / "__init__.pyi"
    return path if path.is_file() else None


def test_stub_is_installed_and_current():
    path = installed_stub()
    assert path is not None, "field_test-stubs is not in site-packages: reinstall the package"
    assert path.read_text() == REPO_STUB.read_text(), "installed stub is stale: reinstall"


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    cache = tmp_path_factory.mktemp("mypy-cache")
    # Nothing from this checkout may stand in for the installed stub.
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}

    def run(*args, cwd):
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--cache-dir", str(cache), "--no-error-summary",
             "--hide-error-context", "--no-color-output", *args],
            cwd=cwd, env=env, capture_output=True, text=True, timeout=300,
        )
    return run


GOOD = '''
    from decimal import Decimal

    import field_test
    from field_test import FieldTest


    class Field:
        pass


    FieldTest.simple_field_test(Field(), "2024-03-01", Decimal("1"), ["01/03/2024"])
    FieldTest.simple_field_test(field=Field(), db_value=1, internal_value=1, display_values=("1",))
    FieldTest().simple_field_test(Field(), 1, 1, [])
    FieldTest.runtime_field_test(Field(), 100, Decimal("1"), object(), "1.00", "1.00 EUR")
    FieldTest.runtime_field_test(Field(), 100, Decimal("1"), object(), "1.00", "1.00 EUR", "")
    FieldTest.runtime_field_test(Field(), 100, Decimal("1"), object(), "1.00", "1.00 EUR",
                                 none_value=None)
    field_test.logging.info("the module's logging is the logging module")
'''

# line of bad.py -> the call written there and a name its error must mention
BAD = {
    5: ('FieldTest.simple_field_test(object(), 1, 1, [], bogus=1)', '"bogus"'),
    6: ('FieldTest.simple_field_test(object(), 1, 1)', '"display_values"'),
    7: ('FieldTest.simple_field_test(object(), 1, 1, [], display_value=[])', '"display_value"'),
    8: ('FieldTest.runtime_field_test(object(), 1, 1, 1, "1")', '"detail_value"'),
    9: ('FieldTest.runtime_field_test(object(), 1, 1, 1, "1", "1", none=None)', '"none"'),
    10: ('FieldTest.runtime_field_test(object(), 1, 1, 1, "1", "1", None, None)', "Too many"),
    11: ('FieldTest.no_such_check(object())', '"no_such_check"'),
}


def bad_source():
    lines = ["from field_test import FieldTest", "", "", ""]
    for number in sorted(BAD):
        while len(lines) < number - 1:
            lines.append("")
        lines.append(BAD[number][0])
    return "\n".join(lines) + "\n"


@needs_mypy
def test_mypy_accepts_correct_calls(mypy, tmp_path):
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    proc = mypy("--strict", "good.py", cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip() == ""


@needs_mypy
def test_mypy_rejects_wrong_calls(mypy, tmp_path):
    (tmp_path / "bad.py").write_text(bad_source())
    proc = mypy("bad.py", cwd=tmp_path)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    errors = {}
    for match in re.finditer(r"^bad\.py:(\d+): error: (.*)$", proc.stdout, re.M):
        errors.setdefault(int(match[1]), []).append(match[2])
    # Exactly the wrong calls, each for its own reason; in particular no
    # complaint that the module has no stub at line 1.
    assert sorted(errors) == sorted(BAD), proc.stdout
    for number, (_, mentioned) in BAD.items():
        assert any(mentioned in text for text in errors[number]), (number, errors[number])


@needs_mypy
def test_stub_agrees_with_the_module(tmp_path):
    # stubtest imports the module and compares every name and signature.
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "field_test"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
        env={k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")},
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
