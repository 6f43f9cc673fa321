// The module's statements: the attributes of a module executed from
// "field_test.py", then line 1 (import logging) and line 4 (class FieldTest).
#include "field_test/checks.h"
#include "field_test/constants.h"
#include "field_test/module.h"
#include "field_test/ref.h"
#include "field_test/routine.h"

namespace field_test {
namespace {

// The module leaves sys.modules when its body fails; an error from the
// removal itself must not replace the one being reported. The name is read
// without the module's constants, which may be what failed to be made.
void forget_module(PyObject* module) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Ref full_name = Ref::steal(PyModule_GetNameObject(module));
  if (!full_name || PyDict_DelItem(PyImport_GetModuleDict(), full_name.get()) < 0) PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

// A global as the module's statements see it: module dict, then builtins.
PyObject* global(PyObject* dict, Name n) {
  PyObject* found = PyDict_GetItemWithError(dict, name(n));
  if (found == nullptr && !PyErr_Occurred())
    found = PyDict_GetItemWithError(g.builtins_dict, name(n));
  if (found == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name(n));
    return nullptr;
  }
  return Py_NewRef(found);
}

// A builtin looked up on first use and kept for the process.
PyObject* kept_builtin(PyObject*& slot, Name n, PyObject* error_type, const char* message) {
  if (slot == nullptr) {
    PyObject* found = PyDict_GetItemWithError(g.builtins_dict, name(n));
    if (found == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(error_type, message);
      return nullptr;
    }
    slot = Py_NewRef(found);
  }
  return slot;
}

PyObject* import_function = nullptr;
PyObject* classmethod_type = nullptr;
PyObject* bootstrap = nullptr;

PyObject* spec_for(PyObject* module) {
  if (bootstrap == nullptr && (bootstrap = PyImport_ImportModule("importlib._bootstrap")) == nullptr)
    return nullptr;
  Ref make = Ref::steal(PyObject_GetAttr(bootstrap, name(Name::spec_from_module)));
  return make ? PyObject_CallOneArg(make.get(), module) : nullptr;
}

// Makes one routine and wraps it as a class method in the namespace.
int define_routine(PyObject* ns, PyObject* module, Body body, Name routine_name,
                   PyObject* qualname, PyCodeObject* code, PyObject* defaults) {
  PyObject* wrap = kept_builtin(classmethod_type, Name::classmethod, PyExc_NameError,
                                "name 'classmethod' is not defined");
  if (wrap == nullptr) return -1;
  Ref routine = Ref::steal(make_routine(body, name(routine_name), qualname, code, defaults, module));
  if (!routine) return -1;
  Ref method = Ref::steal(PyObject_CallOneArg(wrap, routine.get()));
  if (!method) return -1;
  return PyDict_SetItem(ns, name(routine_name), method.get());
}

// The statements from line 1 on, in the module's own frame. Returns 0, or
// the line of the failing statement with an exception set.
int statements(PyObject* module, PyObject* dict, PyFrameObject* frame) {
  // line 1
  Ref spec = Ref::steal(global(dict, Name::dunder_spec));
  if (!spec || PyObject_SetAttr(spec.get(), name(Name::origin), g.module_file_path) < 0) return 1;
  spec = Ref::steal(global(dict, Name::dunder_spec));
  if (!spec || PyObject_SetAttr(spec.get(), name(Name::has_location), Py_True) < 0) return 1;
  if (PyDict_SetItem(dict, name(Name::dunder_cached), Py_None) < 0) return 1;
  PyObject* import = kept_builtin(import_function, Name::dunder_import, PyExc_ImportError,
                                  "__import__ not found");
  if (import == nullptr) return 1;
  PyObject* args[5] = {g.logging_text, dict, Py_None, Py_None, g.zero};
  Ref logging = Ref::steal(PyObject_Vectorcall(import, args, 5, nullptr));
  if (!logging || PyDict_SetItem(dict, name(Name::logging), logging.get()) < 0) return 1;

  // line 4
  Ref keywords = Ref::steal(PyDict_New());
  Ref ns = Ref::steal(PyDict_New());
  if (!keywords || !ns) return 4;
  Ref module_name = Ref::steal(global(dict, Name::dunder_name));
  if (!module_name || PyDict_SetItem(ns.get(), name(Name::dunder_module), module_name.get()) < 0 ||
      PyDict_SetItem(ns.get(), name(Name::dunder_qualname), g.class_name) < 0)
    return 4;
  if (define_routine(ns.get(), module, steps::simple_body, Name::simple_field_test,
                     g.simple_qualname, g.simple_code, nullptr) < 0 ||
      define_routine(ns.get(), module, steps::runtime_body, Name::runtime_field_test,
                     g.runtime_qualname, g.runtime_code, g.none_args) < 0)
    return 4;
  Ref class_args = Ref::steal(PyTuple_Pack(3, g.class_name, g.empty_tuple, ns.get()));
  if (!class_args) return 4;
  set_line(frame, 4);
  PyObject* type = reinterpret_cast<PyObject*>(&PyType_Type);
  Ref cls = Ref::steal(Py_TYPE(type)->tp_call(type, class_args.get(), keywords.get()));
  if (!cls || PyDict_SetItem(dict, name(Name::FieldTest), cls.get()) < 0) return 4;
  return 0;
}

// The attributes set before the first statement runs.
int prologue(PyObject* module, PyObject* dict) {
  PyObject* full_name = PyDict_GetItemWithError(dict, name(Name::dunder_name));
  if (full_name == nullptr && PyErr_Occurred()) return -1;
  Ref held_name = Ref::borrow(full_name);
  if (full_name != nullptr && PyUnicode_Check(full_name)) {
    Py_ssize_t dot = PyUnicode_FindChar(full_name, '.', 0, PyUnicode_GET_LENGTH(full_name), -1);
    if (dot == -2) return -1;
    if (dot >= 0) {
      Ref package = Ref::steal(PyUnicode_Substring(full_name, 0, dot));
      if (!package || PyDict_SetItem(dict, name(Name::dunder_package), package.get()) < 0) return -1;
    }
  }
  int has_builtins = PyDict_Contains(dict, name(Name::dunder_builtins));
  if (has_builtins < 0) return -1;
  if (!has_builtins && PyDict_SetItem(dict, name(Name::dunder_builtins), g.builtins_dict) < 0)
    return -1;
  PyObject* loader = module_loader();
  if (loader == nullptr || PyDict_SetItem(dict, name(Name::dunder_loader), loader) < 0) return -1;
  if (full_name != nullptr && PyUnicode_Check(full_name) && loader_add_name(full_name) < 0)
    return -1;
  Ref spec = Ref::steal(spec_for(module));
  if (!spec) return -1;
  if (PyObject_SetAttr(spec.get(), name(Name::initializing), Py_True) < 0) PyErr_Clear();
  if (PyDict_SetItem(dict, name(Name::dunder_spec), spec.get()) < 0 ||
      PyDict_SetItem(dict, name(Name::dunder_doc), Py_None) < 0 ||
      PyDict_SetItem(dict, name(Name::dunder_file), g.module_file_path) < 0)
    return -1;
  return 0;
}

}  // namespace

PyObject* module_body(PyObject* module) {
  Ref dict = Ref::borrow(PyModule_GetDict(module));
  if (make_first_load_data() < 0 || prologue(module, dict.get()) < 0) {
    forget_module(module);
    return nullptr;
  }
  PyThreadState* tstate = PyThreadState_Get();
  PyFrameObject* frame = new_frame(tstate, g.module_code, dict.get());
  if (frame == nullptr) {
    forget_module(module);
    return nullptr;
  }
  push_frame(tstate, frame);
  int failed_line = statements(module, dict.get(), frame);
  if (failed_line != 0) add_traceback_entry(frame, failed_line);
  pop_frame(tstate, frame);
  Py_DECREF(frame);
  if (failed_line != 0) {
    forget_module(module);
    return nullptr;
  }
  return Py_NewRef(module);
}

}  // namespace field_test
