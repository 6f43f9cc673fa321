// The first load: the names, constants, module file path, code objects and
// loader that every later import reuses, made in the kept object.
#include "checks/checks.h"
#include "field_test/kept.h"
#include "field_test/ref.h"
#include "module/module.h"

namespace field_test {
namespace {

// Builds a tuple of interned strings; PyTuple_SET_ITEM takes over each new reference, and on a
// failed intern Ref drops the partly filled tuple, whose unset items are still null.
PyObject* names_tuple(std::span<const char* const> names) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!tuple) return nullptr;
  for (size_t i = 0; i < names.size(); i++) {
    PyObject* n = PyUnicode_InternFromString(names[i]);
    if (n == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), n);
  }
  return tuple.release();
}

PyObject* builtins_dict() {
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  // Only the dictionary is kept, as a new reference; the builtins module reference is released on
  // return.
  return builtins ? Py_NewRef(PyModule_GetDict(builtins.get())) : nullptr;
}

PyObject* module_file_path() {
  Ref directory = Ref::steal(module_directory());
  // For example, the directory "/site/pkg" gives "/site/pkg/field_test.py", and a binary in "/"
  // (directory "") gives "/field_test.py".
  return directory ? PyUnicode_FromFormat("%U/%U", directory.get(), kept.file_name) : nullptr;
}

// A routine's code object: its table's variables, parameters first, a
// location for each step's line, and the body to run when the interpreter
// runs the code.
PyCodeObject* routine_code(const steps::Table& t, Body body, Name routine, PyObject* varnames) {
  constexpr int kOptimisedNewLocals = CO_OPTIMIZED | CO_NEWLOCALS;
  int nlocals = static_cast<int>(t.variables.size());
  // One entry per step, in step order, giving each step's source line to the code object.
  int lines[kMaxRows];
  int n = 0;
  for (const steps::Step& s : t.steps) lines[n++] = s.line;
  Ref runner = Ref::steal(make_code_runner(body, name(routine), t.nparams, nlocals));
  if (!runner) return nullptr;
  PyCodeObject* code = interp_code_new(t.nparams, nlocals, varnames, kOptimisedNewLocals,
                                       kept.module_file_path, name(routine), t.first_line, lines,
                                       n, runner.get());
  // The runner learns which code it was made for, so a call through a code object derived from it
  // uses a watch of its own.
  if (code != nullptr) code_runner_adopt(runner.get(), code);
  return code;
}

// The module's: line 1 is its first line, line 4 the class statement. Its
// statements run only at import.
PyCodeObject* module_code() {
  constexpr int kClassLine[] = {4};
  // The runner has no body, so calling this code object raises RuntimeError instead of running the
  // module's statements again.
  Ref refusal = Ref::steal(make_code_runner(nullptr, kept.module_code_name, 0, 0));
  if (!refusal) return nullptr;
  return interp_code_new(0, 0, kept.empty_tuple, 0, kept.module_file_path, kept.module_code_name,
                         1, kClassLine, 1, refusal.get());
}

// Fills kept.names in Name order; a slot made by an earlier failed attempt is reused on the retry.
int make_names() {
  for (int i = 0; i < static_cast<int>(Name::count); i++)
    if (need(kept.names[i], [i] { return PyUnicode_InternFromString(name_text(static_cast<Name>(i))); }) < 0)
      return -1;
  return 0;
}

}  // namespace

int first_load() {
  // Once everything is made, later imports skip all of this.
  if (kept.complete) return 0;
  interp_check_layout();
  using steps::simple_table, steps::runtime_table;
  // The chain stops at its first failure, and the order is required: names and file_name come
  // before the file path, and the path, empty_tuple and code name come before module_code; the
  // varnames come before the routine codes that read them.
  bool failed =
      make_names() < 0 || steps::make_constants() < 0 ||
      need(kept.none_args, [] { return PyTuple_Pack(1, Py_None); }) < 0 ||
      need(kept.simple_qualname, [] { return PyUnicode_InternFromString("FieldTest.simple_field_test"); }) < 0 ||
      need(kept.runtime_qualname, [] { return PyUnicode_InternFromString("FieldTest.runtime_field_test"); }) < 0 ||
      need(kept.empty_tuple, [] { return PyTuple_New(0); }) < 0 ||
      need(kept.file_name, [] { return PyUnicode_InternFromString("field_test.py"); }) < 0 ||
      need(kept.module_code_name, [] { return PyUnicode_InternFromString("<module field_test>"); }) < 0 ||
      need(kept.simple_varnames, [] { return names_tuple(simple_table.variables); }) < 0 ||
      need(kept.runtime_varnames, [] { return names_tuple(runtime_table.variables); }) < 0 ||
      need(kept.builtins_dict, builtins_dict) < 0 ||
      need(kept.module_file_path, module_file_path) < 0 ||
      need(kept.module_code, module_code) < 0 ||
      need(kept.runtime_code,
           [] {
             return routine_code(runtime_table, steps::runtime_body, Name::runtime_field_test,
                                 kept.runtime_varnames);
           }) < 0 ||
      need(kept.simple_code,
           [] {
             return routine_code(simple_table, steps::simple_body, Name::simple_field_test,
                                 kept.simple_varnames);
           }) < 0 ||
      module_loader() == nullptr;
  if (failed) return -1;
  // Set only after every step succeeds, so a failure leaves the next import to finish what is
  // missing.
  kept.complete = true;
  return 0;
}

}  // namespace field_test
