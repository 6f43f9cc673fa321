"""Allocation failures: the n-th allocation of a call or of the import
fails, for every n up to the number of allocations made. Each run must end
in success or a clean exception, leave reference counts as they were and
leave the module working.

The sweeps run in child interpreters (support.drivers.call_sweep,
failure_sweep, import_sweep), so that a crash fails the test instead of the
run. Reproduce the import sweep with
    cd tests && python3 -c "from support import drivers; drivers.import_sweep()"
(its children are forked, so a point's number holds only within a sweep:
drivers.import_sweep(limit=N + 1) runs it up to point N).
"""

import importlib.util
import json
import os
import shutil
import signal
import sys

import pytest

import field_test
from support import drivers, hosts, marks, table, tools
from support.versions import expected as interpreter

ROUTINES = [r.name for r in table.ROUTINES]

# Seconds a sweep may take: a debug build on a busy machine (CI runs many
# suites side by side) is many times slower than a release build alone, and
# an emulated interpreter slower still.
SLOW = 1200 * (3 if hosts.EMULATED else 1)


def check(result, min_points):
    if "file" in result:
        # The child must have used the very binary this run tests.
        assert result["file"] == field_test.__file__
    assert result["points"] >= min_points, result
    assert result["nfaults"] == 0, json.dumps(result["faults"], indent=1)[:20000]


_PLAIN = {}


def check_crashes(result, sweep):
    """A child of a call sweep that died (drivers._resumed goes on with the
    next point) is the interpreter's doing only when the same sweep over the
    plain-Python FieldTest (the module's rendered source compiled as Python,
    drivers.plain_field_test), run in this interpreter, dies at the same
    site: the same failed assertion or fatal error, with the same Python
    stack out to the sweep's call (drivers.abort_site). `sweep` is the
    driver call with a %s for its `plain` argument.

    Only debug builds have shown such deaths: Debian's 3.11.2 debug build
    stops at its own assertion in the eval loop,
    "../Python/ceval.c:5748: _PyEval_EvalFrameDefault: Assertion
    `_PyErr_Occurred(tstate)' failed.", 20 times in the failing-call sweep of
    simple_field_test, each time inside a field's method called from the
    routine (fake.py, member; a release build raises "SystemError: error
    return without exception set" there, see versions:
    interpreter_system_errors). The plain-Python sweep stops there at every
    line that calls the field (78 deaths, at 25 lines), and also in the
    sweep's own lambda and at "_Py_CheckFunctionResult: a function returned
    NULL without setting an exception" in the routine's frame."""
    if not result["crashes"]:
        return
    if sweep not in _PLAIN:
        _PLAIN[sweep] = tools.run_python(tools.driver(sweep % "plain=True"), timeout=SLOW)
    sites = {drivers.abort_site(c) for c in _PLAIN[sweep]["crashes"]}
    unexplained = [c for c in result["crashes"] if drivers.abort_site(c) not in sites]
    assert unexplained == [], (
        "%d of %d children died where the plain-Python sweep does not; the first:\n%s"
        % (len(unexplained), len(result["crashes"]),
           "\n".join("point %d%s, status %d: %s\n%s" % (
               c["n"], " (%s)" % c["case"] if "case" in c else "", c["status"], c["message"],
               c["stderr"][-1500:]) for c in unexplained[:3])))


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


@marks.posix_only
@pytest.mark.parametrize("name,style,frame,variant", SWEEPS,
                         ids=["-".join(s) for s in SWEEPS])
def test_passing_call_survives_every_allocation_failure(name, style, frame, variant):
    sweep = "call_sweep(%r, %r, %r, %r, %%s)" % (name, style, frame, variant)
    result = tools.run_python(tools.driver(sweep % "plain=False"), timeout=SLOW)
    check(result, interpreter.passing_call_min_points)
    check_crashes(result, sweep)
    assert set(result["outcomes"]) <= {"MemoryError (entry)", "MemoryError (no entry)",
                                       "SystemError (entry)", "system_errors"}, result
    # Most failures happen while the routine runs and carry its entry.
    assert result["outcomes"].get("MemoryError (entry)", 0) >= \
        interpreter.passing_call_min_points


@marks.posix_only
@pytest.mark.parametrize("name", ROUTINES)
def test_failing_calls_survive_every_allocation_failure(name):
    """Every failure case of both routines, swept: the failure handling
    (AssertionError, its note, the traceback entry, the recorded locals)
    runs with allocations failing too."""
    sweep = "failure_sweep(%r, %%s)" % name
    result = tools.run_python(tools.driver(sweep % "plain=False"), timeout=SLOW)
    check(result, 500)
    check_crashes(result, sweep)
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

# The interpreter's own modules swept for comparison, where the interpreter
# is known to crash importing them (versions: import_crash_references).
REFERENCES = interpreter.import_crash_references
# (module, package, broken) of each reference sweep: the plain-Python
# rendering (drivers.PLAIN_MODULE) is swept as each field_test import is.
REFERENCE_SWEEPS = [(name, None, None) for name in REFERENCES if name != drivers.PLAIN_MODULE] + \
    [(name, package, broken) for name in REFERENCES if name == drivers.PLAIN_MODULE
     for package, broken in IMPORTS]


_SWEEPS = {}


def start_early():
    """The import sweeps fork a child per allocation and take seconds: they
    run side by side, started (by conftest) as soon as the session knows it
    will need them, so that the rest of the suite runs meanwhile."""
    if not _SWEEPS:
        _SWEEPS.update({key: tools.start_python(tools.driver("import_sweep(%r, %r)" % key))
                        for key in IMPORTS})
        _SWEEPS.update({reference: tools.start_python(tools.driver(
            "reference_import_sweep(%r, package=%r, broken=%r)" % reference))
            for reference in REFERENCE_SWEEPS})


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


def site_key(crash):
    """The crash's site (drivers.crash_site) as a key, or None."""
    site = crash["frames"] and drivers.crash_site(crash["frames"])
    return json.dumps(site) if site else None


# The key under which interpreter_crash_sites holds the first reference
# crash in the interpreter's single-phase finishing code
# (drivers.finishing_crash).
FINISHING = "finishing"
# The key under which it holds {chain: (module, point)} of the reference
# crashes in the finishing code, read without names
# (drivers.finishing_tails).
CHAINS = "chains"


def crash_sites(crashes):
    """{site: (module, point)} of every crash of the reference sweeps,
    FINISHING: (module, point) if one crashed in the finishing code, and
    CHAINS; `crashes` are (reference, crash) pairs."""
    sites = {CHAINS: {}}
    for reference, crash in crashes:
        if site_key(crash):
            sites.setdefault(site_key(crash), (reference, crash["n"]))
        if not crash["frames"]:
            continue
        if drivers.finishing_crash(crash["frames"]):
            sites.setdefault(FINISHING, (reference, crash["n"]))
        if crash["signal"] in FAULTS:
            for tail in drivers.finishing_tails(crash["frames"]):
                sites[CHAINS].setdefault(tail, (reference, crash["n"]))
    return sites


@pytest.fixture(scope="module")
def interpreter_crash_sites(import_sweeps):
    return crash_sites([(reference, crash) for reference in REFERENCE_SWEEPS for crash in
                        tools.finish_python(import_sweeps[reference], timeout=SLOW)["crashes"]])


# The signals of a fault (an abort is SIGABRT).
FAULTS = (signal.SIGSEGV, signal.SIGBUS)


def explained(crash, result, sites):
    """Whether a crash of field_test's import sweep `result` is the
    interpreter's doing (see test_import_survives_every_allocation_failure)."""
    if site_key(crash) is not None and site_key(crash) in sites:
        return True
    if crash["frames"] is None or result["entry_failed_last"] is None \
            or crash["n"] <= result["entry_failed_last"]:
        return False
    if FINISHING in sites and drivers.finishing_crash(crash["frames"]):
        return True
    return (crash["signal"] in FAULTS
            and drivers.crash_tail(crash["frames"]) in sites.get(CHAINS, {}))


def sort_crashes(result, sites, interpreter_crashes=bool(REFERENCES)):
    """The crashes of field_test's import sweep `result` that are not the
    interpreter's doing (explained), as (blamed, unknown). Where the
    interpreter crashes by itself (interpreter_crashes: 3.13 and later) a
    crash whose stack this machine cannot show (no gdb, no core: its
    "stack_unreadable") can be neither explained nor blamed: it is unknown.
    Elsewhere every crash is blamed."""
    blamed, unknown = [], []
    for crash in result["crashes"]:
        if interpreter_crashes and crash["stack_unreadable"]:
            unknown.append(crash)
        elif not explained(crash, result, sites):
            blamed.append(crash)
    return blamed, unknown


def show(crash):
    frames = crash["frames"] or []
    return "point %d, signal %d%s\n%s" % (
        crash["n"], crash["signal"],
        ", stack unknown: %s" % crash["stack_problem"] if crash["stack_problem"] else "",
        "\n".join("    %s+%#x %s" % (obj, offset or 0, function or "?")
                  for obj, offset, function in frames[:12]))


@marks.posix_only
@pytest.mark.parametrize("package,broken", IMPORTS,
                         ids=["top-level", "in-package", "failing-at-import", "failing-at-class"])
def test_import_survives_every_allocation_failure(import_sweeps, interpreter_crash_sites,
                                                  package, broken):
    """A crashed child is the interpreter's own doing, not field_test's, only
    when its five innermost frames lie outside every extension module's
    binary and the interpreter crashes at the very same place (the same
    five instructions) importing one of its own single-phase modules
    (REFERENCES; none on 3.11 and 3.12, where every crash fails the test).
    A field_test frame further out is then a caller of the interpreter
    function that crashed, in the place where the reference module's own
    entry point stands in its crash. What the sweeps showed (pyenv's 3.13.0
    and Debian's 3.14.10; drivers.import_sweep and reference_import_sweep,
    C stacks read by gdb from the crashed children's cores, innermost frame
    first):

    3.13, three places, each also in the sweep of _testsinglephase or
    _testbuffer:
    - the first allocations of any import: importlib's _get_module_lock()
      fails to make its weakref callback; the crash follows later in
      pymalloc_alloc < _PyObject_Malloc < _PyObject_NewVar < _PyCode_New <
      r_object (unmarshalling tokenize, which formatting the MemoryError
      imports), before the extension's binary is even loaded;
    - PyType_Ready() of a static type: 3.13.0's PyDict_SetDefaultRef()
      writes past a dictionary it failed to grow (see versions.py), and a
      later insertion crashes in unicode_get_hash < build_indices_unicode <
      dictresize < insertion_resize < insert_combined_dict <
      PyDict_SetDefaultRef < type_add_getset < type_ready, called from
      field_test's entry point (for _testbuffer: type_add_method < ... <
      PyType_Ready < PyInit__testbuffer);
    - after the entry point has returned: update_global_state_for_extension
      fails and the crash follows in strlen < hashtable_hash_str <
      _Py_hashtable_set < _extensions_cache_set <
      update_global_state_for_extension, or in import_run_extension itself.
    3.14 (stripped, so offsets in python3.14.elf): one place, at the end of
    every single-phase import, libc+0x17a718 < python3.14.elf+0x2f53a2 <
    _Py_hashtable_set < +0x2f5257 < +0x30796f, for field_test as for
    _testsinglephase and _testbuffer.

    The finishing code crashes at instructions that vary with the heap's
    state, so there (drivers.finishing_crash) functions are compared, not
    instructions: a crash also counts as the interpreter's when it is a
    fault (no failed assertion or fatal error), no frame of field_test's
    binary is anywhere on its stack, its frames out to import_run_extension
    are named interpreter functions of drivers.FINISHING_PATH (unnamed C
    library frames innermost), a reference sweep crashed in that path too,
    and its point comes after the last point where the import failed with
    no module left behind ("entry_failed_last": the entry point takes its
    module out of sys.modules when it fails, so every later allocation comes
    after it returned). Debian's 3.13.18 (symbols from python3.13-dbg) needs
    that: the top-level sweep crashes at 553, in strlen < hashtable_hash_str
    < _Py_hashtable_set < _extensions_cache_set.isra.0 <
    update_global_state_for_extension < import_run_extension.isra.0, where
    the three references crash too (at their own second-to-last points), and
    at 556 (after a failure at 555 served the second import from the
    interpreter's copy) in finish_singlephase_extension (import.c:1780) <
    import_run_extension.isra.0, where no reference crashed in that run; the
    in-package sweep crashes the same way at 407 and 410.

    Without debug symbols (a stripped interpreter as users have it) only
    exported functions have names, and the same comparison is made with
    offsets (drivers.finishing_tails, crash_tail): a fault (SIGSEGV or
    SIGBUS) after entry_failed_last, with no extension module's binary on
    its stack, counts when its stack past its innermost frame is, instruction
    for instruction out to the program's start, the stack of a reference
    crash that ran through _Py_hashtable_set (exported) past one of its
    frames no further out than drivers.CACHE_CALLERS beyond it: the crash
    lies in a function that the reference crash ran through, called from
    the same instruction. Debian's 3.13.18 needs that: the top-level sweep
    crashes at python3.13.elf+0x33cdc4 (finish_singlephase_extension inlined
    into import_run_extension) < +0x365d63 < ..., and _testsinglephase at
    libc < +0x19fc62 < _Py_hashtable_set < +0x330a36 < +0x33cd15 < +0x365d63
    < ...; Debian's 3.15.2 the same way at +0x35e3c4, beside the
    references' +0x35e4b4.

    Where no stack can be read (no gdb, no core written: sort_crashes),
    a crash on 3.13 and later is neither: once every other check has
    passed, the test is skipped, naming the cause.
    """
    result = tools.finish_python(import_sweeps[package, broken], timeout=SLOW)
    unexplained, unknown = sort_crashes(result, interpreter_crash_sites)
    assert unexplained == [], (
        "the import crashed at %d allocation(s) where the interpreter's own modules do not "
        "(numbers vary with the environment: rerun with cd tests && python3 -c 'from support "
        "import drivers; drivers.import_sweep(%r, %r)'):\n%s"
        % (len(unexplained), package, broken, "\n".join(show(c) for c in unexplained[:5])))
    check(result, 200)
    if broken:
        # the module body's own failure path ran, at its line, many times
        least = interpreter.broken_import_min_points
        line = drivers.BROKEN_IMPORTS[broken][1]
        assert result["body_lines"].get(str(line), 0) >= least["failure_path"], \
            result["body_lines"]
        assert result["outcomes"].get("expected", 0) >= least["own_error"], result["outcomes"]
    if unknown:
        reason = ("3.13+: %d crash point(s) at allocation failures could not be classified: "
                  "%s; the interpreter itself crashes at some of these points, see "
                  "CONTRIBUTING.md (\"Crashes in the sweeps\")"
                  % (len(unknown), unknown[0]["stack_problem"]))
        if os.environ.get("FIELD_TEST_REQUIRE_CRASH_STACKS"):
            # CI has gdb and cores: there an unknown crash is a broken setup.
            pytest.fail(reason)
        pytest.skip(reason)



def _crash(n, signal_number=signal.SIGSEGV, frames=None, unreadable=False):
    return {"n": n, "status": signal_number, "signal": signal_number, "frames": frames,
            "stack_problem": "gdb is not installed" if unreadable else None,
            "stack_unreadable": unreadable}


_INTERPRETER_FRAMES = [["python3.13", 0x100 + i, None] for i in range(6)]
_MODULE_FRAMES = [["field_test.cpython-313-x86_64-linux-gnu.so", 0x40, None]] + \
    _INTERPRETER_FRAMES


@pytest.mark.parametrize("crash,interpreter_crashes,verdict", [
    (_crash(1, unreadable=True), True, "unknown"),
    (_crash(1, unreadable=True), False, "blamed"),
    (_crash(1, frames=_MODULE_FRAMES), True, "blamed"),
    (_crash(1, frames=_INTERPRETER_FRAMES), True, "explained"),
    (_crash(1, frames=_INTERPRETER_FRAMES[1:]), True, "blamed"),
])
def test_crashes_without_a_stack_are_unknown_only_where_the_interpreter_crashes(
        crash, interpreter_crashes, verdict):
    sites = {CHAINS: {}, site_key(_crash(0, frames=_INTERPRETER_FRAMES)): ("ref", 0)}
    result = {"crashes": [crash], "entry_failed_last": None}
    blamed, unknown = sort_crashes(result, sites, interpreter_crashes)
    assert (blamed, unknown) == {"blamed": ([crash], []), "unknown": ([], [crash]),
                                 "explained": ([], [])}[verdict]


@pytest.mark.parametrize("problem,status,unreadable", [
    ("gdb is not installed", signal.SIGSEGV, True),
    (None, signal.SIGABRT, True),  # no core file left in the directory
    # a child that exited on its own has no stack to read
    ("gdb is not installed", 3 << 8, False),
])
def test_crash_without_a_stack_is_unreadable_only_when_signalled(problem, status, unreadable):
    with drivers.CoreCatcher() as catcher:
        catcher.problem = problem
        crash = catcher.crash(7, status)
    assert (crash["frames"], crash["stack_unreadable"]) == (None, unreadable)
    assert crash["stack_problem"]


@pytest.mark.parametrize("gdb,hard_limit,pattern,problem", [
    ("/usr/bin/gdb", -1, "core", None),
    ("/usr/bin/gdb", 0, "core", "core dumps are disabled"),
    (None, -1, "core", "gdb is not installed"),
    ("/usr/bin/gdb", -1, "|/usr/lib/systemd/systemd-coredump %P %u", "pipes cores"),
    ("/usr/bin/gdb", -1, "/var/crash/core.%p", "writes cores elsewhere"),
])
def test_core_problem_names_what_keeps_stacks_unread(gdb, hard_limit, pattern, problem):
    found = drivers.core_problem(gdb, hard_limit, pattern)
    assert found == problem if problem is None else problem in found


def test_plain_module_sweep_reads_cached_bytecode(monkeypatch):
    """The debug builds' import sweeps compare with the plain module's,
    whose end holds the interpreter's own aborts (versions: _debug). Where
    the import writes no bytecode (PYTHONDONTWRITEBYTECODE), it would
    compile the source at every point, and the sampled sweep would end at
    its limit long before the import does."""
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    root, name = drivers._plain_module_dir(None)
    try:
        loader = importlib.util.find_spec(name).loader
        monkeypatch.setattr(type(loader), "source_to_code",
                            lambda *args, **kwargs: pytest.fail("the source was compiled"))
        assert loader.get_code(name).co_filename == loader.path
    finally:
        sys.path.remove(root)
        shutil.rmtree(root)

# Debian's 3.13.18: the frames of the top-level sweep's crash at 556,
# innermost first (see test_import_survives_every_allocation_failure).
_FINISHING_STACK = [
    ["python3.13.elf", 3395012, "finish_singlephase_extension"],
    ["python3.13.elf", 3395012, "import_run_extension.isra.0"],
    ["python3.13.elf", 3562851, "_imp_create_dynamic_impl"],
    ["python3.13.elf", 3562851, "_imp_create_dynamic"],
    ["python3.13.elf", 1978907, "cfunction_vectorcall_FASTCALL"],
    ["python3.13.elf", 307783, "PyObject_Call"],
]
_OWN = "field_test.cpython-313-x86_64-linux-gnu.so"
_STRLEN = ["libc.so.6", 1550104, None]


@pytest.mark.parametrize("frames,n,counted", [
    (_FINISHING_STACK, 556, True),
    # strlen of a freed key, deeper in the same path
    ([_STRLEN, ["python3.13.elf", 1703010, "hashtable_hash_str"],
      ["python3.13.elf", 1510339, "_Py_hashtable_set"]] + _FINISHING_STACK, 556, True),
    # at or before the last point where the entry point failed
    (_FINISHING_STACK, 552, False),
    # field_test's binary on the stack: innermost, or further out
    ([[_OWN, 0x1234, None]] + _FINISHING_STACK, 556, False),
    (_FINISHING_STACK[:2] + [[_OWN, 0x1234, "PyInit_field_test"]] + _FINISHING_STACK[2:],
     556, False),
    # a failed assertion in the finishing code
    ([["libc.so.6", 263554, "raise"], ["libc.so.6", 165127, "abort"],
      ["libc.so.6", 232545, "__assert_fail"]] + _FINISHING_STACK, 556, False),
    # another interpreter function, or a C library frame not innermost
    ([["python3.13.elf", 1783222, "pymalloc_alloc"]] + _FINISHING_STACK, 556, False),
    ([["python3.13.elf", 1703010, "hashtable_hash_str"], _STRLEN] + _FINISHING_STACK,
     556, False),
    # no names (a stripped interpreter without its symbols)
    ([[obj, offset, None] for obj, offset, _ in _FINISHING_STACK], 556, False),
])
def test_finishing_crashes_count_only_outside_field_test(frames, n, counted):
    """The function-level rule for crashes in the interpreter's finishing
    code explains nothing that field_test could have caused: its stacks here
    match no reference site instruction for instruction."""
    crash = {"n": n, "signal": signal.SIGSEGV, "frames": frames}
    sites = {FINISHING: (("_testsinglephase", None, None), 248)}
    assert explained(crash, {"entry_failed_last": 552}, sites) is counted
    assert not explained(crash, {"entry_failed_last": 552}, {})
    assert not explained(crash, {"entry_failed_last": None}, sites)


# Debian's 3.13.18 without debug symbols: the frames out from the eval loop
# that runs importlib to the program's start, shared by the crashes below,
# and the top-level sweep's crash in the finishing code (point 607) with a
# reference crash there (_testsinglephase at 299), innermost first.
_ELF = "python3.13.elf"
_OUTER = [[_ELF, 0x1dcf5f, None], [_ELF, 0x23caee, "PyObject_CallMethodObjArgs"],
          [_ELF, 0x23a788, None], [_ELF, 0x23962f, "PyImport_ImportModuleLevelObject"],
          [_ELF, 0x1d1e50, None], [_ELF, 0x459d4, None], [_ELF, 0x1bb314, "PyEval_EvalCode"],
          [_ELF, 0x35f32d, "Py_RunMain"], [_ELF, 0x325ceb, "Py_BytesMain"],
          ["libc.so.6", 0x29fba, None], ["libc.so.6", 0x2a0d7, "__libc_start_main"],
          [_ELF, 0x325141, "_start"]]
_CALLERS = [[_ELF, 0x365d63, None], [_ELF, 0x1e321b, None], [_ELF, 0x4b247, None]] + _OUTER
_UNNAMED = [[_ELF, 0x33cdc4, None]] + _CALLERS
_REFERENCE = [_STRLEN, [_ELF, 0x19fc62, None], [_ELF, 0x170bc3, "_Py_hashtable_set"],
              [_ELF, 0x330a36, None], [_ELF, 0x33cd15, None]] + _CALLERS

# The reference crash read with debug symbols.
_REFERENCE_NAMED = [_STRLEN, [_ELF, 0x19fc62, "hashtable_hash_str"],
                    [_ELF, 0x170bc3, "_Py_hashtable_set"],
                    [_ELF, 0x330a36, "_extensions_cache_set.isra.0"],
                    [_ELF, 0x33cd15, "update_global_state_for_extension"],
                    [_ELF, 0x33cd15, "import_run_extension.isra.0"]] + _FINISHING_STACK[2:] + _OUTER


@pytest.mark.parametrize("frames,sig,n,counted", [
    (_UNNAMED, signal.SIGSEGV, 607, True),
    # the same read with debug symbols: inlined functions share a frame's
    # instruction
    (_FINISHING_STACK + _OUTER, signal.SIGSEGV, 607, True),
    # another instruction of _Py_hashtable_set, called from the same place
    ([[_ELF, 0x170c40, None]] + _REFERENCE[3:], signal.SIGBUS, 607, True),
    (_UNNAMED, signal.SIGABRT, 607, False),
    (_UNNAMED, signal.SIGSEGV, 602, False),
    # field_test's binary on the stack: innermost, or further out
    ([[_OWN, 0x1234, None]] + _CALLERS, signal.SIGSEGV, 607, False),
    (_UNNAMED[:1] + [[_OWN, 0x1234, "PyInit_field_test"]] + _CALLERS, signal.SIGSEGV, 607,
     False),
    # the same function called from elsewhere
    ([[_ELF, 0x33cdc4, None], [_ELF, 0x365d70, None]] + _CALLERS[1:], signal.SIGSEGV, 607,
     False),
    # a function further out than the finishing code, with the same callers
    ([[_ELF, 0x365d00, None]] + _CALLERS[1:], signal.SIGSEGV, 607, False),
    ([[_ELF, 0x1e3200, None]] + _CALLERS[2:], signal.SIGSEGV, 607, False),
    ([[_ELF, 0x1dcf00, None]] + _OUTER[1:], signal.SIGSEGV, 607, False),
])
def test_finishing_crashes_compare_without_names(frames, sig, n, counted):
    """Without debug symbols only the exported functions have names: a
    crash in the finishing code counts as the interpreter's when it lies in
    a function a reference crash there ran through (named or not), called
    from the same instruction with the same callers."""
    crash = {"n": n, "signal": sig, "frames": frames}
    reference = ("_testsinglephase", None, None)
    for stack in (_REFERENCE, _REFERENCE_NAMED):
        sites = crash_sites([(reference, {"n": 299, "signal": signal.SIGSEGV, "frames": stack})])
        assert explained(crash, {"entry_failed_last": 602}, sites) is counted
    # a reference crash outside the finishing code explains none of them
    elsewhere = [[_ELF, 0x1b35b6, None], [_ELF, 0x1aecc4, None]] + _CALLERS
    sites = crash_sites([(reference, {"n": 13, "signal": signal.SIGSEGV, "frames": elsewhere})])
    assert not explained(crash, {"entry_failed_last": 602}, sites)
