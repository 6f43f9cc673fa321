// The module shell: entry point, first load, module body, loader and
// attribute guard.
#pragma once

#include <Python.h>

namespace field_test {

// Makes what the first load still lacks in the kept object. 0, or -1 with
// an exception set (a later import tries again and reuses what was made).
int first_load();

// Runs the module's statements on a new module. A new reference to the
// module, or null with an exception set and the module gone from
// sys.modules.
PyObject* module_body(PyObject* module);

// The directory that holds this binary, as a str without a trailing
// separator; null with an exception set when it cannot be found.
PyObject* module_directory();

// The module's loader object, made at first load; borrowed.
PyObject* module_loader();
// Tells the loader a name the module goes by. 0, or -1 with an exception set.
int loader_add_name(PyObject* full_name);
// The loader hands on to `other` every attribute it does not have itself.
void loader_forward_to(PyObject* other);

// Arms the attribute guard on the module the entry point returns (see
// guard.cpp). 0, or -1 with an exception set (its type could not be made
// ready).
int arm_guard(PyObject* module);

// Takes a module that failed to load out of sys.modules, keeping the
// pending exception.
void forget_module(PyObject* module);

}  // namespace field_test
