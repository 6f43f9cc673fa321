// A failed check explains itself: the note names the routine, the line and
// the check, shows the values involved and, where it can, points at what
// tells them apart (difference.cpp). Values are shown by their bounded
// repr (repr.cpp); a repr() that raises an Exception shows a placeholder.
//
// The note is gathered as characters in one buffer and made into a str once.
// The buffers grow through PyMem, so every allocation is the interpreter's.
#include "checks/notes.h"

#include "checks/difference.h"
#include "checks/repr.h"
#include "checks/source.h"

namespace field_test::steps {
namespace {

constexpr Py_ssize_t kCompareLimit = 4000;  // searched for the first difference

// The fixed texts of a row's note (borrowed).
struct RowTexts {
  PyObject* header;    // "routine, line N: check"
  PyObject* subject;   // what was judged
  PyObject* expected;  // what it was held against
  PyObject* inner;     // a round trip's inner call, or null
};

// The row's texts made anew into `held`. 0, or -1 with an exception set.
int make_row_texts(const Table& t, const Step& s, Ref (&held)[4]) {
  RowText text = row_text(t, s);
  Text header(t.routine);
  header += ", line ";
  header += static_cast<long>(s.line);
  header += ": ";
  header += text.check;
  Ref header_str = Ref::steal(header.to_str());
  Ref subject = Ref::steal(text.subject.to_str());
  Ref expected = Ref::steal(text.expected.to_str());
  Ref inner = text.inner.empty() ? Ref() : Ref::steal(text.inner.to_str());
  if (!header_str || !subject || !expected || (!text.inner.empty() && !inner)) return -1;
  held[0] = static_cast<Ref&&>(header_str);
  held[1] = static_cast<Ref&&>(subject);
  held[2] = static_cast<Ref&&>(expected);
  held[3] = static_cast<Ref&&>(inner);
  return 0;
}

// The row's texts: made at the row's first failure and kept with the row.
// With the GIL off every thread shares the row, so each failure makes its
// own instead (`held` keeps them): a failure is rare, and no thread then
// reads texts another is still writing. 0, or -1 with an exception set.
int row_texts(const Table& t, const Step& s, RowKept& row, RowTexts& out, Ref (&held)[4]) {
#ifdef Py_GIL_DISABLED
  (void)row;
  if (make_row_texts(t, s, held) < 0) return -1;
  out = {held[0].get(), held[1].get(), held[2].get(), held[3].get()};
#else
  if (row.note_header == nullptr) {
    if (make_row_texts(t, s, held) < 0) return -1;
    row.note_inner = held[3].release();
    row.note_subject = held[1].release();
    row.note_expected = held[2].release();
    row.note_header = held[0].release();
  }
  out = {row.note_header, row.note_subject, row.note_expected, row.note_inner};
#endif
  return 0;
}

// 1 when iter(v) is v: a one-shot iterator, 0 when not or when asking
// raised an Exception, -1 with anything else pending.
int one_shot(PyObject* v) {
  if (!PyIter_Check(v)) return 0;
  if (Py_TYPE(v)->tp_iter == PyObject_SelfIter) return 1;
  Ref it = Ref::steal(PyObject_GetIter(v));
  if (it) return it.get() == v;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
  PyErr_Clear();
  return 0;
}

// A parameter that the routine iterates and searches, passed as a one-shot
// iterator, is used up by its first loop: every later search fails.
int put_iterator_hint(Chars& note, const Table& t, uint8_t slot, PyObject* v) {
  int loops = 0;
  for (const Step& row : t.steps)
    if (row.op == Op::ForEach && row.args[0] == slot) loops++;
  if (note.put_ascii("\n  ") < 0 || note.put_ascii(t.variables[slot]) < 0 ||
      note.put_ascii(" is a one-shot iterator (") < 0 || note.put_utf8(type_name(Py_TYPE(v))) < 0 ||
      note.put_ascii("): the routine ") < 0)
    return -1;
  if (loops > 0) {
    if (note.put_ascii("iterates it ") < 0) return -1;
    int said = loops == 1   ? note.put_ascii("once")
               : loops == 2 ? note.put_ascii("twice")
                            : (note.put_long(loops) < 0 ? -1 : note.put_ascii(" times"));
    if (said < 0 || note.put_ascii(" and ") < 0) return -1;
  }
  return note.put_ascii("searches it with 'in'; pass a list or a tuple");
}

// "\n  <label><verb><shown value>"
int put_line(Chars& note, PyObject* label, const char* verb, const Shown& v) {
  if (note.put_ascii("\n  ") < 0 || note.put_str(label) < 0 || note.put_ascii(verb) < 0) return -1;
  return v.put(note);
}

// The loop variable first, so that the failing element is named.
int put_locals(Chars& note, const Table& t, const Step& s, const Activation& a) {
  for (int k = 0; k < s.nargs; k++) {
    uint8_t slot = s.args[k];
    if (slot == kNone || slot < t.nparams) continue;
    Shown v(a.values[slot], kReprLimit);
    if (v.make() < 0 || note.put_ascii("\n  ") < 0 || note.put_ascii(t.variables[slot]) < 0 ||
        note.put_ascii(" is ") < 0 || v.put(note) < 0)
      return -1;
  }
  return 0;
}

// An instance check shows the value, its type and the class.
int put_instance(Chars& note, const RowTexts& row, const Observed& seen) {
  Shown subject(seen.result, kReprLimit);
  if (subject.make() < 0 || put_line(note, row.subject, " is ", subject) < 0 ||
      note.put_ascii(" (type ") < 0 || note.put_utf8(type_name(Py_TYPE(seen.result))) < 0 ||
      note.put_ascii(")") < 0)
    return -1;
  Shown form(seen.expected, kReprLimit);
  if (form.make() < 0) return -1;
  return put_line(note, row.expected, " is ", form);
}

// A comparison or a search shows both values and what tells them apart.
int put_compared(Chars& note, const Table& t, const Step& s, const RowTexts& row,
                 const Observed& seen) {
  // Values held against each other are made far enough to find where they differ.
  bool search = s.op == Op::Call && s.expect == Expect::In;
  Py_ssize_t limit = search ? kReprLimit : kCompareLimit;
  if (seen.inner != nullptr) {
    // A round trip: which of its two calls went wrong shows in the middle value.
    Shown middle(seen.inner, kReprLimit);
    if (middle.make() < 0 || put_line(note, row.inner, " returned ", middle) < 0) return -1;
  }
  Shown got(seen.result, limit), want(seen.expected, limit);
  if (got.make() < 0 || put_line(note, row.subject, " returned ", got) < 0 || want.make() < 0)
    return -1;
  if (s.expect == Expect::IsNone) {
    if (note.put_ascii("\n  expected None itself") < 0) return -1;
  } else if (put_line(note, row.expected, " is ", want) < 0) {
    return -1;
  }
  if (!search) return put_difference(note, got, want, s.expect != Expect::IsNone);
  uint8_t container = s.expected[0];
  if (container == kNone || container >= t.nparams) return 0;
  int once = one_shot(seen.expected);
  if (once < 0) return -1;
  return once ? put_iterator_hint(note, t, container, seen.expected) : 0;
}

// The note as a new str, or null with an exception set.
PyObject* build(const Table& t, const Step& s, const Activation& a, const Observed& seen) {
  RowTexts row;
  Ref held[4];
  if (row_texts(t, s, t.rows[&s - t.steps.data()], row, held) < 0) return nullptr;
  Chars note;
  if (note.put_str(row.header) < 0 || put_locals(note, t, s, a) < 0) return nullptr;
  int done = s.op == Op::IsInstance ? put_instance(note, row, seen)
                                    : put_compared(note, t, s, row, seen);
  return done < 0 ? nullptr : note.to_str();
}

// What BaseException.add_note does, without the method call for the
// AssertionError we made: __notes__ lives in the instance dictionary (the
// type has no such attribute), a list made if missing, TypeError if it is
// something else. 0, or -1 with an exception set.
int add_note(PyObject* failure, PyObject* note) {
  if (!Py_IS_TYPE(failure, reinterpret_cast<PyTypeObject*>(PyExc_AssertionError))) {
    PyObject* argv[2] = {failure, note};
    Ref added = Ref::steal(PyObject_VectorcallMethod(name(Name::add_note), argv, 2, nullptr));
    return added ? 0 : -1;
  }
  PyObject* notes_name = name(Name::dunder_notes);
  Ref dict = Ref::steal(PyObject_GenericGetDict(failure, nullptr));
  if (!dict) return -1;
  PyObject* notes = PyDict_GetItemWithError(dict.get(), notes_name);
  if (notes == nullptr) {
    if (PyErr_Occurred()) return -1;
    Ref fresh = Ref::steal(PyList_New(1));
    if (!fresh) return -1;
    PyList_SET_ITEM(fresh.get(), 0, Py_NewRef(note));
    return PyDict_SetItem(dict.get(), notes_name, fresh.get());
  }
  if (!PyList_Check(notes)) {
    PyErr_SetString(PyExc_TypeError, "Cannot add note: __notes__ is not a list");
    return -1;
  }
  return PyList_Append(notes, note);
}

}  // namespace

int note_failure(PyObject* failure, const Table& t, const Step& s, const Activation& a,
                 const Observed& seen) {
  Ref note = Ref::steal(build(t, s, a, seen));
  if (note && add_note(failure, note.get()) == 0) return 0;
  // A note that cannot be made must not hide the failure; KeyboardInterrupt
  // and the like win, with the failed check as their context.
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return 0;
  }
  Ref error = Ref::steal(interp_take_raised());
  PyException_SetContext(error.get(), Py_NewRef(failure));
  interp_set_raised(error.release());
  return -1;
}

}  // namespace field_test::steps
