// FieldTest.simple_field_test(field, db_value, internal_value, display_values)
#include "checks/checks.h"
#include "checks/engine.h"

namespace field_test::steps {
namespace {

// Slots into kVariables, in the same order. The first five are the def's parameters; value is the
// local bound by each for loop, which valid_table requires to lie past the parameters.
enum : uint8_t { cls, field, db_value, internal_value, display_values, value };

constexpr const char* kVariables[] = {
    "cls", "field", "db_value", "internal_value", "display_values", "value"};

using enum Name;

// The first row calls field.validate(None) and ignores its result. Each for_each governs only the
// one call that follows it, which renders one level deeper. Trip::Plain renders as
// field.from_db(field.to_db(field.sample)) == field.sample, and kWhole checks the whole sample
// rather than one item of it.
constexpr Step kSteps[] = {
    call(7, validate, kNone, discard()),
    log(9, "Testing internal value to db value"),
    call(10, to_db, internal_value, equals(db_value)),
    log(11, "Testing db value to internal value"),
    call(12, from_db, db_value, equals(internal_value)),
    log(13, "Testing display value to internal value"),
    for_each(14, value, display_values, 1),
        call(15, from_display, value, equals(internal_value)),
    log(16, "Testing internal value to display value"),
    call(17, to_display, internal_value, is_in(display_values)),
    log(18, "Testing guess internal value"),
    call(19, guess_value, internal_value, equals(internal_value)),
    log(21, "Testing passthrough to db value"),
    call(22, to_db, db_value, equals(db_value)),
    log(23, "Testing passthrough from db value"),
    call(24, from_db, internal_value, equals(internal_value)),
    log(25, "Testing passthrough from display value"),
    call(26, from_display, internal_value, equals(internal_value)),
    log(27, "Testing passthrough to display value"),
    for_each(28, value, display_values, 1),
        call(29, to_display, value, is_in(display_values)),
    log(31, "Testing None to db value"),
    call(32, to_db, kNone, is_none()),
    log(33, "Testing None from db value"),
    call(34, from_db, kNone, is_none()),
    log(35, "Testing None get value"),
    call(36, get_value, kNone, is_none()),
    log(37, "Testing None from display value"),
    call(38, from_display, kNone, is_none()),
    log(39, "Testing None to display value"),
    call(40, to_display, kNone, is_none()),
    log(42, "Testing Sample value generation"),
    if_true(43, internal_form, 2),
        log(44, "Testing Sample value infernal value type"),
        is_instance(45, kWhole, internal_form),
    log(46, "Testing Sample value to_db from_db routine"),
    round_trip(47, to_db, from_db, Trip::Plain),
    log(48, "Testing Sample value to_display from_display routine"),
    round_trip(49, to_display, from_display, Trip::Plain),
};

static_assert(valid_table(kSteps, kVariables, 5, 6));

// Five parameters, none with a default, and a def line argument of 6; the counts must agree with
// those given to valid_table.
const Table table{"simple_field_test", kSteps, kVariables, 5, 0, 6, kept.simple_rows};

}  // namespace

const Table& simple_table = table;

int simple_body(Activation& a) { return run(a, table); }

}  // namespace field_test::steps
