// Everything the module keeps across calls, in one object: the interned
// names, the constants and code objects, the built-ins it fetches, the
// loader, the per-row data of the check tables and the attribute guard's
// state. It is made at the first load, in one interpreter, and kept for the
// process; the interpreter it was made in is recorded, because its objects
// belong to that interpreter (see the entry point).
//
// Every item is made the same way: `need(slot, make)` makes what is still
// missing, so that a retry after a failure (memory exhausted) neither leaks
// nor replaces what an earlier attempt made.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "field_test/interp.h"
#include "field_test/names.h"

namespace field_test {

// The most rows a check table has; the per-row arrays are sized by it.
inline constexpr size_t kMaxRows = 64;

// What the module keeps for one row of a check table.
struct RowKept {
  PyObject* message;     // a log row: the (text,) argument tuple of logging.info
  interp_site site[4];   // what the row's reads remember (see interp_site)
  // The fixed texts of the row's failure note, made at its first failure.
  PyObject* note_header;    // "routine, line N: check"
  PyObject* note_subject;   // what was judged
  PyObject* note_expected;  // what it was held against
  PyObject* note_inner;     // a round trip's inner call
};

// The module attribute guard, armed on at most one module at a time.
struct GuardKept {
  PyObject* module;      // the guarded module, borrowed: its end disarms
  PyObject* saved_file;  // its __file__ when armed, or null
  bool second_stage;     // the first assignment went through; one more is watched
};

struct Kept {
  int64_t interpreter = -1;  // where it was made; -1 until the first load starts
  bool complete = false;     // every item of the first load is made

  PyObject* names[static_cast<int>(Name::count)]{};

  // Module shell: made at first load.
  PyObject* none_args{};         // (None,): the defaults of runtime_field_test
  PyObject* simple_qualname{};   // "FieldTest.simple_field_test"
  PyObject* runtime_qualname{};  // "FieldTest.runtime_field_test"
  PyObject* empty_tuple{};       // the class's bases
  PyObject* file_name{};         // "field_test.py"
  PyObject* module_code_name{};  // "<module field_test>"
  PyObject* simple_varnames{};
  PyObject* runtime_varnames{};
  PyObject* builtins_dict{};
  PyObject* module_file_path{};
  PyCodeObject* module_code{};
  PyCodeObject* runtime_code{};
  PyCodeObject* simple_code{};
  PyObject* loader{};            // the module's loader object

  // Fetched at first use, by the module's statements.
  PyObject* import_function{};   // builtins.__import__
  PyObject* classmethod_type{};  // builtins.classmethod
  PyObject* bootstrap{};         // importlib._bootstrap

  // The check engine's constants.
  PyObject* zero{};
  PyObject* one{};
  PyObject* none_pair{};  // (None, None)

  // Per row of each check table.
  RowKept simple_rows[kMaxRows]{};
  RowKept runtime_rows[kMaxRows]{};

  GuardKept guard{};

  // The full name the module was last imported under. Never freed: the
  // interpreter may keep the pointer it was given in the module definition.
  const char* full_name = "field_test";
};

extern constinit Kept kept;

// The interned string; valid once the first load has made the names.
inline PyObject* name(Name n) { return kept.names[static_cast<int>(n)]; }

// Makes a kept item if it is still missing. 0, or -1 with an exception set
// when it cannot be made.
template <typename T, typename Make>
int need(T*& slot, Make make) {
  if (slot == nullptr) slot = make();
  return slot != nullptr ? 0 : -1;
}

}  // namespace field_test
