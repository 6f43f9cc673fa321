// PyInit_field_test: the module's only exported symbol.
#include <cstring>

#include "field_test/interp.h"
#include "field_test/kept.h"
#include "field_test/ref.h"
#include "module/module.h"

namespace field_test {
namespace {

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "",  // the full name is written here before each creation
    .m_doc = nullptr,
    .m_size = -1,  // single-phase, no per-module state
};

// What the module keeps belongs to the interpreter it was made in: its
// built-ins, its imported modules, its types' dictionaries. The module
// therefore loads in that interpreter only, as a single-phase module may
// choose; another interpreter gets ImportError. (An interpreter that is
// served a copy of the module's dictionary never calls the entry point.)
// 0, or -1 with ImportError set.
int check_interpreter() {
  int64_t here = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (here < 0) return -1;
  if (kept.interpreter < 0) kept.interpreter = here;
  if (kept.interpreter == here) return 0;
  PyErr_Format(PyExc_ImportError,
               "field_test loads in one interpreter per process, and it was first loaded in "
               "another one (interpreter %lld)",
               static_cast<long long>(kept.interpreter));
  return -1;
}

}  // namespace
}  // namespace field_test

PyMODINIT_FUNC PyInit_field_test(void) {
  using namespace field_test;
  // An interpreter that refuses the module hears so before anything is made.
  const char* context = interp_package_context();
  if (interp_single_phase_refused(context ? context : kept.full_name) < 0 || check_interpreter() < 0)
    return nullptr;
  if (context != nullptr && std::strcmp(context, kept.full_name) != 0) {
    // From the interpreter's allocator, so that its failure is the
    // interpreter's MemoryError like any other.
    size_t size = std::strlen(context) + 1;
    char* copy = static_cast<char*>(PyMem_RawMalloc(size));
    if (copy == nullptr) return PyErr_NoMemory();
    std::memcpy(copy, context, size);
    kept.full_name = copy;
  }
  definition.m_name = kept.full_name;
  Ref module = Ref::steal(PyModule_Create2(&definition, 1013));
  if (!module || interp_module_gil_not_used(module.get()) < 0) return nullptr;
  // Registered under its full name before any statement runs: an import of
  // field_test from inside the body gets this module, partly initialised.
  // Where the entry point is not told the package context, the interpreter
  // gives the created module its dotted name itself.
  Ref key = Ref::steal(PyModule_GetNameObject(module.get()));
  if (!key || PyDict_SetItem(PyImport_GetModuleDict(), key.get(), module.get()) < 0) return nullptr;
  Ref result = Ref::steal(module_body(module.get()));
  if (!result) return nullptr;
  if (arm_guard(result.get()) < 0) {
    forget_module(result.get());
    return nullptr;
  }
  return result.release();
}
