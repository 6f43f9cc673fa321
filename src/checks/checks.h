// What the module shell uses of the checks: the routines' bodies and
// tables, the module's source and the checks' kept constants.
#pragma once

#include "checks/source.h"
#include "checks/table.h"
#include "routine/routine.h"

namespace field_test::steps {

// The routines' bodies: 0 when every check holds, or -1 with the call's
// failure recorded in the activation (Activation::fail).
int simple_body(Activation& a);
int runtime_body(Activation& a);

// Makes the message tuples of both tables and the engine's constants in
// the kept object; -1 with an exception set on failure (a later call makes
// the rest).
int make_constants();

}  // namespace field_test::steps
