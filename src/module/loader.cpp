// The module's loader: present so that the import system leaves __loader__
// alone, and able to give the module's source for tracebacks and inspect.
// When it stands in for the import system's loader on that loader's spec,
// it hands on to it everything else.
#include "checks/checks.h"
#include "field_test/kept.h"
#include "field_test/ref.h"
#include "module/module.h"

namespace field_test {
namespace {

struct Loader {
  PyObject_HEAD
  PyObject* full_names;  // set: every name the module has been loaded under
  PyObject* forward;     // the loader it stands in for, or null
};

// Source only for the module itself; any other name is not ours.
PyObject* loader_get_source(PyObject* self, PyObject* fullname) {
  PyObject* own = reinterpret_cast<Loader*>(self)->full_names;
  int same = PyUnicode_Check(fullname) ? PySet_Contains(own, fullname) : 0;
  if (same < 0) return nullptr;
  if (!same) {
    PyErr_Format(PyExc_ImportError, "field_test's loader cannot handle %R", fullname);
    return nullptr;
  }
  return steps::render_source();
}

PyObject* loader_is_package(PyObject*, PyObject*) { Py_RETURN_FALSE; }

PyObject* loader_repr(PyObject*) { return PyUnicode_FromString("<field_test loader>"); }

PyObject* loader_getattro(PyObject* self, PyObject* attribute) {
  PyObject* found = PyObject_GenericGetAttr(self, attribute);
  PyObject* forward = reinterpret_cast<Loader*>(self)->forward;
  if (found != nullptr || forward == nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError))
    return found;
  PyErr_Clear();
  return PyObject_GetAttr(forward, attribute);
}

void loader_dealloc(PyObject* self) {
  Py_CLEAR(reinterpret_cast<Loader*>(self)->full_names);
  Py_CLEAR(reinterpret_cast<Loader*>(self)->forward);
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef loader_methods[] = {
    {"get_source", loader_get_source, METH_O, "The module's source, rendered from its check tables."},
    {"is_package", loader_is_package, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject LoaderType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "field_test.loader",
    .tp_basicsize = sizeof(Loader),
    .tp_dealloc = loader_dealloc,
    .tp_repr = loader_repr,
    .tp_getattro = loader_getattro,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = loader_methods,
};

PyObject* new_loader() {
  if (!(LoaderType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&LoaderType) < 0) return nullptr;
  Ref names = Ref::steal(PySet_New(nullptr));
  if (!names) return nullptr;
  Loader* loader = PyObject_New(Loader, &LoaderType);
  if (loader == nullptr) return nullptr;
  loader->full_names = names.release();
  loader->forward = nullptr;
  return reinterpret_cast<PyObject*>(loader);
}

Loader* the_loader() { return reinterpret_cast<Loader*>(kept.loader); }

}  // namespace

PyObject* module_loader() { return need(kept.loader, new_loader) < 0 ? nullptr : kept.loader; }

int loader_add_name(PyObject* full_name) { return PySet_Add(the_loader()->full_names, full_name); }

void loader_forward_to(PyObject* other) { Py_XSETREF(the_loader()->forward, Py_NewRef(other)); }

}  // namespace field_test
