"""Allocation failures: the n-th allocation of a call or of the import
fails, for every n up to the number of allocations made. Each run must end
in success or a clean exception, leave reference counts as they were and
leave the module working.

The sweeps run in child interpreters (rs.call_sweep, rs.failure_sweep,
rs.import_sweep), so that a crash fails the test instead of the run.
Reproduce one import point with
    cd tests && python3 -c "import resilience_support as rs; rs.import_sweep()"
    cd tests && python3 -c "import resilience_support as rs; rs.import_once(N)"
"""

import json

import pytest

import field_test
import resilience_support as rs

ROUTINES = ["simple_field_test", "runtime_field_test"]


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
    result = rs.run_driver("call_sweep(%r, %r, %r, %r)" % (name, style, frame, variant))
    check(result, 20)
    assert set(result["outcomes"]) <= {"MemoryError (entry)", "MemoryError (no entry)",
                                       "SystemError (entry)", "system_errors"}, result
    # Most failures happen while the routine runs and carry its entry.
    assert result["outcomes"].get("MemoryError (entry)", 0) >= 20


@pytest.mark.parametrize("name", ROUTINES)
def test_failing_calls_survive_every_allocation_failure(name):
    """Every failure case of both routines, swept: the failure handling
    (AssertionError, its note, the traceback entry, the recorded locals)
    runs with allocations failing too."""
    result = rs.run_driver("failure_sweep(%r)" % name)
    check(result, 500)
    assert result["min_points"] >= 5


IMPORTS = [
    # (package, broken): a top-level import, an import under a package, and
    # imports that fail anyway at line 1 (logging is None in sys.modules) and
    # at line 4 (classmethod refuses), whose failure paths are swept too.
    (None, None),
    ("ftpkg", None),
    (None, "logging"),
    (None, "classmethod"),
]


@pytest.fixture(scope="module")
def import_sweeps():
    """The import sweeps fork a child per allocation; they run side by side."""
    procs = {key: rs.start_driver("import_sweep(%r, %r)" % key) for key in IMPORTS}
    yield procs
    for proc in procs.values():
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


@pytest.mark.parametrize("package,broken", IMPORTS,
                         ids=["top-level", "in-package", "failing-at-line-1", "failing-at-line-4"])
def test_import_survives_every_allocation_failure(import_sweeps, package, broken):
    result = rs.finish_driver(import_sweeps[package, broken], timeout=300)
    assert result["crashes"] == [], (
        "the import crashed when these allocations failed (numbers vary with the "
        "environment: list them with cd tests && python3 -c 'import resilience_support "
        "as rs; rs.import_sweep(%r, %r)', then run one with rs.import_once(N, %r, %r))"
        % (package, broken, package, broken))
    check(result, 200)
    if broken:
        # the module body's own failure path ran, at its line, many times
        line = rs.BROKEN_IMPORTS[broken][1]
        assert result["body_lines"].get(str(line), 0) >= 20, result["body_lines"]
        assert result["outcomes"]["expected"] >= 20
