/* Exceptions as objects, method reads and call descriptions, and the
 * import system's package context. */
#include "internal.h"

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
  PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
#endif
}

void interp_star_not_iterable(PyObject* callable, const char* type_name) {
#if FT_STAR_ERROR_NAMES_CALLEE
  PyObject* described = _PyObject_FunctionStr(callable);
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

int interp_spec_loader_consulted(void) { return FT_SPEC_LOADER_CONSULTED; }

int interp_class_body_begin(PyObject* ns, int first_line) {
#if FT_CLASS_BODY_RECORDS
  PyObject* line = PyLong_FromLong(first_line);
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
  int done = none ? PyDict_SetItemString(ns, "__static_attributes__", none) : -1;
  Py_XDECREF(none);
  return done;
#else
  (void)ns;
  return 0;
#endif
}
