// Argument binding: keywords first, then positional arguments, then
// defaults, with the interpreter's own wording for every error. No argument
// tuple or dictionary is built; values go straight into a slot array.
#include "field_test/ref.h"
#include "routine/routine.h"

namespace field_test {
namespace {

// Index of the parameter that a keyword names, -1 if none.
Py_ssize_t find_parameter(Routine* r, PyObject* keyword) {
  // Interned names, as the interpreter passes them for keywords written in
  // source, match here without a string comparison.
  for (Py_ssize_t i = 0; i < r->nparams; i++)
    if (PyTuple_GET_ITEM(r->param_names, i) == keyword) return i;
  // The comparison may run a str subclass's __eq__: hold our own references.
  Ref names = Ref::borrow(r->param_names);
  Ref key = Ref::borrow(keyword);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); i++) {
    int equal = PyObject_RichCompareBool(key.get(), PyTuple_GET_ITEM(names.get(), i), Py_EQ);
    if (equal > 0) return i;
    if (equal < 0) PyErr_Clear();  // a failing comparison counts as unequal
  }
  return -1;
}

int bind_keyword(Routine* r, PyObject* keyword, PyObject* value, BoundValues& values) {
  if (!PyUnicode_Check(keyword)) {
    PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    return -1;
  }
  Py_ssize_t i = find_parameter(r, keyword);
  if (i < 0) {
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'",
                 r->qualname, keyword);
    return -1;
  }
  values.set(i, value);
  return 0;
}

void raise_missing(Routine* r, const BoundValues& values) {
  Ref missing = Ref::steal(PyList_New(0));
  if (!missing) return;
  for (Py_ssize_t i = 0; i < r->nparams; i++) {
    if (values.has(i)) continue;
    Ref shown = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(r->param_names, i)));
    if (!shown || PyList_Append(missing.get(), shown.get()) < 0) return;
  }
  Py_ssize_t n = PyList_GET_SIZE(missing.get());
  Ref list;
  if (n == 1) {
    list = Ref::borrow(PyList_GET_ITEM(missing.get(), 0));
  } else {
    Ref last = Ref::borrow(PyList_GET_ITEM(missing.get(), n - 1));
    if (PyList_SetSlice(missing.get(), n - 1, n, nullptr) < 0) return;
    Ref comma = Ref::steal(PyUnicode_FromString(", "));
    if (!comma) return;
    Ref head = Ref::steal(PyUnicode_Join(comma.get(), missing.get()));
    if (!head) return;
    list = Ref::steal(PyUnicode_FromFormat(n == 2 ? "%U and %U" : "%U, and %U", head.get(), last.get()));
    if (!list) return;
  }
  PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
               r->qualname, n, n == 1 ? "" : "s", list.get());
}

void raise_too_many(Routine* r, Py_ssize_t given) {
  const char* plural = r->nparams == 1 ? "" : "s";
  if (r->ndefaults > 0) {
    PyErr_Format(PyExc_TypeError,
                 "%U() takes from %zd to %zd positional argument%s but %zd%s were given",
                 r->qualname, r->nparams - r->ndefaults, r->nparams, plural, given, "");
  } else {
    PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd%s were given",
                 r->qualname, r->nparams, plural, given, "");
  }
}

// Steps after the keywords: positional arguments, defaults, the counts.
PyObject* finish(Routine* r, PyObject* const* args, Py_ssize_t nargs, BoundValues& values) {
  Py_ssize_t placed = nargs < r->nparams ? nargs : r->nparams;
  for (Py_ssize_t i = 0; i < placed; i++) {
    if (values.has(i)) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", r->qualname,
                   PyTuple_GET_ITEM(r->param_names, i));
      return nullptr;
    }
  }
  for (Py_ssize_t i = 0; i < placed; i++) values.set(i, args[i]);

  // Defaults belong to the last parameters (the last ones of a long tuple).
  PyObject* defaults = r->defaults;
  Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
  Py_ssize_t first_default = r->nparams - ndefaults;
  bool missing = false;
  for (Py_ssize_t i = placed; i < r->nparams; i++) {
    if (values.has(i)) continue;
    if (i >= first_default)
      values.set(i, PyTuple_GET_ITEM(defaults, i - first_default));
    else
      missing = true;
  }
  if (missing) {
    raise_missing(r, values);
    return nullptr;
  }
  if (nargs > r->nparams) {
    raise_too_many(r, nargs);
    return nullptr;
  }
  return run_routine(r, values);
}

}  // namespace

PyObject* routine_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) {
  Routine* r = reinterpret_cast<Routine*>(self);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  BoundValues values;
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; k++)
      if (bind_keyword(r, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], values) < 0) return nullptr;
  }
  return finish(r, args, nargs, values);
}

PyObject* routine_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  Routine* r = reinterpret_cast<Routine*>(self);
  BoundValues values;
  if (kwargs != nullptr) {
    // Our own reference: a keyword's __eq__ (or, with the GIL off, another
    // thread holding the dict) may change or drop it.
    Ref dict = Ref::borrow(kwargs);
    Py_ssize_t pos = 0;
    PyObject *keyword, *value;
    while (interp_dict_next(dict.get(), &pos, &keyword, &value)) {
      Ref held_key = Ref::steal(keyword);
      Ref held_value = Ref::steal(value);
      if (bind_keyword(r, held_key.get(), held_value.get(), values) < 0) return nullptr;
    }
  }
  // The tuple is the caller's and immutable; hold it for the call.
  Ref positional = Ref::borrow(args);
  return finish(r, &PyTuple_GET_ITEM(positional.get(), 0), PyTuple_GET_SIZE(positional.get()), values);
}

}  // namespace field_test
