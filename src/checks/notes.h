// Explanations attached to failed checks.
#pragma once

#include <Python.h>

#include "checks/table.h"
#include "routine/routine.h"

namespace field_test::steps {

// What a failed check saw: the value it judged and what it was held against.
struct Observed {
  PyObject* result;
  PyObject* expected;
  PyObject* inner = nullptr;  // a round trip's inner result
};

// Adds a note to `failure`, the AssertionError of a failed check. Building
// the note never changes the outcome: 0 when the note was added or could
// not be made because of an Exception (which is dropped); -1 when something
// that is not an Exception (KeyboardInterrupt, SystemExit) was raised
// meanwhile: it is left pending, with the failure as its context.
int note_failure(PyObject* failure, const Table& t, const Step& s, const Activation& a,
                 const Observed& seen);

}  // namespace field_test::steps
