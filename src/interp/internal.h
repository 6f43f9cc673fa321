/* The interpreter's own internal headers, for this layer's sources only. */
#ifndef FIELD_TEST_INTERP_INTERNAL_H
#define FIELD_TEST_INTERP_INTERNAL_H

/* Built as an extension module against the internal headers: the
 * interpreter's functions are imported, not exported (which matters where
 * exports are marked, as on Windows). */
#ifndef Py_BUILD_CORE_MODULE
#  define Py_BUILD_CORE_MODULE 1
#endif
#ifndef Py_BUILD_CORE
#  define Py_BUILD_CORE 1
#endif

#include "versions.h"

#include <frameobject.h>
#include <opcode.h>

#include <internal/pycore_ceval.h>
#include <internal/pycore_dict.h>
#include <internal/pycore_frame.h>
#include <internal/pycore_import.h>
#include <internal/pycore_interp.h>
#include <internal/pycore_pystate.h>
#include <internal/pycore_moduleobject.h>
#include <internal/pycore_object.h>
#include <internal/pycore_runtime.h>
#if FT_PY(3, 12)
#  include <internal/pycore_instruments.h>
#endif
#if FT_UNICODE_EQUAL_INTERNAL
#  include <internal/pycore_unicodeobject.h>
#endif
#if FT_FRAME_STRUCTS_HEADER
#  include <internal/pycore_interpframe.h>
#  include <internal/pycore_stackref.h>
#endif

#if !FT_ATOMIC_WRAPPERS
#  define FT_ATOMIC_LOAD_PTR_ACQUIRE(value) value
#  define FT_ATOMIC_LOAD_PTR_RELAXED(value) value
#  define FT_ATOMIC_LOAD_SSIZE_ACQUIRE(value) value
#  define FT_ATOMIC_LOAD_SSIZE_RELAXED(value) value
#  define FT_ATOMIC_LOAD_UINT8(value) value
#  define FT_ATOMIC_LOAD_UINT32_RELAXED(value) value
#  define FT_ATOMIC_STORE_PTR_RELAXED(value, new_value) value = new_value
#  define FT_ATOMIC_STORE_INT_RELAXED(value, new_value) value = new_value
#endif

#include "field_test/interp.h"

/* Set once at the first load (layout.c): the interpreter publishes the
 * layout of its state this module was built with, so the fields it does
 * not publish are where the module expects them too (3.13+). */
extern int ft_layout_verified;

#endif
