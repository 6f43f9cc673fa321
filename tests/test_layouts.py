"""The module on an interpreter whose state is laid out otherwise than the
one it was built on, as a wheel built on one patch release meets another:
the import-time check of that layout fails, the interpreter state is then
read through exported functions only, the loops service the interpreter
through public calls, and nothing else the module does may change.
FIELD_TEST_ASSUME_MOVED_LAYOUT makes the check fail."""

import subprocess
import sys

import pytest

from support import tools

MOVED = {"FIELD_TEST_ASSUME_MOVED_LAYOUT": "1"}
LAYOUTS = pytest.mark.parametrize("env", [{}, MOVED], ids=["published", "moved"])


@LAYOUTS
def test_direct_calls_run_through_an_installed_frame_evaluator(env):
    # A frame evaluator installed by an extension (PEP 523) sees every
    # Python field method the routine calls, as it sees plain Python's.
    code = """
        import json
        import _testinternalcapi
        from support import plain, table, tools
        from support.fake import METHODS, Field
        import field_test

        def evaluated(cls):
            names = []
            field = Field(table.SIMPLE, record=False)
            # once before: logging set up, the reads remembered
            tools.run(table.SIMPLE, field, cls=cls)
            _testinternalcapi.set_eval_frame_record(names)
            try:
                tools.run(table.SIMPLE, field, cls=cls)
            finally:
                _testinternalcapi.set_eval_frame_default()
            return [n for n in names if n in METHODS]

        plain_cls = plain.FieldTest()
        print(json.dumps({"module": evaluated(field_test.FieldTest),
                          "plain": evaluated(plain_cls)}))
    """
    seen = tools.run_python(code, env=env)
    assert len(seen["plain"]) > 10
    assert seen["module"] == seen["plain"]


def test_reads_interpreters_and_servicing_on_a_moved_layout():
    # The remembered reads (claimed per interpreter), the routines in several
    # interpreters, and the loops' servicing: pending calls and collections.
    # (On 3.11 and 3.12 an asynchronous exception is then raised by the
    # evaluation loop, after the routine, not between two passes.)
    files = ["test_caches.py", "test_interpreters.py", "test_simple_field.py"]
    chosen = "not test_simple_field or collections or (services and not async)"
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "-k", chosen, *files],
                          capture_output=True, text=True, env=tools.child_env(MOVED),
                          cwd=tools.TESTS_DIR, timeout=600)
    assert done.returncode == 0, done.stdout[-5000:] + done.stderr[-3000:]
    assert " passed" in done.stdout.splitlines()[-1]
