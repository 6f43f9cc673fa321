// The module's statements: the attributes of a module executed from
// "field_test.py", then line 1 (import logging) and line 4 (class FieldTest).
#include "checks/checks.h"
#include "field_test/kept.h"
#include "field_test/ref.h"
#include "module/module.h"
#include "routine/routine.h"

namespace field_test {
namespace {

// A global as the module's statements see it: module dict, then builtins.
// A new reference taken in the read, as another thread may rebind the name.
PyObject* global(PyObject* dict, PyObject* builtins, Name n) {
  PyObject* found;
  int there = interp_dict_get(dict, name(n), &found);
  if (there == 0) there = interp_dict_get(builtins, name(n), &found);
  if (there == 0) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name(n));
  return found;
}

// A builtin looked up on first use and kept. Borrowed, or null with an
// exception set.
PyObject* kept_builtin(PyObject*& slot, Name n, PyObject* error_type, const char* message) {
  int made = need(slot, [&] {
    PyObject* found;
    if (interp_dict_get(kept.builtins_dict, name(n), &found) == 0)
      PyErr_SetString(error_type, message);
    return found;
  });
  return made < 0 ? nullptr : slot;
}

PyObject* spec_for(PyObject* module) {
  if (need(kept.bootstrap, [] { return PyImport_ImportModule("importlib._bootstrap"); }) < 0)
    return nullptr;
  Ref make = Ref::steal(PyObject_GetAttr(kept.bootstrap, name(Name::spec_from_module)));
  return make ? PyObject_CallOneArg(make.get(), module) : nullptr;
}

// Makes one routine and wraps it as a class method in the namespace.
int define_routine(PyObject* ns, PyObject* module, Body body,
                   Name routine_name, PyObject* qualname, PyCodeObject* code, PyObject* defaults) {
  PyObject* wrap = kept_builtin(kept.classmethod_type, Name::classmethod,
                                PyExc_NameError, "name 'classmethod' is not defined");
  if (wrap == nullptr) return -1;
  Ref routine = Ref::steal(
      make_routine(body, name(routine_name), qualname, code, defaults, module, kept.builtins_dict));
  if (!routine) return -1;
  Ref method = Ref::steal(PyObject_CallOneArg(wrap, routine.get()));
  if (!method) return -1;
  return PyDict_SetItem(ns, name(routine_name), method.get());
}

// Line 1: the spec's location, then import logging.
int import_logging(PyObject* dict) {
  Ref spec = Ref::steal(global(dict, kept.builtins_dict, Name::dunder_spec));
  if (!spec || PyObject_SetAttr(spec.get(), name(Name::origin), kept.module_file_path) < 0) return -1;
  spec = Ref::steal(global(dict, kept.builtins_dict, Name::dunder_spec));
  if (!spec || PyObject_SetAttr(spec.get(), name(Name::has_location), Py_True) < 0) return -1;
  if (PyDict_SetItem(dict, name(Name::dunder_cached), Py_None) < 0) return -1;
  PyObject* import = kept_builtin(kept.import_function, Name::dunder_import,
                                  PyExc_ImportError, "__import__ not found");
  if (import == nullptr) return -1;
  Ref level = Ref::steal(PyLong_FromLong(0));
  if (!level) return -1;
  PyObject* args[5] = {name(Name::logging), dict, Py_None, Py_None, level.get()};
  Ref logging = Ref::steal(PyObject_Vectorcall(import, args, 5, nullptr));
  if (!logging) return -1;
  return PyDict_SetItem(dict, name(Name::logging), logging.get());
}

// Line 4: class FieldTest with its two class methods.
int define_class(PyObject* module, PyObject* dict, PyFrameObject* frame) {
  Ref keywords = Ref::steal(PyDict_New());
  Ref ns = Ref::steal(PyDict_New());
  if (!keywords || !ns) return -1;
  Ref module_name = Ref::steal(global(dict, kept.builtins_dict, Name::dunder_name));
  if (!module_name || PyDict_SetItem(ns.get(), name(Name::dunder_module), module_name.get()) < 0 ||
      PyDict_SetItem(ns.get(), name(Name::dunder_qualname), name(Name::FieldTest)) < 0 ||
      interp_class_body_begin(ns.get(), 4) < 0)
    return -1;
  if (define_routine(ns.get(), module, steps::simple_body, Name::simple_field_test,
                     kept.simple_qualname, kept.simple_code, nullptr) < 0 ||
      define_routine(ns.get(), module, steps::runtime_body, Name::runtime_field_test,
                     kept.runtime_qualname, kept.runtime_code, kept.none_args) < 0 ||
      interp_class_body_end(ns.get()) < 0)
    return -1;
  Ref class_args = Ref::steal(PyTuple_Pack(3, name(Name::FieldTest), kept.empty_tuple, ns.get()));
  if (!class_args) return -1;
  interp_frame_set_line(frame, 4);
  PyObject* type = reinterpret_cast<PyObject*>(&PyType_Type);
  Ref cls = Ref::steal(Py_TYPE(type)->tp_call(type, class_args.get(), keywords.get()));
  if (!cls) return -1;
  return PyDict_SetItem(dict, name(Name::FieldTest), cls.get());
}

// The statements from line 1 on, in the module's own frame: the exception
// they end with, with its traceback entry, or null when they complete.
Ref statements(PyObject* module, PyObject* dict) {
  PyThreadState* ts = PyThreadState_Get();
  Ref frame_ref = Ref::steal(
      reinterpret_cast<PyObject*>(interp_frame_new(ts, kept.module_code, dict, kept.builtins_dict)));
  if (!frame_ref) return Ref::steal(interp_take_raised());
  auto* frame = reinterpret_cast<PyFrameObject*>(frame_ref.get());
  int failed_line = 0;
  {
    CurrentFrame current(ts, frame);
    if (import_logging(dict) < 0)
      failed_line = 1;
    else if (define_class(module, dict, frame) < 0)
      failed_line = 4;
  }
  if (failed_line == 0) return Ref();
  return with_traceback_entry(Ref::steal(interp_take_raised()), frame, failed_line);
}

// The attributes set before the first statement runs.
int prologue(PyObject* module, PyObject* dict) {
  PyObject* full_name;
  if (interp_dict_get(dict, name(Name::dunder_name), &full_name) < 0) return -1;
  Ref held_name = Ref::steal(full_name);
  bool named = full_name != nullptr && PyUnicode_Check(full_name);
  if (named) {
    Py_ssize_t dot = PyUnicode_FindChar(full_name, '.', 0, PyUnicode_GET_LENGTH(full_name), -1);
    if (dot == -2) return -1;
    if (dot >= 0) {
      Ref package = Ref::steal(PyUnicode_Substring(full_name, 0, dot));
      if (!package || PyDict_SetItem(dict, name(Name::dunder_package), package.get()) < 0) return -1;
    }
  }
  int has_builtins = PyDict_Contains(dict, name(Name::dunder_builtins));
  if (has_builtins < 0) return -1;
  if (!has_builtins && PyDict_SetItem(dict, name(Name::dunder_builtins), kept.builtins_dict) < 0)
    return -1;
  PyObject* loader = module_loader();
  if (loader == nullptr || PyDict_SetItem(dict, name(Name::dunder_loader), loader) < 0) return -1;
  if (named && loader_add_name(full_name) < 0) return -1;
  Ref spec = Ref::steal(spec_for(module));
  if (!spec) return -1;
  if (PyObject_SetAttr(spec.get(), name(Name::initializing), Py_True) < 0) PyErr_Clear();
  if (PyDict_SetItem(dict, name(Name::dunder_spec), spec.get()) < 0 ||
      PyDict_SetItem(dict, name(Name::dunder_doc), Py_None) < 0 ||
      PyDict_SetItem(dict, name(Name::dunder_file), kept.module_file_path) < 0)
    return -1;
  return 0;
}

// Runs everything; the exception the body ends with, or null.
Ref run_body(PyObject* module) {
  Ref dict = Ref::borrow(PyModule_GetDict(module));
  if (first_load() < 0 || prologue(module, dict.get()) < 0) return Ref::steal(interp_take_raised());
  return statements(module, dict.get());
}

}  // namespace

// An error from the removal itself must not replace the one being
// reported. The name is read without the module's constants, which may be
// what failed to be made.
void forget_module(PyObject* module) {
  Ref failure = Ref::steal(interp_take_raised());
  Ref full_name = Ref::steal(PyModule_GetNameObject(module));
  if (!full_name || PyDict_DelItem(PyImport_GetModuleDict(), full_name.get()) < 0) PyErr_Clear();
  interp_set_raised(failure.release());
}

PyObject* module_body(PyObject* module) {
  Ref failure = run_body(module);
  if (!failure) return Py_NewRef(module);
  interp_set_raised(failure.release());
  forget_module(module);
  return nullptr;
}

}  // namespace field_test
