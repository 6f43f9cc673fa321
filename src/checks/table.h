// The check routines as data: one table per routine, one row per line that
// does something. The same rows drive the log messages, the current line,
// the checks and the source rendering of the module.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

#include "field_test/kept.h"
#include "field_test/kept.h"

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

// A routine's table. Its rows' kept data (message tuples, remembered
// reads, note texts) is a per-row array of the module's kept object.
struct Table {
  const char* routine;                     // bare routine name
  std::span<const Step> steps;
  std::span<const char* const> variables;  // parameter and local names
  int nparams;                             // leading variables that are parameters
  int ndefaults;                           // trailing parameters that default to None
  int first_line;                          // the def line
  RowKept* rows;                           // per row
};

extern const Table& simple_table;
extern const Table& runtime_table;

// The deepest nesting of loops and branches a table may have.
inline constexpr int kMaxDepth = 4;

// What every table must hold, checked when it is compiled: at most kMaxRows
// rows; lines after the def line, increasing; every operand slot a variable
// (or None); a loop's variable a local, not a parameter; a loop's or a
// branch's rows inside the table and inside any block that encloses it;
// nesting at most kMaxDepth deep; every log row with its text.
consteval bool valid_table(std::span<const Step> steps, std::span<const char* const> variables,
                           int nparams, int first_line) {
  size_t nvars = variables.size();
  if (steps.empty() || steps.size() > kMaxRows || nparams < 0 || static_cast<size_t>(nparams) > nvars)
    return false;
  auto slot_ok = [&](uint8_t slot) { return slot == kNone || slot < nvars; };
  size_t block_ends[kMaxDepth] = {};
  int depth = 0;
  int last_line = first_line;
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& s = steps[i];
    while (depth > 0 && block_ends[depth - 1] <= i) depth--;
    if (s.line <= last_line) return false;
    last_line = s.line;
    if (s.nargs > 2) return false;
    for (int k = 0; k < s.nargs; k++)
      if (!slot_ok(s.args[k])) return false;
    if (!slot_ok(s.expected[0]) || !slot_ok(s.expected[1])) return false;
    switch (s.op) {
      case Op::Log:
        if (s.text == nullptr) return false;
        break;
      case Op::Call:
        break;
      case Op::ForEach:
        if (s.var < nparams || s.var >= nvars || s.args[0] == kNone || !slot_ok(s.args[0]))
          return false;
        [[fallthrough]];
      case Op::If: {
        size_t end = i + 1 + s.span;
        if (s.span == 0 || end > steps.size() || depth == kMaxDepth) return false;
        if (depth > 0 && end > block_ends[depth - 1]) return false;
        block_ends[depth++] = end;
        break;
      }
      case Op::IsInstance:
        if (s.item != kWhole && s.item > 1) return false;
        break;
      case Op::RoundTrip:
        break;
    }
  }
  return true;
}

}  // namespace field_test::steps
