// The module as Python source, made from the same rows that run, so that
// tracebacks, inspect and failure notes show the statement of each line.
#include <string>
#include <vector>

#include "field_test/ref.h"
#include "field_test/steps.h"

namespace field_test::steps {
namespace {

constexpr const char* kMemberNames[] = {
    "validate",     "to_db",       "from_db",   "to_display",
    "from_display", "guess_value", "get_value", "from_runtime",
    "sample",       "internal_form", "runtime_form"};

std::string member(Name n) { return std::string("field.") + kMemberNames[static_cast<int>(n)]; }

std::string operand(const Table& t, uint8_t slot) {
  return slot == kNone ? std::string("None") : std::string(t.variables[slot]);
}

std::string call_text(const Table& t, const Step& s) {
  std::string text = member(s.member) + "(";
  for (int k = 0; k < s.nargs; k++) {
    if (k) text += ", ";
    text += operand(t, s.args[k]);
  }
  return text + ")";
}

std::string expected_text(const Table& t, const Step& s) {
  switch (s.expect) {
    case Expect::Pair:
      return "(" + operand(t, s.expected[0]) + ", " + operand(t, s.expected[1]) + ")";
    case Expect::NonePair:
      return "(None, None)";
    case Expect::IsNone:
      return "None";
    default:
      return operand(t, s.expected[0]);
  }
}

const char* relation(Expect e) {
  switch (e) {
    case Expect::IsNone: return " is ";
    case Expect::In: return " in ";
    default: return " == ";
  }
}

std::string python_str(const char* text) {
  std::string out = "'";
  for (const char* p = text; *p; ++p) {
    if (*p == '\'' || *p == '\\') out += '\\';
    out += *p;
  }
  return out + "'";
}

}  // namespace

RowText row_text(const Table& t, const Step& s) {
  RowText r;
  switch (s.op) {
    case Op::Log:
      r.statement = "logging.info(" + python_str(s.text) + ")";
      break;
    case Op::Call:
      if (s.expect == Expect::Discard) {
        r.statement = call_text(t, s);
        break;
      }
      r.subject = call_text(t, s);
      r.expected = expected_text(t, s);
      r.check = r.subject + relation(s.expect) + r.expected;
      break;
    case Op::ForEach:
      r.statement = "for " + operand(t, s.var) + " in " + operand(t, s.args[0]) + ":";
      break;
    case Op::If:
      r.statement = "if " + member(s.member) + ":";
      break;
    case Op::IsInstance:
      r.subject = member(Name::sample);
      if (s.item != kWhole) r.subject += "[" + std::to_string(s.item) + "]";
      r.expected = member(s.member);
      r.check = "isinstance(" + r.subject + ", " + r.expected + ")";
      break;
    case Op::RoundTrip: {
      std::string sample = member(Name::sample);
      switch (s.trip) {
        case Trip::Plain:
          r.subject = member(s.member) + "(" + member(s.inner) + "(" + sample + "))";
          r.expected = sample;
          break;
        case Trip::StarInner:
          r.subject = member(s.member) + "(" + member(s.inner) + "(*" + sample + "))";
          r.expected = sample + "[0]";
          break;
        case Trip::StarBoth:
          r.subject = member(s.member) + "(*" + member(s.inner) + "(*" + sample + "))";
          r.expected = sample;
          break;
      }
      r.check = r.subject + " == " + r.expected;
      break;
    }
  }
  if (!r.check.empty()) r.statement = "assert " + r.check;
  return r;
}

PyObject* render_source() {
  std::vector<std::string> lines(3);
  lines[0] = "import logging";
  lines.push_back("class FieldTest:");
  for (const Table* t : {&simple_table, &runtime_table}) {
    lines.resize(t->first_line - 2);
    lines.push_back("    @classmethod");
    std::string def = "    def " + std::string(t->routine) + "(";
    for (int i = 0; i < t->nparams; i++) {
      if (i) def += ", ";
      def += t->variables[i];
      if (i >= t->nparams - t->ndefaults) def += "=None";
    }
    lines.push_back(def + "):");
    // Rows governed by a loop or a branch are indented one level further.
    std::vector<size_t> block_ends;
    for (size_t i = 0; i < t->steps.size(); i++) {
      while (!block_ends.empty() && block_ends.back() <= i) block_ends.pop_back();
      const Step& s = t->steps[i];
      if (lines.size() < s.line) lines.resize(s.line);
      lines[s.line - 1] = std::string(8 + 4 * block_ends.size(), ' ') + row_text(*t, s).statement;
      if (s.op == Op::ForEach || s.op == Op::If) block_ends.push_back(i + 1 + s.span);
    }
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace field_test::steps
