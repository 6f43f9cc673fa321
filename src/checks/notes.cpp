// A failed check explains itself: the note names the routine, the line and
// the check, and shows the values involved. Building it never changes the
// outcome: a repr() that raises an Exception shows a placeholder instead.
#include "field_test/notes.h"

namespace field_test::steps {
namespace {

constexpr Py_ssize_t kReprLimit = 200;

// The fixed texts of a row's note, made at the row's first failure and
// kept, like the module's other constants.
struct RowNote {
  PyObject* header = nullptr;    // "routine, line N: check"
  PyObject* subject = nullptr;   // what was judged
  PyObject* expected = nullptr;  // what it was held against
};

RowNote simple_notes[kMaxRows], runtime_notes[kMaxRows];

const RowNote* row_note(const Table& t, const Step& s) {
  RowNote* notes = &t == &simple_table ? simple_notes : runtime_notes;
  RowNote& note = notes[&s - t.steps.data()];
  if (note.header == nullptr) {
    RowText row = row_text(t, s);
    Text header(t.routine);
    header += ", line ";
    header += static_cast<long>(s.line);
    header += ": ";
    header += row.check;
    Ref header_str = Ref::steal(header.to_str());
    Ref subject = Ref::steal(row.subject.to_str());
    Ref expected = Ref::steal(row.expected.to_str());
    if (!header_str || !subject || !expected) return nullptr;
    note.subject = subject.release();
    note.expected = expected.release();
    note.header = header_str.release();
  }
  return &note;
}

// A readable repr(): cut to a length, or a placeholder when repr() raises
// an Exception. Null only when it raised something else, left pending.
PyObject* shown(PyObject* value) {
  Ref repr = Ref::steal(PyObject_Repr(value));
  if (repr && PyUnicode_GET_LENGTH(repr.get()) > kReprLimit) {
    Ref head = Ref::steal(PyUnicode_Substring(repr.get(), 0, kReprLimit));
    repr = head ? Ref::steal(PyUnicode_FromFormat("%U...[cut]", head.get())) : Ref();
  }
  // A text that cannot be encoded (a lone surrogate) would break whatever
  // prints the note.
  if (repr && PyUnicode_AsUTF8AndSize(repr.get(), nullptr) != nullptr) return repr.release();
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  PyErr_Clear();
  return PyUnicode_FromFormat("<repr() failed for %s object>", type_name(Py_TYPE(value)));
}

// Appends a formatted line; false when the note cannot be completed.
bool append(Ref& note, PyObject* line) {
  if (line == nullptr) return false;
  PyObject* joined = note.release();
  PyUnicode_AppendAndDel(&joined, line);
  note = Ref::steal(joined);
  return static_cast<bool>(note);
}

bool append_value(Ref& note, const char* format, PyObject* label, PyObject* value) {
  Ref repr = Ref::steal(shown(value));
  return repr && append(note, PyUnicode_FromFormat(format, label, repr.get()));
}

// Null with an exception pending when the note cannot be built.
PyObject* build(const Table& t, const Step& s, const Activation& a, const Observed& seen) {
  const RowNote* row = row_note(t, s);
  if (row == nullptr) return nullptr;
  Ref note = Ref::borrow(row->header);
  // The loop variable first, so that the failing element is named.
  for (int k = 0; k < s.nargs; k++) {
    uint8_t slot = s.args[k];
    if (slot == kNone || slot < t.nparams) continue;
    Ref label = Ref::steal(PyUnicode_FromString(t.variables[slot]));
    if (!label || !append_value(note, "\n  %U is %U", label.get(), a.values[slot])) return nullptr;
  }
  if (s.op == Op::IsInstance) {
    if (!append_value(note, "\n  %U is %U", row->subject, seen.result) ||
        !append(note, PyUnicode_FromFormat(" (type %s)", type_name(Py_TYPE(seen.result)))) ||
        !append_value(note, "\n  %U is %U", row->expected, seen.expected))
      return nullptr;
    return note.release();
  }
  if (!append_value(note, "\n  %U returned %U", row->subject, seen.result)) return nullptr;
  if (s.expect == Expect::IsNone) {
    if (!append(note, PyUnicode_FromString("\n  expected None itself"))) return nullptr;
  } else if (!append_value(note, "\n  %U is %U", row->expected, seen.expected)) {
    return nullptr;
  }
  return note.release();
}

}  // namespace

Ref note_failure(Ref failure, const Table& t, const Step& s, const Activation& a,
                 const Observed& seen) {
  Ref note = Ref::steal(build(t, s, a, seen));
  if (note) {
    PyObject* argv[2] = {failure.get(), note.get()};
    Ref added = Ref::steal(PyObject_VectorcallMethod(name(Name::add_note), argv, 2, nullptr));
    if (added) return failure;
  }
  Ref error = Ref::steal(interp_take_raised());
  // A note that cannot be made must not hide the failure; KeyboardInterrupt
  // and the like win, with the failed check as their context.
  if (PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) return failure;
  PyException_SetContext(error.get(), failure.release());
  return error;
}

}  // namespace field_test::steps
