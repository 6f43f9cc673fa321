/* The interpreter versions this layer is written for, and every difference
 * between them that the layer depends on, each behind one named switch.
 * A new interpreter version is added here first, then wherever a switch it
 * flips is used. */
#ifndef FIELD_TEST_INTERP_VERSIONS_H
#define FIELD_TEST_INTERP_VERSIONS_H

#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x03100000
#  error "field_test supports CPython 3.11, 3.12, 3.13, 3.14 and 3.15"
#endif
#define FT_PY(major, minor) (PY_VERSION_HEX >= (((major) << 24) | ((minor) << 16)))

/* A free-threaded build (no global interpreter lock), 3.14 and later: the
 * module runs without the GIL, and every read of state that another thread
 * may change follows the interpreter's own free-threading rules (atomic
 * loads, reads that try to take a reference to a possibly dying object,
 * per-object critical sections, the specialiser's admission rules). */
#ifdef Py_GIL_DISABLED
#  define FT_FREE_THREADED 1
#else
#  define FT_FREE_THREADED 0
#endif
#if FT_FREE_THREADED && !FT_PY(3, 14)
#  error "field_test supports free-threaded builds of CPython 3.14 and later only"
#endif

/* The interpreter's wrappers for accesses that another thread may race with
 * on a free-threaded build (FT_ATOMIC_LOAD_PTR_ACQUIRE and the like, plain
 * accesses on a build with the GIL) are in its internal headers (3.13+);
 * before, the layer defines the plain ones it uses. */
#define FT_ATOMIC_WRAPPERS FT_PY(3, 13)

/* PyErr_GetRaisedException and PyErr_SetRaisedException: the exception as
 * one object. Before 3.12 the layer shims them over fetch and restore. */
#define FT_RAISED_EXCEPTION_API FT_PY(3, 12)

/* The code-object constructor's name. */
#define FT_UNSTABLE_CODE_CONSTRUCTOR FT_PY(3, 12)

/* The package context of an extension module being loaded is a global the
 * entry point can read (3.11). Later, the interpreter gives the created
 * module its dotted name itself. */
#define FT_PACKAGE_CONTEXT_GLOBAL (!FT_PY(3, 12))

/* An interpreter that refuses single-phase extension modules (an isolated
 * sub-interpreter) says so only after their entry point has run (3.12,
 * _PyImport_LoadDynamicModuleWithSpec); later it refuses before calling it,
 * and 3.11 has no such rule. */
#define FT_SINGLE_PHASE_REFUSED_AFTER_INIT (FT_PY(3, 12) && !FT_PY(3, 13))

/* linecache asks a module's __spec__.loader for its source before its
 * __loader__ (3.13+; from 3.15 on it warns and asks __loader__ where the two
 * differ, so the spec must hold the module's own loader). */
#define FT_SPEC_LOADER_CONSULTED FT_PY(3, 13)

/* A class statement records its first line (__firstlineno__, before the
 * body) and the attributes its methods assign on self
 * (__static_attributes__, after the body) in the class namespace (3.13+). */
#define FT_CLASS_BODY_RECORDS FT_PY(3, 13)

/* _PyUnicode_Equal, the interpreter's str equality, is declared in its
 * internal headers (3.13+); before, in the public ones. */
#define FT_UNICODE_EQUAL_INTERNAL FT_PY(3, 13)

/* An int of one machine word is read through _PyLong_IsCompact and
 * _PyLong_CompactValue (3.12+); before, such an int has at most one digit
 * and its value is its size (the sign) times that digit. */
#define FT_LONG_COMPACT_INLINE FT_PY(3, 12)

/* The thread's frame chain hangs off tstate->cframe (3.11, 3.12); later it
 * is tstate->current_frame. */
#define FT_FRAME_CHAIN_IN_CFRAME (!FT_PY(3, 13))

/* An interpreter frame names its code in f_executable (3.13+), not f_code. */
#define FT_FRAME_EXECUTABLE FT_PY(3, 13)

/* Local slots, f_executable and the stack are stack references, and the
 * stack top is a pointer (3.14+). */
#define FT_STACK_REFS FT_PY(3, 14)

/* The interpreter frame's structs have a header of their own (3.14+). */
#define FT_FRAME_STRUCTS_HEADER FT_PY(3, 14)

/* How a frame object caches its locals: f_fast_as_locals (3.11, 3.12);
 * f_extra_locals and f_locals_cache (3.13+); f_overwritten_fast_locals too
 * (3.14+). */
#define FT_FRAME_FAST_AS_LOCALS (!FT_PY(3, 13))
#define FT_FRAME_EXTRA_LOCALS FT_PY(3, 13)
#define FT_FRAME_OVERWRITTEN_LOCALS FT_PY(3, 14)

/* A type's version tag is valid only while Py_TPFLAGS_VALID_VERSION_TAG is
 * set (3.11, 3.12); later, a tag of 0 alone means none. */
#define FT_VALID_VERSION_FLAG (!FT_PY(3, 13))

/* Heap types' version tags are numbered by each interpreter on its own
 * (3.12+): one tag may name two different types in two interpreters that
 * share the module's objects, so a remembered tag holds only in the
 * interpreter that remembered it. Before, one counter served the process. */
#define FT_TYPE_VERSIONS_PER_INTERPRETER FT_PY(3, 12)

/* The evaluation loop clears and pops the frame it was given when it
 * returns (3.12+); before, the caller does (_PyEvalFrameClearAndPop). */
#define FT_EVAL_POPS_FRAME FT_PY(3, 12)

/* A code object records the data-stack size of its frames (co_framesize,
 * 3.12+); before, it is worked out from the locals and stack sizes. */
#define FT_CODE_FRAMESIZE FT_PY(3, 12)

/* _PyFrame_PushUnchecked pushes and initialises a function's frame
 * (3.12+); 3.11 has no such helper the layer can call. From 3.14 it takes
 * the function as a stack reference and the caller's frame. */
#define FT_FRAME_PUSH_UNCHECKED FT_PY(3, 12)
#define FT_FRAME_PUSH_TAKES_PREVIOUS FT_PY(3, 14)

/* Where an instance of a type with a managed dictionary keeps its
 * attributes: inline values with a validity flag (3.13+), a word that is
 * either the values or the dictionary (3.12), or separate values and
 * dictionary pointers before the object (3.11). */
#define FT_INLINE_VALUES FT_PY(3, 13)
#define FT_DICT_OR_VALUES (FT_PY(3, 12) && !FT_PY(3, 13))

/* The runtime state begins with the sizes and offsets of the interpreter's
 * structures, published for out-of-process readers and the same across the
 * patch releases of a version (3.13+). */
#define FT_DEBUG_OFFSETS FT_PY(3, 13)

/* The interpreter's own calls enter a function's code directly only while
 * the function's vectorcall is the interpreter's, so that one an extension
 * installed (PyFunction_SetVectorcall) runs (3.12+); 3.11's calls from
 * Python code enter every function's code. */
#define FT_CALL_HONOURS_VECTORCALL FT_PY(3, 12)

/* _PyFunction_Vectorcall, the vectorcall of every function the
 * interpreter makes, is exported (3.11, 3.12); later it is internal, and
 * the layer learns it from a function it makes. */
#define FT_FUNCTION_VECTORCALL_EXPORTED (!FT_PY(3, 13))

/* An allocation of a tracked object may run a collection, and with it
 * finalizers, at once (3.11); later a collection is only scheduled, to run
 * at the evaluation loop's next check. */
#define FT_COLLECTS_AT_ALLOCATION (!FT_PY(3, 12))

/* Py_EnterRecursiveCall counts against the Python recursion limit only
 * (3.11), which a program may raise far beyond what the C stack holds;
 * from 3.12 it checks a C recursion limit as well. */
#define FT_NO_C_RECURSION_LIMIT (!FT_PY(3, 12))

/* The eval breaker: an interpreter-wide int summarising requests kept in
 * the interpreter state (3.11, 3.12), or a per-thread word whose low bits are
 * the requests (3.13+). */
#define FT_EVAL_BREAKER_PER_THREAD FT_PY(3, 13)

/* _Py_HandlePending, the evaluation loop's own servicing, is exported
 * (3.13+); before, the layer mirrors it. */
#define FT_HANDLE_PENDING_EXPORTED FT_PY(3, 13)

/* A frame's position is the instruction it is executing (instr_ptr,
 * 3.13+), which a new frame has just past its RESUME; before, the one it
 * executed last (prev_instr), on RESUME in a new frame. Either way the
 * line its location gives is the frame's line. */
#define FT_FRAME_INSTR_PTR FT_PY(3, 13)

/* A call of a constant: PRECALL goes before CALL (3.11 only), and the null
 * that stands for "no self" is pushed after the callable (3.13+) rather than
 * before it. */
#define FT_CALL_AFTER_PRECALL (!FT_PY(3, 12))
#define FT_CALL_NULL_AFTER_CALLABLE FT_PY(3, 13)

/* LOAD_FAST takes the slot as bound without looking (3.12+); LOAD_FAST_CHECK
 * raises UnboundLocalError for an empty one, as 3.11's LOAD_FAST does. */
#define FT_LOAD_FAST_UNCHECKED FT_PY(3, 12)

/* RESUME is followed by an inline cache entry (3.15+): the instruction after
 * it comes one code unit later. */
#define FT_RESUME_CACHE_ENTRY FT_PY(3, 15)

/* The thread state remembers the frame a remote profiler last sampled
 * (last_profiled_frame, 3.15+), and whoever unlinks that frame must move it
 * on to the caller's. */
#define FT_LAST_PROFILED_FRAME FT_PY(3, 15)

/* The interpreter's TypeError for f(*x) with a non-iterable x names the
 * callee ("f() argument after * must be ...") up to 3.14; from 3.15 on it
 * says "Value after * must be ..." whatever the callee. */
#define FT_STAR_ERROR_NAMES_CALLEE (!FT_PY(3, 15))

#endif
