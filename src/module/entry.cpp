// PyInit_field_test: the module's only exported symbol.
#include <cstring>

#include "field_test/interp.h"
#include "field_test/module.h"
#include "field_test/names.h"
#include "field_test/ref.h"

namespace field_test {
namespace {

// The full name the module was last imported under. Names handed to the
// module definition are never freed: the interpreter may keep the pointer.
const char* remembered_name = "field_test";

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "",  // the full name is written here before each creation
    .m_doc = nullptr,
    .m_size = -1,  // single-phase, no per-module state
};

// The one-shot module attribute guard. The loader writes the binary's path
// into __file__ right after the entry point returns; the first attribute
// assignment made on this module afterwards puts the module's own path back
// and, for an import under a package, keeps the module's own __spec__.
setattrofunc saved_setattro = nullptr;
PyObject* saved_file = nullptr;
PyObject* guarded_module = nullptr;

int guard_setattro(PyObject* object, PyObject* attribute, PyObject* value) {
  if (object != guarded_module) return saved_setattro(object, attribute, value);
  PyModule_Type.tp_setattro = saved_setattro;
  Ref module = Ref::steal(guarded_module);
  guarded_module = nullptr;
  Ref file = Ref::steal(saved_file);
  saved_file = nullptr;
  if (file && PyDict_SetItem(PyModule_GetDict(module.get()), name(Name::dunder_file), file.get()) < 0)
    return -1;
  if (PyUnicode_Check(attribute) && PyUnicode_Compare(attribute, name(Name::dunder_spec)) == 0)
    return 0;
  return saved_setattro(object, attribute, value);
}

void arm_guard(PyObject* module) {
  if (PyModule_Type.tp_setattro != guard_setattro) {
    saved_setattro = PyModule_Type.tp_setattro;
    PyModule_Type.tp_setattro = guard_setattro;
  }
  Py_XSETREF(guarded_module, Py_NewRef(module));
  PyObject* file = PyDict_GetItemWithError(PyModule_GetDict(module), name(Name::dunder_file));
  if (file == nullptr) PyErr_Clear();
  Py_XSETREF(saved_file, Py_XNewRef(file));
}

}  // namespace
}  // namespace field_test

PyMODINIT_FUNC PyInit_field_test(void) {
  using namespace field_test;
  const char* context = interp_package_context();
  if (context != nullptr && std::strcmp(context, remembered_name) != 0) {
    char* copy = strdup(context);
    if (copy == nullptr) return PyErr_NoMemory();
    remembered_name = copy;
  }
  definition.m_name = remembered_name;
  Ref module = Ref::steal(PyModule_Create2(&definition, 1013));
  if (!module) return nullptr;
  // Registered before any statement runs: an import of field_test from
  // inside the body gets this module, partly initialised.
  Ref key = Ref::steal(PyUnicode_FromString(remembered_name));
  if (!key || PyDict_SetItem(PyImport_GetModuleDict(), key.get(), module.get()) < 0) return nullptr;
  Ref result = Ref::steal(module_body(module.get()));
  if (!result) return nullptr;
  arm_guard(result.get());
  return result.release();
}
