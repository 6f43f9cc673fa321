// FieldTest.runtime_field_test(field, db_value, internal_value, runtime_value,
//                              display_value, detail_value, none_value=None)
#include "checks/checks.h"
#include "checks/engine.h"

namespace field_test::steps {
namespace {

// Slot numbers for the rows' operands. Each value indexes kVariables, so the two lists must stay
// in the same order. All eight are parameters of the rendered def, cls first; none_value is the
// only one with a default.
enum : uint8_t {
  cls, field, db_value, internal_value, runtime_value, display_value,
  detail_value, none_value
};

constexpr const char* kVariables[] = {
    "cls", "field", "db_value", "internal_value", "runtime_value",
    "display_value", "detail_value", "none_value"};

using enum Name;

// Each row's first argument is the source line it renders at. Lines must rise and exceed the def
// line, and gaps between them become blank lines in the source. Each log row names the check that
// follows it. Each if_true governs the next two rows, a log and an is_instance, where item 0 or 1
// picks field.sample[0] or field.sample[1]. StarInner renders as
// field.from_db(field.to_db(*field.sample)) == field.sample[0], and StarBoth as
// field.from_display(*field.to_display(*field.sample)) == field.sample.
constexpr Step kSteps[] = {
    log(55, "Testing db value to internal value"),
    call(56, from_db, db_value, equals(internal_value)),
    log(57, "Testing internal value to db value"),
    call(58, to_db, internal_value, equals(db_value)),
    log(59, "Testing internal value to display value"),
    call(60, to_display, internal_value, equals_pair(display_value, none_value)),
    log(61, "Testing internal value to get runtime value"),
    call(62, get_value, internal_value, equals_pair(internal_value, runtime_value)),
    log(63, "Testing display value to internal value"),
    call(64, from_display, display_value, detail_value, equals_pair(internal_value, runtime_value)),
    log(65, "Testing runtime value to internal value"),
    call(66, from_runtime, runtime_value, equals(internal_value)),
    log(67, "Testing display value to internal value"),
    call(68, from_display, display_value, none_value, equals_pair(internal_value, none_value)),
    log(69, "Testing guess internal value"),
    call(70, guess_value, internal_value, equals_pair(internal_value, none_value)),
    log(71, "Testing guess internal value"),
    call(72, guess_value, display_value, equals_pair(internal_value, none_value)),
    log(73, "Testing guess detail value"),
    call(74, guess_value, detail_value, equals_pair(internal_value, runtime_value)),
    log(76, "Testing passthrough from db value"),
    call(77, from_db, internal_value, equals(internal_value)),
    log(78, "Testing passthrough to db value"),
    call(79, to_db, db_value, equals(db_value)),
    log(80, "Testing passthrough to display value"),
    call(81, to_display, display_value, equals_pair(display_value, none_value)),
    log(82, "Testing passthrough to display value with detail value"),
    call(83, to_display, display_value, detail_value, equals_pair(display_value, detail_value)),
    log(84, "Testing passthrough get value with runtime value"),
    call(85, get_value, internal_value, runtime_value, equals_pair(internal_value, runtime_value)),
    log(86, "Testing passthrough from display value with runtime"),
    call(87, from_display, internal_value, runtime_value, equals_pair(internal_value, runtime_value)),
    log(88, "Testing passthrough from display value without runtime"),
    call(89, from_display, internal_value, equals_pair(internal_value, none_value)),
    log(91, "Testing None to db value"),
    call(92, to_db, kNone, is_none()),
    log(93, "Testing None from db value"),
    call(94, from_db, kNone, is_none()),
    log(95, "Testing None get value"),
    call(96, get_value, kNone, equals_none_pair()),
    log(97, "Testing None from display value"),
    call(98, from_display, kNone, equals_none_pair()),
    log(99, "Testing None to display value"),
    call(100, to_display, kNone, equals_none_pair()),
    log(102, "Testing Sample value generation"),
    if_true(103, internal_form, 2),
        log(104, "Testing Sample value infernal value type"),
        is_instance(105, 0, internal_form),
    if_true(106, runtime_form, 2),
        log(107, "Testing Sample value runtime value type"),
        is_instance(108, 1, runtime_form),
    log(109, "Testing Sample value to_db from_db routine"),
    round_trip(110, to_db, from_db, Trip::StarInner),
    log(111, "Testing Sample value to_display from_display routine"),
    round_trip(112, to_display, from_display, Trip::StarBoth),
};

// Eight parameters and a def line argument of 52; a row that breaks any table rule stops the build
// instead of failing at run time.
static_assert(valid_table(kSteps, kVariables, 8, 52));

// Eight parameters, one default (the last, none_value), the def line argument 52 and the per-row
// kept data from kept.runtime_rows. The counts repeat those given to valid_table, so the checked
// table matches this one only while the two agree.
const Table table{"runtime_field_test", kSteps, kVariables, 8, 1, 52, kept.runtime_rows};

}  // namespace

// Exported as a reference, so that render_source reads this same table.
const Table& runtime_table = table;

// The routine's body: run drives the call's activation through this table.
int runtime_body(Activation& a) { return run(a, table); }

}  // namespace field_test::steps
