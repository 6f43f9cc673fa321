// What tells two unequal values apart when their reprs alone do not show it
// at a glance: a difference of type, of nothing visible, or the place where
// two long reprs first differ.
#pragma once

#include "checks/repr.h"

namespace field_test::steps {

// Appends the line that points at the difference between `got` and `want`,
// if any applies; `equality` for a check by ==. 0, or -1 with an exception set.
int put_difference(Chars& note, const Shown& got, const Shown& want, bool equality);

}  // namespace field_test::steps
