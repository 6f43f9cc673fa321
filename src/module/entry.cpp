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

// The module attribute guard. The loader writes the binary's path into
// __file__ right after the entry point returns; the first attribute
// assignment made on this module afterwards puts the module's own path back
// and, for an import under a package, keeps the module's own __spec__. At a
// top-level import that first assignment is __package__, and the import
// system's own spec comes next: the guard lets it in and, where the
// interpreter asks the spec's loader for source, gives it the module's
// loader (see adopt_spec); then it is spent.
setattrofunc saved_setattro = nullptr;
PyObject* saved_file = nullptr;
PyObject* guarded_module = nullptr;
enum class Guard { first_assignment, next_assignment } guard_stage;

void disarm() {
  PyModule_Type.tp_setattro = saved_setattro;
  Py_CLEAR(guarded_module);
}

bool is_spec(PyObject* attribute) {
  return PyUnicode_Check(attribute) && PyUnicode_Compare(attribute, name(Name::dunder_spec)) == 0;
}

// The import system's spec keeps its own identity and origin; its loader
// becomes the module's, which hands on to the spec's original loader
// whatever it does not answer itself. So __loader__ is __spec__.loader, and
// tools that ask the spec's loader for the module's source get it.
void adopt_spec(PyObject* spec) {
  Ref original = Ref::steal(PyObject_GetAttr(spec, name(Name::loader)));
  PyObject* own = module_loader();
  if (original && own != nullptr && original.get() != own &&
      (loader_forward_to(original.get()), PyObject_SetAttr(spec, name(Name::loader), own) == 0))
    return;
  // A spec that will not take the loader keeps its own: only the display
  // of the module's source is lost, the import stands.
  PyErr_Clear();
}

int guard_setattro(PyObject* object, PyObject* attribute, PyObject* value) {
  if (object != guarded_module) return saved_setattro(object, attribute, value);
  if (guard_stage == Guard::next_assignment) {
    disarm();
    int done = saved_setattro(object, attribute, value);
    if (done == 0 && value != nullptr && is_spec(attribute) && interp_spec_loader_consulted())
      adopt_spec(value);
    return done;
  }
  Ref file = Ref::steal(saved_file);
  saved_file = nullptr;
  if (file && PyDict_SetItem(PyModule_GetDict(object), name(Name::dunder_file), file.get()) < 0) {
    disarm();
    return -1;
  }
  if (is_spec(attribute)) {
    disarm();
    return 0;
  }
  guard_stage = Guard::next_assignment;
  return saved_setattro(object, attribute, value);
}

void arm_guard(PyObject* module) {
  if (PyModule_Type.tp_setattro != guard_setattro) {
    saved_setattro = PyModule_Type.tp_setattro;
    PyModule_Type.tp_setattro = guard_setattro;
  }
  guard_stage = Guard::first_assignment;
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
    // From the interpreter's allocator, so that its failure is the
    // interpreter's MemoryError like any other.
    size_t size = std::strlen(context) + 1;
    char* copy = static_cast<char*>(PyMem_RawMalloc(size));
    if (copy == nullptr) return PyErr_NoMemory();
    std::memcpy(copy, context, size);
    remembered_name = copy;
  }
  definition.m_name = remembered_name;
  Ref module = Ref::steal(PyModule_Create2(&definition, 1013));
  if (!module) return nullptr;
  // Registered under its full name before any statement runs: an import of
  // field_test from inside the body gets this module, partly initialised.
  // Where the entry point is not told the package context, the interpreter
  // gives the created module its dotted name itself.
  Ref key = Ref::steal(PyModule_GetNameObject(module.get()));
  if (!key || PyDict_SetItem(PyImport_GetModuleDict(), key.get(), module.get()) < 0) return nullptr;
  Ref result = Ref::steal(module_body(module.get()));
  if (!result) return nullptr;
  arm_guard(result.get());
  return result.release();
}
