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
#if FT_UNICODE_EQUAL_INTERNAL
#  include <internal/pycore_unicodeobject.h>
#endif
#if FT_FRAME_STRUCTS_HEADER
#  include <internal/pycore_interpframe.h>
#  include <internal/pycore_stackref.h>
#endif

#include "field_test/interp.h"

#endif
