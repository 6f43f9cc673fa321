/* Items of built-in containers that another thread may change while they
 * are read: each is taken as a new reference, the way the interpreter's own
 * code reads them on a free-threaded build. With the GIL nothing runs
 * between a borrowed read and its count, so the plain reads are kept. */
#include "internal.h"

PyObject* interp_sequence_item(PyObject* seq, Py_ssize_t i) {
  if (PyTuple_CheckExact(seq))
    return i < PyTuple_GET_SIZE(seq) ? Py_NewRef(PyTuple_GET_ITEM(seq, i)) : NULL;
#if FT_FREE_THREADED
  /* The list's own read: its item array may be replaced and the item
   * released by another thread's change, and the size read before may no
   * longer hold. */
  if (i >= PyList_GET_SIZE(seq)) return NULL;
  PyObject* item = PyList_GetItemRef(seq, i);
  if (item == NULL) PyErr_Clear(); /* IndexError: shortened since */
  return item;
#else
  return i < PyList_GET_SIZE(seq) ? Py_NewRef(PyList_GET_ITEM(seq, i)) : NULL;
#endif
}

int interp_dict_next(PyObject* dict, Py_ssize_t* pos, PyObject** key, PyObject** value) {
  int more;
#if FT_FREE_THREADED
  /* One step at a time inside the dict's critical section, as the
   * interpreter's own loops over a dict take theirs: the code run between
   * two steps may change the dict, as it may with the GIL. */
  Py_BEGIN_CRITICAL_SECTION(dict);
#endif
  more = PyDict_Next(dict, pos, key, value);
  if (more) {
    Py_INCREF(*key);
    Py_INCREF(*value);
  }
#if FT_FREE_THREADED
  Py_END_CRITICAL_SECTION();
#endif
  if (!more) *key = *value = NULL;
  return more;
}

int interp_dict_get(PyObject* dict, PyObject* key, PyObject** value) {
#if FT_FREE_THREADED
  return PyDict_GetItemRef(dict, key, value);
#else
  PyObject* found = PyDict_GetItemWithError(dict, key);
  *value = Py_XNewRef(found);
  return found != NULL ? 1 : PyErr_Occurred() ? -1 : 0;
#endif
}
