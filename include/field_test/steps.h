// The check routines as data: one table per routine, one row per line that
// does something. The same rows drive the log messages, the current line,
// the checks and the source rendering of the module.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

#include "field_test/names.h"
#include "field_test/routine.h"
#include "field_test/text.h"

namespace field_test::steps {

enum class Op : uint8_t {
  Log,        // logging.info(text)
  Call,       // field.<member>(args...), then the check
  ForEach,    // for <var> in <args[0]>: the next `span` rows
  If,         // if field.<member>: the next `span` rows
  IsInstance, // field.sample (or one item of it) is an instance of field.<member>
  RoundTrip,  // field.<member>(field.<inner>(sample)) against a fresh sample
};

enum class Expect : uint8_t {
  Discard,   // the result is not looked at
  Equal,     // result == expected[0]
  Pair,      // result == (expected[0], expected[1]), built at the check
  NonePair,  // result == (None, None), the module constant
  IsNone,    // result is None
  In,        // result in expected[0]
};

enum class Trip : uint8_t {
  Plain,      // outer(inner(sample)) == sample
  StarInner,  // outer(inner(*sample)) == sample[0]
  StarBoth,   // outer(*inner(*sample)) == sample
};

inline constexpr uint8_t kNone = 0xFF;   // operand: the None object
inline constexpr uint8_t kWhole = 0xFE;  // item: the whole sample

struct Step {
  uint16_t line = 0;
  Op op = Op::Log;
  Name member = Name::validate;
  Name inner = Name::validate;
  uint8_t nargs = 0;
  uint8_t args[2] = {kNone, kNone};
  Expect expect = Expect::Discard;
  uint8_t expected[2] = {kNone, kNone};
  uint8_t span = 0;
  uint8_t item = kWhole;
  uint8_t var = 0;
  Trip trip = Trip::Plain;
  const char* text = nullptr;
};

struct Check {
  Expect expect;
  uint8_t operands[2];
};

// Builders, so that the tables read like the documented step tables.
constexpr Check equals(uint8_t v) { return {Expect::Equal, {v, kNone}}; }
constexpr Check equals_pair(uint8_t a, uint8_t b) { return {Expect::Pair, {a, b}}; }
constexpr Check equals_none_pair() { return {Expect::NonePair, {kNone, kNone}}; }
constexpr Check is_none() { return {Expect::IsNone, {kNone, kNone}}; }
constexpr Check is_in(uint8_t container) { return {Expect::In, {container, kNone}}; }
constexpr Check discard() { return {Expect::Discard, {kNone, kNone}}; }

constexpr Step log(uint16_t line, const char* text) {
  Step s;
  s.line = line;
  s.op = Op::Log;
  s.text = text;
  return s;
}

constexpr Step call(uint16_t line, Name member, uint8_t arg, Check check) {
  Step s;
  s.line = line;
  s.op = Op::Call;
  s.member = member;
  s.nargs = 1;
  s.args[0] = arg;
  s.expect = check.expect;
  s.expected[0] = check.operands[0];
  s.expected[1] = check.operands[1];
  return s;
}

constexpr Step call(uint16_t line, Name member, uint8_t arg0, uint8_t arg1, Check check) {
  Step s = call(line, member, arg0, check);
  s.nargs = 2;
  s.args[1] = arg1;
  return s;
}

constexpr Step for_each(uint16_t line, uint8_t var, uint8_t iterable, uint8_t span) {
  Step s;
  s.line = line;
  s.op = Op::ForEach;
  s.var = var;
  s.args[0] = iterable;
  s.span = span;
  return s;
}

constexpr Step if_true(uint16_t line, Name attribute, uint8_t span) {
  Step s;
  s.line = line;
  s.op = Op::If;
  s.member = attribute;
  s.span = span;
  return s;
}

constexpr Step is_instance(uint16_t line, uint8_t item, Name form) {
  Step s;
  s.line = line;
  s.op = Op::IsInstance;
  s.item = item;
  s.member = form;
  return s;
}

constexpr Step round_trip(uint16_t line, Name inner, Name outer, Trip trip) {
  Step s;
  s.line = line;
  s.op = Op::RoundTrip;
  s.inner = inner;
  s.member = outer;
  s.trip = trip;
  return s;
}

// What a row's reads remember between calls (see interp_site): a log row
// reads the global `logging` and its `info`; a call row its method; a
// branch its attribute; an instance check the sample and the class; a round
// trip its two methods and the sample twice.
struct RowSites {
  interp_site site[4];
};

// A routine's table with what the module makes of it at first load.
struct Table {
  const char* routine;                     // bare routine name
  std::span<const Step> steps;
  std::span<const char* const> variables;  // parameter and local names
  int nparams;                             // leading variables that are parameters
  int ndefaults;                           // trailing parameters that default to None
  int first_line;                          // the def line
  PyObject** messages;                     // per row: the (text,) tuple of a Log row
  RowSites* sites;                         // per row
};

// The most rows a table has; the per-row caches are sized by it.
inline constexpr size_t kMaxRows = 64;

extern const Table& simple_table;
extern const Table& runtime_table;

// The routines' bodies.
int simple_body(Activation& a);
int runtime_body(Activation& a);

// Makes the message tuples of both tables and the engine's own constants;
// -1 with an exception on failure (a later call makes the rest).
int make_constants();

// A type's __name__, as the interpreter names types in its messages.
inline const char* type_name(PyTypeObject* type) {
  const char* dot = __builtin_strrchr(type->tp_name, '.');
  return dot ? dot + 1 : type->tp_name;
}

// Runs the rows of a table as a routine body.
int run(Activation& a, const Table& table);

// Python source text of a row: the statement that runs at its line, and
// for a check the parts that a failure note shows.
struct RowText {
  Text statement;  // e.g. "assert field.to_db(None) is None"
  Text check;      // the asserted expression, empty for other rows
  Text subject;    // what was judged, e.g. "field.to_db(None)"
  Text expected;   // what it was held against, e.g. "db_value"
};
RowText row_text(const Table& t, const Step& s);

// The module rendered as Python source, line N being the statement that runs
// at line N. A new str, or null with an exception set.
PyObject* render_source();

}  // namespace field_test::steps
