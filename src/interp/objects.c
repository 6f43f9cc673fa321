/* Exceptions as objects, method reads and call descriptions, and the
 * import system's package context. */
#include "internal.h"

/* Returns the pending exception as one new reference and clears the error indicator, or NULL when
   none is set. The fallback normalizes the fetched triple so the value is an exception instance
   and attaches the traceback to it. It then drops the type and traceback references, which leaves
   only the value's reference for the caller. */
PyObject* interp_take_raised(void) {
#if FT_RAISED_EXCEPTION_API
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == NULL) return NULL;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != NULL) PyException_SetTraceback(value, tb);
  Py_XDECREF(tb);
  Py_DECREF(type);
  return value;
#endif
}

void interp_set_raised(PyObject* exc) {
#if FT_RAISED_EXCEPTION_API
  PyErr_SetRaisedException(exc);
#else
  /* PyErr_Restore steals all three references: the type gets a fresh one, the caller's reference
     to exc is handed over, and PyException_GetTraceback supplies a new one or NULL. */
  PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
#endif
}

/* The value of an exact int that fits a machine word in the interpreter's
 * compact form; *compact 0 when it does not. */
static inline Py_ssize_t compact_value(PyObject* op, int* compact) {
#if FT_LONG_COMPACT_INLINE
  *compact = _PyLong_IsCompact((PyLongObject*)op);
  return *compact ? _PyLong_CompactValue((PyLongObject*)op) : 0;
#else
  /* COMPARE_OP_INT_JUMP (CPython 3.11): sizes -1, 0 and 1 only. */
  Py_ssize_t size = Py_SIZE(op);
  *compact = (size_t)(size + 1) <= 2;
  /* A compact int has at most one digit, so its size is -1, 0 or 1, and (size + 1) as unsigned is
     then at most 2; any other size, including a wrapped negative, fails the test. For example,
     size -1 with digit 5 gives -5. */
  return *compact ? size * (Py_ssize_t)((PyLongObject*)op)->ob_digit[0] : 0;
#endif
}

/* Compares two objects of one exact type without calling __eq__. It returns 1 or 0 for two compact
   ints, two strings or two floats, and -1 (undecided) for differing types, larger ints or any
   other type. */
int interp_equal_exact(PyObject* a, PyObject* b) {
  PyTypeObject* type = Py_TYPE(a);
  if (type != Py_TYPE(b)) return -1;
  if (type == &PyLong_Type) {
    /* COMPARE_OP_INT */
    int compact_a, compact_b;
    Py_ssize_t va = compact_value(a, &compact_a), vb = compact_value(b, &compact_b);
    /* If either int is outside the compact form, the answer is left to the caller. */
    return compact_a && compact_b ? va == vb : -1;
  }
  if (type == &PyUnicode_Type) return _PyUnicode_Equal(a, b); /* COMPARE_OP_STR */
  if (type == &PyFloat_Type) return PyFloat_AS_DOUBLE(a) == PyFloat_AS_DOUBLE(b); /* COMPARE_OP_FLOAT */
  return -1;
}

void interp_star_not_iterable(PyObject* callable, const char* type_name) {
#if FT_STAR_ERROR_NAMES_CALLEE
  PyObject* described = _PyObject_FunctionStr(callable);
  /* When describing the callable fails, its own error stays set instead of the TypeError. */
  if (described != NULL)
    PyErr_Format(PyExc_TypeError, "%U argument after * must be an iterable, not %s", described,
                 type_name);
  Py_XDECREF(described);
#else
  (void)callable;
  PyErr_Format(PyExc_TypeError, "Value after * must be an iterable, not %s", type_name);
#endif
}

const char* interp_package_context(void) {
#if FT_PACKAGE_CONTEXT_GLOBAL
  return _Py_PackageContext;
#else
  return NULL;
#endif
}

int interp_single_phase_refused(const char* name) {
#if FT_SINGLE_PHASE_REFUSED_AFTER_INIT
  return _PyImport_CheckSubinterpIncompatibleExtensionAllowed(name);
#else
  (void)name;
  return 0;
#endif
}

/* Moves the caller's reference to value into the slot and returns the slot's old reference, which
   may be NULL. In free-threaded builds every other thread is paused, so the slot and *count change
   together. */
PyObject* interp_replace_attribute(PyObject** slot, PyObject* value, Py_ssize_t* count,
                                   Py_ssize_t size) {
#if FT_FREE_THREADED
  PyInterpreterState* interp = PyInterpreterState_Get();
  _PyEval_StopTheWorld(interp);
#endif
  PyObject* old = *slot;
  *slot = value;
  if (count != NULL) *count = size;
#if FT_FREE_THREADED
  _PyEval_StartTheWorld(interp);
#endif
  return old;
}

PyObject* interp_attribute_ref(PyObject** slot) {
  /* The acquire load pairs with the release half of the exchange below, so a reader sees a fully
     built dict. */
  return Py_XNewRef(FT_ATOMIC_LOAD_PTR_ACQUIRE(*slot));
}

PyObject* interp_first_dict(PyObject** slot) {
  PyObject* dict = FT_ATOMIC_LOAD_PTR_ACQUIRE(*slot);
  if (dict != NULL) return dict;
  dict = PyDict_New();
  if (dict == NULL) return NULL;
#if FT_FREE_THREADED
  PyObject* made = NULL;
  /* If two threads race to fill the slot, only one exchange succeeds. The loser frees its dict and
     returns the winner's, which the failed exchange wrote into made. */
  if (!__atomic_compare_exchange_n(slot, &made, dict, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    Py_DECREF(dict);
    return made;
  }
#else
  *slot = dict;
#endif
  return dict;
}

void interp_defer_counting(PyObject* obj) {
#if FT_FREE_THREADED
  PyUnstable_Object_EnableDeferredRefcount(obj);
#else
  (void)obj;
#endif
}

int interp_module_gil_not_used(PyObject* module) {
#if FT_FREE_THREADED
  return PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED);
#else
  (void)module;
  return 0;
#endif
}

int interp_spec_loader_consulted(void) { return FT_SPEC_LOADER_CONSULTED; }

int interp_class_body_begin(PyObject* ns, int first_line) {
#if FT_CLASS_BODY_RECORDS
  PyObject* line = PyLong_FromLong(first_line);
  /* Returns 0 on success, or -1 with an exception set when allocating the int or storing it fails. */
  int done = line ? PyDict_SetItemString(ns, "__firstlineno__", line) : -1;
  Py_XDECREF(line);
  return done;
#else
  (void)ns;
  (void)first_line;
  return 0;
#endif
}

int interp_class_body_end(PyObject* ns) {
#if FT_CLASS_BODY_RECORDS
  /* No method of the class assigns to an attribute of self. */
  PyObject* none = PyTuple_New(0);
  /* An empty tuple records that there are no such attributes. */
  int done = none ? PyDict_SetItemString(ns, "__static_attributes__", none) : -1;
  Py_XDECREF(none);
  return done;
#else
  (void)ns;
  return 0;
#endif
}
