// The module shell: entry point, module body, loader and attribute guard.
#pragma once

#include <Python.h>

namespace field_test {

// What the module makes on its first load and keeps for the process.
struct FirstLoad {
  PyObject* none_args;         // (None,): the defaults of runtime_field_test
  PyObject* simple_qualname;   // "FieldTest.simple_field_test"
  PyObject* runtime_qualname;  // "FieldTest.runtime_field_test"
  PyObject* empty_tuple;       // the class's bases
  PyObject* file_name;         // "field_test.py"
  PyObject* module_code_name;  // "<module field_test>"
  PyObject* simple_varnames;
  PyObject* runtime_varnames;
  PyObject* builtins_dict;
  PyObject* module_file_path;
  PyCodeObject* module_code;
  PyCodeObject* runtime_code;
  PyCodeObject* simple_code;
};

// Makes what is still missing; the kept data, or null with an exception set
// (a later import tries again and reuses what was made).
const FirstLoad* first_load();

// Runs the module's statements on a new module. A new reference to the
// module, or null with an exception set and the module gone from
// sys.modules.
PyObject* module_body(PyObject* module);

// The directory that holds this binary, as a str without a trailing
// separator; null with an exception set when it cannot be found.
PyObject* module_directory();

// The module's loader object (made once, kept for the process); borrowed.
PyObject* module_loader();
// Tells the loader a name the module goes by (after module_loader()).
int loader_add_name(PyObject* full_name);
// The loader hands on to `other` every attribute it does not have itself.
void loader_forward_to(PyObject* other);

}  // namespace field_test
