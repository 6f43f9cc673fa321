/* The interpreter versions this layer is written for, and every difference
 * between them that the layer depends on, each behind one named switch.
 * A new interpreter version is added here first. */
#ifndef FIELD_TEST_INTERP_VERSIONS_H
#define FIELD_TEST_INTERP_VERSIONS_H

#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#  error "field_test supports CPython 3.11"
#endif

/* PyErr_GetRaisedException and PyErr_SetRaisedException: the exception as
 * one object. Before 3.12 the layer shims them over fetch and restore. */
#define FT_RAISED_EXCEPTION_API (PY_VERSION_HEX >= 0x030C0000)

/* The eval-breaker word and the requests it summarises live in the
 * interpreter state (3.11). */
#define FT_EVAL_BREAKER_IN_INTERP (PY_VERSION_HEX < 0x030C0000)

/* The thread's frame chain hangs off tstate->cframe (3.11). */
#define FT_FRAME_CHAIN_IN_CFRAME (PY_VERSION_HEX < 0x030D0000)

/* The package context of an extension module being loaded is a global. */
#define FT_PACKAGE_CONTEXT_GLOBAL (PY_VERSION_HEX < 0x030C0000)

/* The RESUME opcode's number. */
#define FT_OP_RESUME 151

#endif
