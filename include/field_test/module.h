// The module shell: entry point, module body, loader and attribute guard.
#pragma once

#include <Python.h>

#include <string>

namespace field_test {

// Runs the module's statements on a new module. A new reference to the
// module, or null with an exception set and the module gone from
// sys.modules.
PyObject* module_body(PyObject* module);

// The directory that holds this binary, without a trailing separator.
// Empty with an exception set when it cannot be found.
std::string module_directory();

// The module's loader object (made once, kept for the process); borrowed.
PyObject* module_loader();
// Tells the loader a name the module goes by (after module_loader()).
int loader_add_name(PyObject* full_name);

}  // namespace field_test
