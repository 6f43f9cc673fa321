// Explanations attached to failed checks.
#pragma once

#include <Python.h>

#include "field_test/steps.h"

namespace field_test::steps {

// What a failed check saw: the value it judged and what it was held against.
struct Observed {
  PyObject* result;
  PyObject* expected;
};

// Adds a note to the pending AssertionError. Leaves the AssertionError
// pending unless building the note raised something that is not an
// Exception (KeyboardInterrupt, SystemExit), which then replaces it.
void add_failure_note(const Table& t, const Step& s, Activation& a, const Observed& seen);

}  // namespace field_test::steps
