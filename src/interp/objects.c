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

int interp_method_lookup(PyObject* obj, PyObject* name, PyObject** found) {
  *found = NULL;
  return _PyObject_GetMethod(obj, name, found);
}

PyObject* interp_function_str(PyObject* callable) { return _PyObject_FunctionStr(callable); }

const char* interp_package_context(void) {
#if FT_PACKAGE_CONTEXT_GLOBAL
  return _Py_PackageContext;
#endif
}
