"""The module is built without C++ exceptions and allocates nothing outside
the interpreter, so no C++ exception can unwind through the interpreter's
frames and every allocation it makes can fail as the interpreter's do,
with MemoryError. The note of a failed check and the rendered source are
the paths that build text; they are the ones checked here."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from support import hosts, marks, table
from support.tools import failing_allocation

BINARY = importlib.util.find_spec("field_test").origin

# Anything from the C++ run-time library: operator new/delete, exception
# throwing and catching, unwinding.
CXX_RUNTIME = re.compile(r"^(_Zn[wa]|_Zd[la]|__cxa_(?!finalize)|__gxx_personality|_Unwind_)")


@marks.linux_only
@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_the_binary_needs_nothing_from_the_cxx_runtime():
    out = subprocess.run(["nm", "-D", "--undefined-only", BINARY], capture_output=True,
                         text=True, check=True).stdout
    needed = [line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()]
    assert needed, "nm listed nothing: not the module's binary?"
    assert [name for name in needed if CXX_RUNTIME.match(name)] == []


SHIM = r"""
#include <cstddef>
#include <new>
extern "C" {
int failed_news = 0;
}
void* operator new(std::size_t) { failed_news++; throw std::bad_alloc(); }
void* operator new[](std::size_t) { failed_news++; throw std::bad_alloc(); }
"""

CHILD = textwrap.dedent("""
    import ctypes, sys
    sys.path.insert(0, sys.argv[1])
    import field_test
    from support import table
    from support.fake import WRONG, Field
    field = Field(table.SIMPLE, record=False)
    field.fail_at(17, WRONG)
    try:
        field_test.FieldTest.simple_field_test(field, *field.args())
    except AssertionError as e:
        note = e.__notes__[0]
    source = field_test.__loader__.get_source("field_test")
    print(note.splitlines()[0])
    print(len(source.splitlines()))
    print(ctypes.c_int.in_dll(ctypes.CDLL(None), "failed_news").value)
""")


@marks.linux_only
@pytest.mark.skipif(hosts.target_cxx() is None,
                    reason="no C++ compiler for the interpreter's machine to build the shim")
def test_notes_and_source_with_a_failing_operator_new(tmp_path):
    """With an operator new that always throws preloaded into the process,
    the failure note and the source are built all the same: the module never
    asks for C++ memory."""
    source = tmp_path / "shim.cpp"
    source.write_text(SHIM)
    shim = tmp_path / "libshim.so"
    # The shim carries its own C++ run-time library: an emulated
    # interpreter's library path has none for its machine.
    subprocess.run([hosts.target_cxx(), "-shared", "-fPIC", "-static-libstdc++", "-static-libgcc",
                    "-o", str(shim), str(source)], check=True)
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(shim)]))
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", CHILD, tests_dir], capture_output=True,
                          text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    first_line, source_lines, failed_news = done.stdout.split("\n")[:3]
    assert first_line == "simple_field_test, line 17: " + table.SIMPLE.checks[17]
    assert int(source_lines) == table.LAST_LINE
    assert failed_news == "0"


def test_source_rendering_survives_every_allocation_failure():
    """Each allocation the rendering makes is the interpreter's: failing any
    one of them raises MemoryError, and otherwise the text is whole."""
    import field_test
    whole = field_test.__loader__.get_source("field_test")
    outcomes = []
    for n in range(1000):
        text = error = None
        with failing_allocation(n) as armed:
            try:
                text = field_test.__loader__.get_source("field_test")
            except MemoryError as e:
                error = e
        if not armed.reached:
            break
        outcomes.append("MemoryError" if error is not None else text == whole)
    else:
        pytest.fail("rendering the source still allocates after 1000 allocations")
    assert outcomes and set(outcomes) <= {"MemoryError", True}
    assert "MemoryError" in outcomes
