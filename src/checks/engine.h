// The engine that runs a check table as a routine body.
#pragma once

#include "checks/table.h"
#include "routine/routine.h"

namespace field_test::steps {

// Runs the rows of a table: 0 when every check holds, or -1 with the
// failure and its line recorded in the activation.
int run(Activation& a, const Table& table);

}  // namespace field_test::steps
