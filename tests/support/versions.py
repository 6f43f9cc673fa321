"""What the interpreter itself does differently from one version to the
next, as far as the tests rely on it. The module's own behaviour is the
same everywhere; these are the interpreter's wording and rules that the
module copies or that the tests run into.

Keyed by sys.version_info[:2]. None means "not known yet": reading it
fails with a message naming the entry, so a new interpreter shows up as
a list of entries to fill in rather than as puzzling assertion failures.

Every entry was checked against the plain interpreters (pyenv's 3.11.7,
3.12.1 and 3.13.0, Debian's 3.14.10 and 3.15.2) with a few lines of Python
that do not involve field_test; the comments give those lines and what they
showed.
"""

import sys
import sysconfig

# The interpreter's own messages that the module copies (binding errors, a
# loop over something not iterable, an unknown global, a starred argument,
# a halted import) are not kept here: the tests read each at run time from
# the module's source run as plain Python and made to fail in the same way
# (support.plain).

_311 = dict(
    # How the interpreter calls a constant with the function's parameters,
    # by dis opname, ARGS standing for the parameters' loads (the routines'
    # code objects make such a call): "def f(x): return x(x)" disassembles
    # as RESUME, then these (the first LOAD_CONST a LOAD_FAST there), then
    # RETURN_VALUE. PRECALL before CALL on 3.11 only; the null that stands
    # for "no self" before the callable up to 3.12, after it from 3.13 on.
    call_constant_opnames=("PUSH_NULL", "LOAD_CONST", "ARGS", "PRECALL", "CALL"),
    # The load that raises UnboundLocalError for an empty slot: LOAD_FAST on
    # 3.11, LOAD_FAST_CHECK from 3.12 on (LOAD_FAST no longer looks; see
    # FT_LOAD_FAST_UNCHECKED).
    checked_load="LOAD_FAST",
    # An exception from __set_name__ during class creation: wrapped in
    # RuntimeError (with the original as __cause__; the traceback ends at
    # the class statement) or passed on as it is (the traceback goes on into
    # __set_name__). A class statement with a descriptor whose __set_name__
    # raises ValueError: RuntimeError on 3.11, ValueError from 3.12 on.
    set_name_error_wrapped=True,
    # classmethod.__get__ calls the wrapped object's own __get__ (True) or
    # builds the method itself (False): classmethod(obj).__get__(None, int)
    # with obj.__get__ returning "chained" gives "chained" on 3.11 and 3.12,
    # a bound method from 3.13 on. Reading FieldTest.<routine> gives the
    # same bound routine either way, so no test needs it today.
    classmethod_get_chains=True,
    # Reading a missing attribute of a module whose spec is initialising
    # (a module that reads sys.modules[__name__].nope while it is imported):
    # 3.13 adds the spec's origin.
    partial_module_attribute="partially initialized module '{module}' has no attribute '{name}'",
    # linecache.getline(file, n, module_globals) asks
    # module_globals["__spec__"].loader for the source before
    # module_globals["__loader__"] (3.13+; 3.11 and 3.12 ask __loader__
    # only). So from 3.13 on the module hands the import system's spec of a
    # top-level import its own loader.
    spec_loader_consulted=False,
    # Names a class statement adds to the class namespace besides
    # __module__ and __qualname__, before its body and after it: list(vars(K))
    # of a plain "class K: def f(self): pass" is __module__, f, __dict__,
    # __weakref__, __doc__ on 3.11 and 3.12; from 3.13 on __firstlineno__
    # (the line of the class statement) comes before f and
    # __static_attributes__ (the names its methods assign on self, here ())
    # after it.
    class_records_before_body=(),
    class_records_after_body=(),
    # frame.f_locals of a function's frame is a write-through proxy
    # (PEP 667: type FrameLocalsProxy from 3.13 on), not a dict.
    frame_locals_proxy=False,
    # Whether iter(a_list) allocates a block: with the first allocation
    # failing, iter(lst) raises MemoryError on 3.11 to 3.13; 3.14 takes list
    # iterators from a free list, so a warm loop over a list allocates none.
    list_iterator_allocates=True,
    # The least number of allocations the passing-call sweeps must fail,
    # most of them while the routine runs. The same sweep over a
    # plain-Python FieldTest compiled from table.render() fails 38
    # (simple_field_test) and 57 (runtime_field_test) allocations of a
    # passing call on 3.11 to 3.13, 18 and 27 on 3.14, whose free lists
    # serve the rest (field_test: 38 and 54, then 18 and 27).
    passing_call_min_points=20,
    # The least number of points at which the broken-import sweeps run the
    # module body's failure path (its traceback entry at the failing line)
    # and at which they still end with the module's own error. 3.11 makes
    # and drops AttributeErrors while the failing import goes on (re-
    # importing a module already imported: __import__("builtins") makes 4
    # allocations on 3.11, each of which may fail with the import still
    # passing; none from 3.12 on), so 3.11 keeps the module's error at 37
    # to 40 points; 3.12 at 15 to 18; 3.13 and 3.14 at 3 to 6, the points
    # before the import starts. The failure path itself: 46 and 86 points
    # on 3.11, 23 and 66 on 3.12, 11 to 14 and 54 to 58 on 3.13 and 3.14
    # (fewer allocations on the way out of a failing import).
    broken_import_min_points={"failure_path": 20, "own_error": 20},
    # The sys function that empties the type attribute cache (which holds
    # references to the names it looked up): _clear_internal_caches exists
    # from 3.13 on, also frees those names, and 3.14 deprecates
    # _clear_type_cache.
    clear_type_cache="_clear_type_cache",
    # SystemErrors the interpreter itself raises when one of its own
    # allocations fails (Python/frame.c take_ownership() clears the
    # propagating exception when it cannot make the caller's frame object):
    # in a Python frame, and for the outermost frame of a call from C,
    # naming a Python function. A routine losing its exception would be
    # named "<routine ...>", which neither pattern accepts. Seen with the
    # failing-call sweep run over a plain-Python FieldTest compiled from
    # table.render() in place of the module: on 3.11, 3.12 and 3.13 exactly
    # these two messages (innermost frame a Python function or the routine
    # itself); on 3.14 no SystemError at all.
    interpreter_system_errors=(
        r"error return without exception set",
        r"<function [\w.<>]+ at 0x[0-9a-f]+> returned NULL without setting an exception",
    ),
    # Errors the interpreter raises in an import when one of its own
    # allocations fails, as (type, message pattern, type of __context__):
    # importlib's module lock comes from _thread.allocate_lock(), which
    # answers a failed lock allocation so.
    import_system_errors=(("RuntimeError", r"can't allocate lock", None),),
    # Whether the TypeError of f(*x) with x not iterable names the callee:
    # print(*5) gives "print() argument after * must be an iterable, not
    # int" on 3.11 to 3.14, "Value after * must be an iterable, not int" on
    # 3.15 (see FT_STAR_ERROR_NAMES_CALLEE).
    star_error_names_callee=True,
    # The remote sampling profiler's frame cache: the thread state names the
    # frame sampled last, and whoever unlinks it must name its caller
    # instead (see FT_LAST_PROFILED_FRAME). _remote_debugging does not exist
    # on 3.11 to 3.13; on 3.14 RemoteUnwinder(pid, cache_frames=True) raises
    # TypeError (no such keyword); on 3.15 it samples.
    profiler_frame_cache=False,
    # The interpreter's own single-phase extension modules whose import
    # sweeps show where the interpreter crashes on its own when an
    # allocation fails during an import of such a module; () where it never
    # does, so that any crash of the field_test import sweep is a fault
    # (3.11 and 3.12: none in the field_test sweeps; 3.11 has no
    # _testsinglephase, 3.12's sweep of it does not crash either).
    import_crash_references=(),
    # Whether the interpreter itself refuses a single-phase extension module
    # in an isolated sub-interpreter (ImportError "module X does not support
    # loading in subinterpreters"), before its entry point runs: from 3.12
    # on. 3.11's _xxsubinterpreters.create(isolated=True) imports
    # _testcapi (single-phase) without complaint.
    isolated_refuses_single_phase=False,
    # Whether the copy of a single-phase module's dictionary that the
    # interpreter keeps after its first load outlives the (legacy)
    # sub-interpreter that made it, so that a later import in the main
    # interpreter is served that copy without calling the entry point: from
    # 3.13 on. On 3.11 and 3.12 the sub-interpreter's end drops the copy
    # and the main interpreter calls the entry point again. (Seen with
    # field_test itself, in test_interpreters.py, not yet with a plain
    # interpreter module.)
    single_phase_copy_outlives_interpreter=False,
    # Whether _testinternalcapi.clear_extension(name, filename) exists: it
    # drops the interpreter's own references to a single-phase module (its
    # copy of the dictionary and its table of modules), so that a test can
    # see the module itself end. From 3.12 on.
    single_phase_cache_clearable=False,
    # Whether each interpreter numbers heap types' version tags from its own
    # counter, all from the same start: from 3.12 on. A class given its
    # first tag (getattr(A, "x", None); _testcapi.type_get_version(A)) in
    # the main interpreter and in a _testcapi.run_in_subinterp() gets 131150
    # in both on 3.12.1 and 3.13.0 (131146 on 3.14); on 3.11 the
    # sub-interpreter's gets 645 and the main interpreter's next one 646.
    type_versions_per_interpreter=False,
    # Whether every sub-interpreter, legacy ones included, refuses a
    # single-phase extension module before its entry point runs
    # (_testcapi.run_in_subinterp("import _testsinglephase") fails with
    # "module _testsinglephase does not support loading in
    # subinterpreters"): only on a free-threaded build (3.14t).
    legacy_refuses_single_phase=False,
    # Whether a collection can be timed to one allocation: with
    # gc.set_threshold(1), the allocation after the threshold is passed
    # schedules one, to run at the evaluation loop's next check. A
    # free-threaded build (3.14t) adds allocations to the collector's count
    # 512 at a time per thread, so no test can place a collection inside a
    # given call.
    collection_timed_by_allocation=True,
)

_313 = dict(
    _311, isolated_refuses_single_phase=True, single_phase_copy_outlives_interpreter=True,
    type_versions_per_interpreter=True,
    single_phase_cache_clearable=True, call_constant_opnames=("LOAD_CONST", "PUSH_NULL", "ARGS", "CALL"),
    checked_load="LOAD_FAST_CHECK",
    set_name_error_wrapped=False,
    classmethod_get_chains=False,
    partial_module_attribute=("partially initialized module '{module}' from '{origin}' "
                              "has no attribute '{name}'"),
    spec_loader_consulted=True,
    class_records_before_body=("__firstlineno__",),
    class_records_after_body=("__static_attributes__",),
    frame_locals_proxy=True, clear_type_cache="_clear_internal_caches",
    broken_import_min_points={"failure_path": 8, "own_error": 3},
    import_system_errors=_311["import_system_errors"] + (
        # 3.13.0's PyDict_SetDefaultRef() reports success when it cannot
        # grow the dictionary, leaves the MemoryError set and counts an
        # entry it could not store: a dict of 5 string keys,
        # d.setdefault("new", v) with the first allocation failing returns
        # v, the next C function called raises "SystemError: <built-in
        # function ...> returned a result with an exception set", and the
        # dict has 6 entries of which "new" is not one (3.11, 3.12 and 3.14
        # raise MemoryError and keep 5). In the import it strikes in
        # PyType_Ready() of the routine type (filling its dictionary), which
        # then returns 0 with the exception set; the next call checked is
        # classmethod(routine), or the exception a broken classmethod
        # raises (C stack under gdb: hook_fmalloc < new_keys_object <
        # dictresize < insert_combined_dict < PyDict_SetDefaultRef <
        # type_add_getset < type_ready < field_test, then
        # _Py_CheckFunctionResult).
        ("SystemError", r"<class '[\w.]+'> returned a result with an exception set",
         "MemoryError"),
    ),
    # 3.13 and later crash importing their own _testsinglephase and
    # _testbuffer at some failed allocations; see test_resilience_memory.
    # _testsinglephase_basic_copy, a variant in the same binary, is a
    # single-phase module whose dictionary the interpreter copies, as
    # field_test's. Debian's 3.13.18 (symbols from python3.13-dbg) crashes at
    # the second-to-last allocation of its import, after the entry point has
    # returned, either in _extensions_cache_set() (strlen of a freed key, as
    # for _testsinglephase) or, depending on the heap's state, in
    # finish_singlephase_extension() (import.c:1780, inlined in
    # import_run_extension), where field_test's import crashes at the same
    # allocation.
    import_crash_references=("_testsinglephase", "_testbuffer", "_testsinglephase_basic_copy"),
)

_314 = dict(
    _313, list_iterator_allocates=False, passing_call_min_points=15,
    # The plain-Python failing-call sweep shows no SystemError at all,
    # and the field_test import sweep neither a RuntimeError nor a
    # SystemError: 3.14 answers every failed allocation with MemoryError.
    interpreter_system_errors=(), import_system_errors=(),
)

_EXPECTED = {
    (3, 11): _311,
    # __set_name__ errors are no longer wrapped, and a broken import keeps
    # the module's own error at fewer points; everything else as 3.11.
    (3, 12): dict(_311, call_constant_opnames=("PUSH_NULL", "LOAD_CONST", "ARGS", "CALL"),
                  checked_load="LOAD_FAST_CHECK",
                  set_name_error_wrapped=False, isolated_refuses_single_phase=True,
                  single_phase_cache_clearable=True, type_versions_per_interpreter=True,
                  broken_import_min_points={"failure_path": 20, "own_error": 10}),
    (3, 13): _313,
    (3, 14): _314,
    (3, 15): dict(
        _314, profiler_frame_cache=True, star_error_names_callee=False,
        # RESUME has an inline cache entry (see FT_RESUME_CACHE_ENTRY),
        # which dis does not list.
        # linecache still asks __spec__.loader when it is __loader__; where
        # the two differ it warns (DeprecationWarning: "Module globals;
        # __loader__ != __spec__.loader") and asks __loader__, so
        # spec_loader_consulted stands: the spec keeps the module's loader.
        # Everything else as 3.14, seen with the same lines and sweeps: the
        # class namespace, FrameLocalsProxy, a warm iter(list) allocating
        # nothing, _testsinglephase refused in an isolated sub-interpreter
        # (concurrent.interpreters), _testinternalcapi.clear_extension
        # present, a class's first version tag 131146 in the main
        # interpreter and in a sub-interpreter; the plain-Python sweeps
        # fail 18 and 27 allocations of a passing call with no SystemError;
        # the broken import sweeps run the failure path at 11 and 58 points
        # and keep the module's error at 6; and the sweeps of
        # _testsinglephase and _testbuffer crash, as on 3.13 and 3.14.
    ),
}


#: Whether the running interpreter is a debug build (assertions on, and
#: sys.gettotalrefcount()).
DEBUG_BUILD = hasattr(sys, "gettotalrefcount")


def _debug(values):
    """What a debug build of a version does differently: where a release
    build answers a failed allocation with an exception, the debug build may
    stop at one of its own assertions or fatal errors. Debian's 3.11.2 debug
    build, swept with the interpreter's own modules, shows none of them; the
    import sweeps of field_test crash in os.stat() (importlib's path finder;
    fill_time() multiplies without checking that it made its operand:
    "Fatal Python error: _Py_CheckSlotResult: Slot * of type int succeeded
    with an exception set", C stack _Py_CheckSlotResult < binary_op1 <
    PyNumber_Multiply < fill_time < _pystat_fromstructstat), and so does the
    same sweep over the module's rendered source imported as a plain Python
    module (drivers.PLAIN_MODULE): the import sweeps compare with that one.
    Both also abort at the end of a failing import: when the frame of
    importlib's _find_and_load outlives its call (the traceback holds it),
    Python/frame.c take_ownership() makes the caller's frame object, and
    where that allocation fails it clears the propagating exception, so
    "_Py_CheckFunctionResult: a function returned NULL without setting an
    exception" under import_find_and_load (an inner importlib frame stops
    at "ceval.c:5748: _PyEval_EvalFrameDefault: Assertion
    `_PyErr_Occurred(tstate)' failed." instead); gdb shows the clearing
    there, with nothing of field_test's running."""
    if not values:
        return values
    return dict(values, import_crash_references=(
        values["import_crash_references"] + ("field_test_plain",)))


# Later patch releases of a version, where they differ from its first: by
# (major, minor), the entries that hold from micro release 1 on (checked on
# the one given; the ones between are not at hand).
_LATER_PATCH_RELEASES = {
    # Debian's 3.13.18: the first allocations of __import__ fail with
    # MemoryError before the import starts, where 3.13.0 lets the import go
    # on and end with the module's own error at 3 to 6 points; a broken
    # import keeps its own error at no point, and runs the module body's
    # failure path at 6 to 8 points of the logging sweep (52 of the
    # classmethod sweep). The same with field_test built on 3.13.0 or 3.13.18.
    (3, 13): dict(broken_import_min_points={"failure_path": 5, "own_error": 0}),
}


class _Expected:
    def __init__(self, version):
        self._version = version
        self._values = _EXPECTED.get(version, {})
        if sys.version_info.micro > 0 and version in _LATER_PATCH_RELEASES:
            self._values = dict(self._values, **_LATER_PATCH_RELEASES[version])
        if DEBUG_BUILD:
            self._values = _debug(self._values)
        if FREE_THREADED:
            self._values = _free_threaded(self._values)

    def __getattr__(self, key):
        value = self._values.get(key)
        if value is None:
            raise LookupError("tests/support/versions.py has no %r for Python %d.%d"
                              % ((key,) + self._version))
        return value


#: Whether the running interpreter is a free-threaded build (no GIL).
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def _free_threaded(values):
    """What a free-threaded build of a version does differently."""
    if not values:
        return values
    return dict(values, legacy_refuses_single_phase=True, collection_timed_by_allocation=False)


#: The expectations of the running interpreter.
expected = _Expected(sys.version_info[:2])
