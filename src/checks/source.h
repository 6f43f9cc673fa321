// The Python source text of the tables' rows.
#pragma once

#include <Python.h>

#include "checks/table.h"
#include "checks/text.h"

namespace field_test::steps {

// Python source text of a row: the statement that runs at its line, and
// for a check the parts that a failure note shows.
struct RowText {
  Text statement;  // e.g. "assert field.to_db(None) is None"
  Text check;      // the asserted expression, empty for other rows
  Text subject;    // what was judged, e.g. "field.to_db(None)"
  Text expected;   // what it was held against, e.g. "db_value"
  Text inner;      // a round trip's inner call, e.g. "field.to_db(field.sample)"
};
RowText row_text(const Table& t, const Step& s);

// The module rendered as Python source, line N being the statement that runs
// at line N. A new str, or null with an exception set.
PyObject* render_source();

}  // namespace field_test::steps
