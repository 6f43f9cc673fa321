// Interned names. The list below is the only place that spells them; the
// field's members come first, in the order the step tables and the source
// rendering use. The strings themselves are kept with the module's other
// objects (kept.h).
#pragma once

namespace field_test {

#define FIELD_TEST_MEMBERS(X)                                                           \
  X(validate, "validate") X(to_db, "to_db") X(from_db, "from_db")                       \
  X(to_display, "to_display") X(from_display, "from_display")                           \
  X(guess_value, "guess_value") X(get_value, "get_value") X(from_runtime, "from_runtime") \
  X(sample, "sample") X(internal_form, "internal_form") X(runtime_form, "runtime_form")

#define FIELD_TEST_NAMES(X)                                                             \
  FIELD_TEST_MEMBERS(X)                                                                 \
  X(logging, "logging") X(info, "info") X(FieldTest, "FieldTest")                       \
  X(simple_field_test, "simple_field_test") X(runtime_field_test, "runtime_field_test") \
  X(dunder_name, "__name__") X(dunder_package, "__package__")                           \
  X(dunder_builtins, "__builtins__") X(dunder_loader, "__loader__")                     \
  X(dunder_spec, "__spec__") X(loader, "loader") X(dunder_doc, "__doc__") X(dunder_file, "__file__")        \
  X(dunder_cached, "__cached__") X(dunder_module, "__module__")                         \
  X(dunder_qualname, "__qualname__") X(dunder_import, "__import__")                     \
  X(classmethod, "classmethod") X(origin, "origin") X(has_location, "has_location")     \
  X(initializing, "_initializing") X(spec_from_module, "_spec_from_module")             \
  X(add_note, "add_note") X(dunder_notes, "__notes__")                                 \
  X(dunder_wrapped, "__wrapped__") X(dunder_signature, "__signature__")

enum class Name : int {
#define FIELD_TEST_ENUM(id, text) id,
  FIELD_TEST_NAMES(FIELD_TEST_ENUM)
#undef FIELD_TEST_ENUM
  count
};

// The name's text, available before anything is made.
const char* name_text(Name n);

}  // namespace field_test
