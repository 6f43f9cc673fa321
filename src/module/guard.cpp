// The module attribute guard. The loader writes the binary's path into
// __file__ right after the entry point returns; the first attribute
// assignment made on this module afterwards puts the module's own path back
// and, for an import under a package, keeps the module's own __spec__. At a
// top-level import that first assignment is __package__, and the import
// system's own spec comes next: the guard lets it in and, where the
// interpreter asks the spec's loader for source, gives it the module's
// loader (see adopt_spec); then it is spent.
//
// The guard is the module's own: while armed, the module's type is a
// subtype of the module type whose only difference is the attribute
// assignment slot, and spending the guard gives the module the plain type
// back. Every other module, and the module type itself, never see it. The
// kept state names the guarded module without holding it; a module that
// ends with its guard unspent takes the guard's state with it.
#include "field_test/interp.h"
#include "field_test/kept.h"
#include "field_test/ref.h"
#include "module/module.h"

namespace field_test {
namespace {

GuardKept& guard = kept.guard;

int guard_setattro(PyObject* object, PyObject* attribute, PyObject* value);
void guarded_dealloc(PyObject* self);

// The module type with the guard in its attribute assignment slot; the
// rest (size, slots, name in messages) is the module type's own.
PyTypeObject GuardedModuleType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "module",
    .tp_dealloc = guarded_dealloc,
    .tp_setattro = guard_setattro,
    .tp_flags = Py_TPFLAGS_DEFAULT,  // collected as a module is: inherited
    .tp_base = &PyModule_Type,
};

// The guarded module becomes a plain module again.
void disarm() {
  if (guard.module != nullptr) Py_SET_TYPE(guard.module, &PyModule_Type);
  guard.module = nullptr;
  guard.second_stage = false;
  Py_CLEAR(guard.saved_file);
}

void guarded_dealloc(PyObject* self) {
  if (guard.module == self) disarm();
  Py_SET_TYPE(self, &PyModule_Type);
  PyModule_Type.tp_dealloc(self);
}

int plain_setattro(PyObject* object, PyObject* attribute, PyObject* value) {
  return PyModule_Type.tp_setattro(object, attribute, value);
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
  if (object != guard.module) {
    // Not the guarded module (cannot happen: disarming restores the type).
    Py_SET_TYPE(object, &PyModule_Type);
    return plain_setattro(object, attribute, value);
  }
  if (guard.second_stage) {
    disarm();
    int done = plain_setattro(object, attribute, value);
    if (done == 0 && value != nullptr && is_spec(attribute) && interp_spec_loader_consulted())
      adopt_spec(value);
    return done;
  }
  Ref file = Ref::steal(guard.saved_file);
  guard.saved_file = nullptr;
  if (file && PyDict_SetItem(PyModule_GetDict(object), name(Name::dunder_file), file.get()) < 0) {
    disarm();
    return -1;
  }
  if (is_spec(attribute)) {
    disarm();
    return 0;
  }
  guard.second_stage = true;
  return plain_setattro(object, attribute, value);
}

}  // namespace

int arm_guard(PyObject* module) {
  if (!(GuardedModuleType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&GuardedModuleType) < 0)
    return -1;
  // One module at a time: a module made before this one and never
  // assigned to goes back to the plain type.
  disarm();
  PyObject* file;
  if (interp_dict_get(PyModule_GetDict(module), name(Name::dunder_file), &file) < 0) PyErr_Clear();
  guard.saved_file = file;
  guard.module = module;
  Py_SET_TYPE(module, &GuardedModuleType);
  return 0;
}

}  // namespace field_test
