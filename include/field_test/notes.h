// Explanations attached to failed checks.
#pragma once

#include <Python.h>

#include "field_test/ref.h"
#include "field_test/steps.h"

namespace field_test::steps {

// What a failed check saw: the value it judged and what it was held against.
struct Observed {
  PyObject* result;
  PyObject* expected;
};

// Adds a note to the AssertionError of a failed check and returns the
// exception the call ends with: the AssertionError, or something that is
// not an Exception (KeyboardInterrupt, SystemExit) raised while the note
// was built, with the AssertionError as its context.
Ref note_failure(Ref failure, const Table& t, const Step& s, const Activation& a,
                 const Observed& seen);

}  // namespace field_test::steps
