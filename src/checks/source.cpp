// The module as Python source, made from the same rows that run, so that
// tracebacks, inspect and failure notes show the statement of each line.
#include "checks/source.h"

#include "field_test/ref.h"

namespace field_test::steps {
namespace {

Text member(Name n) { return Text("field.") + name_text(n); }

// kNone renders as the literal None; any other slot renders as that variable's name.
const char* operand(const Table& t, uint8_t slot) {
  return slot == kNone ? "None" : t.variables[slot];
}

Text call_text(const Table& t, const Step& s) {
  Text text = member(s.member) + "(";
  for (int k = 0; k < s.nargs; k++) {
    if (k) text += ", ";
    text += operand(t, s.args[k]);
  }
  return text + ")";
}

Text expected_text(const Table& t, const Step& s) {
  switch (s.expect) {
    case Expect::Pair:
      // A pair is shown as a tuple literal, e.g. (internal_value, none_value).
      return Text("(") + operand(t, s.expected[0]) + ", " + operand(t, s.expected[1]) + ")";
    case Expect::NonePair:
      return Text("(None, None)");
    case Expect::IsNone:
      return Text("None");
    default:
      return Text(operand(t, s.expected[0]));
  }
}

const char* relation(Expect e) {
  switch (e) {
    case Expect::IsNone: return " is ";
    case Expect::In: return " in ";
    default: return " == ";
  }
}

Text python_str(const char* text) {
  Text out("'");
  for (const char* p = text; *p; ++p) {
    // Only a quote and a backslash are escaped: one holds the escaped form and one + 1 the bare
    // character, so it's becomes 'it\'s'.
    char one[3] = {'\\', *p, '\0'};
    out += (*p == '\'' || *p == '\\') ? one : one + 1;
  }
  return out + "'";
}

// The line's text with its indentation, appended to the lines of the source.
int set_line(PyObject* lines, int line, int indent, const Text& statement) {
  Text text;
  for (int i = 0; i < indent; i++) text += " ";
  text += statement;
  PyObject* str = text.to_str();
  // line counts from 1 and the list from 0. PyList_SetItem takes over str and drops the
  // placeholder it replaces.
  return str ? PyList_SetItem(lines, line - 1, str) : -1;
}

int render_routine(PyObject* lines, const Table& t) {
  Text def = Text("def ") + t.routine + "(";
  for (int i = 0; i < t.nparams; i++) {
    if (i) def += ", ";
    def += t.variables[i];
    // Only trailing parameters take =None: runtime has 8 parameters and 1 default, so only index
    // 7, none_value, gets it.
    if (i >= t.nparams - t.ndefaults) def += "=None";
  }
  def += "):";
  // The decorator goes on the line before the def, and both use class-body indentation.
  if (set_line(lines, t.first_line - 1, 4, Text("@classmethod")) < 0 ||
      set_line(lines, t.first_line, 4, def) < 0)
    return -1;
  // Rows governed by a loop or a branch are indented one level further.
  size_t block_ends[kMaxDepth];
  int depth = 0;
  for (size_t i = 0; i < t.steps.size(); i++) {
    while (depth > 0 && block_ends[depth - 1] <= i) depth--;
    const Step& s = t.steps[i];
    if (set_line(lines, s.line, 8 + 4 * depth, row_text(t, s).statement) < 0) return -1;
    // Nesting past kMaxDepth is not tracked here; valid_table rejects such tables.
    if ((s.op == Op::ForEach || s.op == Op::If) && depth < kMaxDepth) block_ends[depth++] = i + 1 + s.span;
  }
  return 0;
}

}  // namespace

RowText row_text(const Table& t, const Step& s) {
  RowText r;
  switch (s.op) {
    case Op::Log:
      r.statement = Text("logging.info(") + python_str(s.text) + ")";
      break;
    case Op::Call:
      // A discarded call is a bare statement, with no check or subject for a note.
      if (s.expect == Expect::Discard) {
        r.statement = call_text(t, s);
        break;
      }
      r.subject = call_text(t, s);
      r.expected = expected_text(t, s);
      r.check = r.subject + relation(s.expect) + r.expected;
      break;
    case Op::ForEach:
      r.statement = Text("for ") + operand(t, s.var) + " in " + operand(t, s.args[0]) + ":";
      break;
    case Op::If:
      r.statement = Text("if ") + member(s.member) + ":";
      break;
    case Op::IsInstance:
      r.subject = member(Name::sample);
      // The cast picks Text's long overload, so item 1 renders as field.sample[1].
      if (s.item != kWhole) r.subject += Text("[") + static_cast<long>(s.item) + "]";
      r.expected = member(s.member);
      r.check = Text("isinstance(") + r.subject + ", " + r.expected + ")";
      break;
    case Op::RoundTrip: {
      Text sample = member(Name::sample);
      switch (s.trip) {
        case Trip::Plain:
          r.inner = member(s.inner) + "(" + sample + ")";
          r.subject = member(s.member) + "(" + r.inner + ")";
          r.expected = sample;
          break;
        case Trip::StarInner:
          r.inner = member(s.inner) + "(*" + sample + ")";
          r.subject = member(s.member) + "(" + r.inner + ")";
          r.expected = sample + "[0]";
          break;
        case Trip::StarBoth:
          r.inner = member(s.inner) + "(*" + sample + ")";
          r.subject = member(s.member) + "(*" + r.inner + ")";
          r.expected = sample;
          break;
      }
      r.check = r.subject + " == " + r.expected;
      break;
    }
  }
  // Any row with a check becomes an assert of it; other rows keep the statement set above.
  if (!r.check.empty()) r.statement = Text("assert ") + r.check;
  return r;
}

PyObject* render_source() {
  Py_ssize_t nlines = 0;
  // Rows are in rising line order, so each table's last row has its greatest line; the larger of
  // the two sizes the source.
  for (const Table* t : {&simple_table, &runtime_table})
    if (t->steps.back().line > nlines) nlines = t->steps.back().line;
  Ref empty = Ref::steal(PyUnicode_New(0, 0));
  // One more, empty item, so that the text ends with a newline.
  Ref lines = Ref::steal(PyList_New(nlines + 1));
  Ref newline = Ref::steal(PyUnicode_FromString("\n"));
  if (!empty || !lines || !newline) return nullptr;
  // PyList_New leaves its items null. Each slot gets the empty str, so unfilled lines join as
  // blank ones and set_line has something to replace.
  for (Py_ssize_t i = 0; i <= nlines; i++) PyList_SET_ITEM(lines.get(), i, Py_NewRef(empty.get()));
  // The first rendered line imports logging and the fourth opens the class; each routine then
  // fills its own lines, which valid_table keeps after its def line.
  if (set_line(lines.get(), 1, 0, Text("import logging")) < 0 ||
      set_line(lines.get(), 4, 0, Text("class FieldTest:")) < 0 ||
      render_routine(lines.get(), simple_table) < 0 || render_routine(lines.get(), runtime_table) < 0)
    return nullptr;
  // Element i holds rendered line i + 1, so joining with newlines puts each statement at its line.
  return PyUnicode_Join(newline.get(), lines.get());
}

}  // namespace field_test::steps
