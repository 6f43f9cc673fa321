// A failed check explains itself: the note names the routine, the line and
// the check, and shows the values involved. Building it never changes the
// outcome: a repr() that raises an Exception shows a placeholder instead.
#include <string>
#include <vector>

#include "field_test/notes.h"
#include "field_test/ref.h"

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

PyObject* text(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
}

const RowNote* row_note(const Table& t, const Step& s) {
  static std::vector<RowNote> simple_notes, runtime_notes;
  std::vector<RowNote>& notes = &t == &simple_table ? simple_notes : runtime_notes;
  if (notes.empty()) notes.resize(t.steps.size());
  RowNote& note = notes[static_cast<size_t>(&s - t.steps.data())];
  if (note.header == nullptr) {
    RowText row = row_text(t, s);
    Ref header = Ref::steal(text(std::string(t.routine) + ", line " + std::to_string(s.line) +
                                 ": " + row.check));
    Ref subject = Ref::steal(text(row.subject));
    Ref expected = Ref::steal(text(row.expected));
    if (!header || !subject || !expected) return nullptr;
    note.subject = subject.release();
    note.expected = expected.release();
    note.header = header.release();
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
  return PyUnicode_FromFormat("<repr() failed for %s object>", _PyType_Name(Py_TYPE(value)));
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
PyObject* build(const Table& t, const Step& s, Activation& a, const Observed& seen) {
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
        !append(note, PyUnicode_FromFormat(" (type %s)", _PyType_Name(Py_TYPE(seen.result)))) ||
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

void add_failure_note(const Table& t, const Step& s, Activation& a, const Observed& seen) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  Ref note = Ref::steal(build(t, s, a, seen));
  if (note) {
    PyObject* argv[2] = {value, note.get()};
    Ref added = Ref::steal(PyObject_VectorcallMethod(name(Name::add_note), argv, 2, nullptr));
    if (added) {
      PyErr_Restore(type, value, traceback);
      return;
    }
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) {
    // KeyboardInterrupt and the like win; the failed check becomes context.
    _PyErr_ChainExceptions(type, value, traceback);
    return;
  }
  PyErr_Clear();  // a note that cannot be made must not hide the failure
  PyErr_Restore(type, value, traceback);
}

}  // namespace field_test::steps
