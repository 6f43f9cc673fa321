// Constants, the module file path and the code objects, made once per process.
#include <string>

#include "field_test/constants.h"
#include "field_test/module.h"
#include "field_test/ref.h"
#include "field_test/steps.h"

namespace field_test {

// make_first_load_data and need() take a null member of g as not made yet.
Constants g;

namespace {

// g.names[i] is interned from kNames[i], so these entries must stay in the order of Name's
// enumerators.
constexpr const char* kNames[] = {
    "validate", "to_db", "from_db", "to_display", "from_display", "guess_value",
    "get_value", "from_runtime", "sample", "internal_form", "runtime_form",
    "logging", "info", "FieldTest", "simple_field_test", "runtime_field_test",
    "__name__", "__package__", "__builtins__", "__loader__", "__spec__", "__doc__",
    "__file__", "__cached__", "__module__", "__qualname__", "__import__", "classmethod",
    "origin", "has_location", "_initializing", "_spec_from_module", "add_note",
};
// This catches an entry added or left out, but not two entries swapped.
static_assert(std::size(kNames) == static_cast<size_t>(Name::count));

PyObject* interned(const char* text) { return PyUnicode_InternFromString(text); }

// Returns a new tuple of interned strings, or null with the exception set by whichever call
// failed.
PyObject* names_tuple(std::span<const char* const> names) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!tuple) return nullptr;
  for (size_t i = 0; i < names.size(); i++) {
    PyObject* n = interned(names[i]);
    if (n == nullptr) return nullptr;
    // PyTuple_SET_ITEM takes over the new reference in n, so n is not released here.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), n);
  }
  return tuple.release();
}

// One RESUME instruction with no location: tools that map the frame's
// instruction to a position (inspect.stack) find one entry and fall back
// to the frame's line.
PyCodeObject* make_code(int argcount, int nlocals, PyObject* varnames, int flags,
                        PyObject* code_name, int first_line) {
  Ref bytecode = Ref::steal(PyBytes_FromStringAndSize("\x97\x00", 2));
  Ref linetable = Ref::steal(PyBytes_FromStringAndSize("\xf8", 1));
  // An empty exception table: the code has no handlers.
  Ref exceptions = Ref::steal(PyBytes_FromStringAndSize("", 0));
  if (!bytecode || !linetable || !exceptions) return nullptr;
  // Counts of positional-only and keyword-only arguments and the stack size are 0, with no
  // constants, names, free or cell variables. code_name serves as both name and qualname.
  // g.empty_tuple and g.module_file_path must already exist.
  return PyCode_NewWithPosOnlyArgs(argcount, 0, 0, nlocals, 0, flags, bytecode.get(),
                                   g.empty_tuple, g.empty_tuple, varnames, g.empty_tuple,
                                   g.empty_tuple, g.module_file_path, code_name, code_name,
                                   first_line, linetable.get(), exceptions.get());
}

// Each item is made only if missing, so a retry after a failure (memory
// exhausted) neither leaks nor replaces what an earlier attempt made.
template <typename Make>
bool need(PyObject*& slot, Make make) {
  // A make that fails leaves the slot null with its exception set, so the next call tries it
  // again.
  if (slot == nullptr) slot = make();
  return slot != nullptr;
}

int make_constants() {
  for (int i = 0; i < static_cast<int>(Name::count); i++) {
    if (!need(g.names[i], [i] { return interned(kNames[i]); })) return -1;
  }
  if (steps::make_messages() < 0) return -1;
  bool made =
      need(g.none_args, [] { return PyTuple_Pack(1, Py_None); }) &&
      need(g.none_pair, [] { return PyTuple_Pack(2, Py_None, Py_None); }) &&
      need(g.zero, [] { return PyLong_FromLong(0); }) &&
      need(g.one, [] { return PyLong_FromLong(1); }) &&
      need(g.simple_qualname, [] { return interned("FieldTest.simple_field_test"); }) &&
      need(g.runtime_qualname, [] { return interned("FieldTest.runtime_field_test"); }) &&
      need(g.empty_tuple, [] { return PyTuple_New(0); }) &&
      need(g.file_name, [] { return interned("field_test.py"); }) &&
      need(g.module_code_name, [] { return interned("<module field_test>"); }) &&
      need(g.simple_varnames, [] { return names_tuple(steps::simple_table.variables); }) &&
      need(g.runtime_varnames, [] { return names_tuple(steps::runtime_table.variables); }) &&
      need(g.logging_text, [] { return interned("logging"); }) &&
      need(g.class_name, [] { return interned("FieldTest"); });
  if (!made) return -1;
  // The builtins dict is set last. make_first_load_data takes a non-null g.builtins_dict to mean
  // every step above succeeded.
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return -1;
  // A reference of its own is kept, so the dict outlives the module reference released here.
  g.builtins_dict = Py_NewRef(PyModule_GetDict(builtins.get()));
  return 0;
}

int make_module_file_path() {
  std::string directory = module_directory();
  // module_directory reports failure only through the exception state, not through its result.
  if (PyErr_Occurred()) return -1;
  Ref decoded = Ref::steal(
      PyUnicode_DecodeFSDefaultAndSize(directory.data(), static_cast<Py_ssize_t>(directory.size())));
  if (!decoded) return -1;
  // A directory "pkg" gives "pkg/field_test.py". g.file_name must already have been made by
  // make_constants.
  g.module_file_path = PyUnicode_FromFormat("%U/%U", decoded.get(), g.file_name);
  return g.module_file_path ? 0 : -1;
}

int make_code_objects() {
  // Only the two routines get these flags; the module code gets 0.
  constexpr int kOptimisedNewLocals = CO_OPTIMIZED | CO_NEWLOCALS;
  g.module_code = make_code(0, 0, g.empty_tuple, 0, g.module_code_name, 1);
  if (g.module_code == nullptr) return -1;
  g.runtime_code = make_code(8, 8, g.runtime_varnames, kOptimisedNewLocals,
                             name(Name::runtime_field_test), steps::runtime_table.first_line);
  if (g.runtime_code == nullptr) return -1;
  // The simple routine has one local beyond its five arguments; the runtime routine's eight locals
  // are all arguments.
  g.simple_code = make_code(5, 6, g.simple_varnames, kOptimisedNewLocals,
                            name(Name::simple_field_test), steps::simple_table.first_line);
  return g.simple_code ? 0 : -1;
}

}  // namespace

// A failed first load is not remembered as done: a later import tries again.
int make_first_load_data() {
  static bool loaded = false;
  if (loaded) return 0;
  if (g.builtins_dict == nullptr && make_constants() < 0) return -1;
  if (g.module_file_path == nullptr && make_module_file_path() < 0) return -1;
  // make_code_objects assigns without checking, so the ones made before a failure are released,
  // and a retry makes all three afresh without leaking.
  if (make_code_objects() < 0) {
    Py_CLEAR(g.module_code);
    Py_CLEAR(g.runtime_code);
    return -1;
  }
  loaded = true;
  return 0;
}

}  // namespace field_test
