// A failed check explains itself: the note names the routine, the line and
// the check, and shows the values involved. Building it never changes the
// outcome: a repr() that raises an Exception shows a placeholder instead.
#include <string>

#include "field_test/notes.h"
#include "field_test/ref.h"

namespace field_test::steps {
namespace {

constexpr Py_ssize_t kReprLimit = 200;

// repr() cut to a readable length. Returns false only when repr() raised
// something that is not an Exception, which is left pending.
bool shown(PyObject* value, std::string& out) {
  Ref text = Ref::steal(PyObject_Repr(value));
  if (!text) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    out += "<repr() failed for ";
    out += _PyType_Name(Py_TYPE(value));
    out += " object>";
    return true;
  }
  Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
  if (length > kReprLimit) {
    text = Ref::steal(PyUnicode_Substring(text.get(), 0, kReprLimit));
    if (!text) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
      PyErr_Clear();
      out += "<repr() too long>";
      return true;
    }
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    out += "<repr() not printable>";
    return true;
  }
  out.append(utf8, static_cast<size_t>(size));
  if (length > kReprLimit) out += "...[cut]";
  return true;
}

bool build(const Table& t, const Step& s, Activation& a, const Observed& seen,
           std::string& note) {
  RowText row = row_text(t, s);
  note = std::string(t.routine) + ", line " + std::to_string(s.line) + ": " + row.check;
  // The loop variable first, so that the failing element is named.
  for (int k = 0; k < s.nargs; k++) {
    uint8_t slot = s.args[k];
    if (slot == kNone || slot < t.nparams) continue;
    note += "\n  ";
    note += t.variables[slot];
    note += " is ";
    if (!shown(a.values[slot], note)) return false;
  }
  if (s.op == Op::IsInstance) {
    note += "\n  " + row.subject + " is ";
    if (!shown(seen.result, note)) return false;
    note += " (type ";
    note += _PyType_Name(Py_TYPE(seen.result));
    note += ")\n  " + row.expected + " is ";
    return shown(seen.expected, note);
  }
  note += "\n  " + row.subject + " returned ";
  if (!shown(seen.result, note)) return false;
  if (s.expect == Expect::IsNone) {
    note += "\n  expected None itself";
    return true;
  }
  note += "\n  " + row.expected + " is ";
  return shown(seen.expected, note);
}

}  // namespace

void add_failure_note(const Table& t, const Step& s, Activation& a, const Observed& seen) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  std::string note;
  if (!build(t, s, a, seen, note)) {
    // KeyboardInterrupt and the like win; the failed check becomes context.
    _PyErr_ChainExceptions(type, value, traceback);
    return;
  }
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace"));
  Ref added = text ? Ref::steal(PyObject_CallMethod(value, "add_note", "O", text.get())) : Ref();
  if (!added) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
      _PyErr_ChainExceptions(type, value, traceback);
      return;
    }
    PyErr_Clear();  // a note that cannot be added must not hide the failure
  }
  PyErr_Restore(type, value, traceback);
}

}  // namespace field_test::steps
