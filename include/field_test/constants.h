// Objects made once per process at first load and kept until the end.
#pragma once

#include <Python.h>

namespace field_test {

// Interned names. Field members come first so that a step can name one by
// its index.
enum class Name : int {
  validate,
  to_db,
  from_db,
  to_display,
  from_display,
  guess_value,
  get_value,
  from_runtime,
  sample,
  internal_form,
  runtime_form,
  // module and class
  logging,
  info,
  FieldTest,
  simple_field_test,
  runtime_field_test,
  dunder_name,
  dunder_package,
  dunder_builtins,
  dunder_loader,
  dunder_spec,
  dunder_doc,
  dunder_file,
  dunder_cached,
  dunder_module,
  dunder_qualname,
  dunder_import,
  classmethod,
  origin,
  has_location,
  initializing,
  spec_from_module,
  add_note,
  count
};

struct Constants {
  PyObject* names[static_cast<int>(Name::count)];
  PyObject* none_args;    // (None,): the defaults of runtime_field_test
  PyObject* none_pair;    // (None, None)
  PyObject* zero;
  PyObject* one;
  PyObject* simple_qualname;
  PyObject* runtime_qualname;
  PyObject* empty_tuple;
  PyObject* file_name;    // "field_test.py"
  PyObject* module_code_name;
  PyObject* simple_varnames;
  PyObject* runtime_varnames;
  PyObject* logging_text;  // "logging", the argument of __import__
  PyObject* class_name;    // "FieldTest", the class's __qualname__
  PyObject* builtins_dict;
  PyObject* module_file_path;
  PyCodeObject* module_code;
  PyCodeObject* runtime_code;
  PyCodeObject* simple_code;
};

extern Constants g;

inline PyObject* name(Name n) { return g.names[static_cast<int>(n)]; }

// Makes every constant, the module file path and the code objects.
// Returns -1 with an exception set when any of them cannot be made.
int make_first_load_data();

}  // namespace field_test
