// Entry points of the two check routines' bodies.
#pragma once

#include "field_test/routine.h"
#include "field_test/steps.h"

namespace field_test::steps {

int simple_body(Activation& a);
int runtime_body(Activation& a);

}  // namespace field_test::steps
