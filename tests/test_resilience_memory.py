"""Allocation failures: the n-th allocation of a call or of the import
fails, for every n up to the number of allocations made. Each run must end
in success or a clean exception, leave reference counts as they were and
leave the module working.

The sweeps run in child interpreters (support.drivers.call_sweep,
failure_sweep, import_sweep), so that a crash fails the test instead of the
run. Reproduce one import point with
    cd tests && python3 -c "from support import drivers; drivers.import_sweep()"
    cd tests && python3 -c "from support import drivers; drivers.import_once(N)"
"""

import json

import pytest

import field_test
from support import drivers, table, tools
from support.versions import expected as interpreter

ROUTINES = [r.name for r in table.ROUTINES]


def check(result, min_points):
    if "file" in result:
        # The child must have used the very binary this run tests.
        assert result["file"] == field_test.__file__
    assert result["points"] >= min_points, result
    assert result["nfaults"] == 0, json.dumps(result["faults"], indent=1)[:20000]


SWEEPS = [
    # (routine, call style, frame, field)
    *[(name, style, frame, "plain") for name in ROUTINES for style, frame in [
        ("positional", "warm"),   # the routine reuses its kept frame
        ("positional", "cold"),   # the kept frame is in use: a new one is made
        ("keywords", "warm"),
        ("call_slot", "warm"),    # tp_call with an argument tuple and a dict
    ]],
    # the round trips with many unpacked items, and with a list to unpack
    ("runtime_field_test", "positional", "warm", "long-sample"),
    ("runtime_field_test", "positional", "warm", "list-sample"),
]


@pytest.mark.parametrize("name,style,frame,variant", SWEEPS,
                         ids=["-".join(s) for s in SWEEPS])
def test_passing_call_survives_every_allocation_failure(name, style, frame, variant):
    result = tools.run_python(tools.driver("call_sweep(%r, %r, %r, %r)"
                                           % (name, style, frame, variant)))
    check(result, interpreter.passing_call_min_points)
    assert set(result["outcomes"]) <= {"MemoryError (entry)", "MemoryError (no entry)",
                                       "SystemError (entry)", "system_errors"}, result
    # Most failures happen while the routine runs and carry its entry.
    assert result["outcomes"].get("MemoryError (entry)", 0) >= \
        interpreter.passing_call_min_points


@pytest.mark.parametrize("name", ROUTINES)
def test_failing_calls_survive_every_allocation_failure(name):
    """Every failure case of both routines, swept: the failure handling
    (AssertionError, its note, the traceback entry, the recorded locals)
    runs with allocations failing too."""
    result = tools.run_python(tools.driver("failure_sweep(%r)" % name))
    check(result, 500)
    assert result["min_points"] >= 5


IMPORTS = [
    # (package, broken): a top-level import, an import under a package, and
    # imports that fail anyway at the import line (logging is None in
    # sys.modules) and at the class line (classmethod refuses), whose failure
    # paths are swept too.
    (None, None),
    ("ftpkg", None),
    (None, "logging"),
    (None, "classmethod"),
]


_SWEEPS = {}


def start_early():
    """The import sweeps fork a child per allocation and take seconds: they
    run side by side, started (by conftest) as soon as the session knows it
    will need them, so that the rest of the suite runs meanwhile."""
    if not _SWEEPS:
        _SWEEPS.update({key: tools.start_python(tools.driver("import_sweep(%r, %r)" % key))
                        for key in IMPORTS})


def stop_early():
    """Ends the sweeps a run did not wait for (called by conftest at the end)."""
    for proc in _SWEEPS.values():
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


@pytest.fixture(scope="module")
def import_sweeps():
    start_early()
    yield _SWEEPS
    stop_early()


@pytest.mark.parametrize("package,broken", IMPORTS,
                         ids=["top-level", "in-package", "failing-at-import", "failing-at-class"])
def test_import_survives_every_allocation_failure(import_sweeps, package, broken):
    result = tools.finish_python(import_sweeps[package, broken], timeout=300)
    assert result["crashes"] == [], (
        "the import crashed when these allocations failed (numbers vary with the "
        "environment: list them with cd tests && python3 -c 'from support import drivers; "
        "drivers.import_sweep(%r, %r)', then run one with drivers.import_once(N, %r, %r))"
        % (package, broken, package, broken))
    check(result, 200)
    if broken:
        # the module body's own failure path ran, at its line, many times
        least = interpreter.broken_import_min_points
        line = drivers.BROKEN_IMPORTS[broken][1]
        assert result["body_lines"].get(str(line), 0) >= least["failure_path"], \
            result["body_lines"]
        assert result["outcomes"].get("expected", 0) >= least["own_error"], result["outcomes"]
