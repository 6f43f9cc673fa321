// Static type objects start blank and get their slots filled in code,
// which keeps them readable and free of positional initialisers.
#pragma once

#include <Python.h>

namespace field_test {

inline PyTypeObject blank_type(const char* name, Py_ssize_t basicsize) {
  PyTypeObject t{};
  t.ob_base.ob_base.ob_refcnt = 1;
  t.tp_name = name;
  t.tp_basicsize = basicsize;
  return t;
}

}  // namespace field_test
