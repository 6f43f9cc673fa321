// repr() made item by item, so that a long container or text costs what
// the part the note shows does.
#include "checks/repr.h"

#include <cstring>

#include "field_test/interp.h"

namespace field_test::steps {

// Once an earlier part has filled the limit, nothing more is made, so a container stops visiting
// its items. Types are compared exactly, so a subclass of a built-in goes through its own repr()
// by way of PyObject_Repr.
int Repr::value(PyObject* v) {
  if (cut) return 0;
  PyTypeObject* type = Py_TYPE(v);
  if (type == &PyUnicode_Type) return str(v);
  if (type == &PyBytes_Type) return bytes(v);
  if (type == &PyList_Type || type == &PyTuple_Type || type == &PyDict_Type ||
      type == &PySet_Type || type == &PyFrozenSet_Type) {
    // As deep as repr() itself would go.
    if (Py_EnterRecursiveCall(" while getting the repr of an object")) return -1;
    int rc;
    if (type == &PyDict_Type)
      rc = dict(v);
    else if (type == &PyList_Type || type == &PyTuple_Type)
      rc = sequence(v);
    else
      rc = set(v);
    // Reached on every path that entered, including a failed one, so the recursion depth stays
    // balanced.
    Py_LeaveRecursiveCall();
    return rc;
  }
  // Any other object's full repr() is made and then cut by chars(); only the exact built-ins above
  // are made piece by piece.
  Ref repr = Ref::steal(PyObject_Repr(v));
  return repr ? chars(repr.get()) : -1;
}

int Repr::chars(PyObject* s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  // Characters past the limit are dropped and cut records that repr() went on. The surrogate index
  // is passed through so that Shown can refuse to print such a text.
  if (n > left()) {
    n = left();
    cut = true;
  }
  return text.put_str(s, 0, n, &surrogate);
}

int Repr::ascii(const char* s) {
  Py_ssize_t n = static_cast<Py_ssize_t>(std::strlen(s));
  // The same truncation for fixed punctuation and cycle markers; with nothing left, zero
  // characters are written and cut is still set.
  if (n > left()) {
    n = left();
    cut = true;
  }
  return text.put_ascii(s, n);
}

int Repr::str(PyObject* s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  // A text shorter than what is left can go through repr() whole; escapes may still make its repr
  // longer, and chars() cuts that.
  if (n < left()) {
    Ref repr = Ref::steal(PyObject_Repr(s));
    return repr ? chars(repr.get()) : -1;
  }
  Py_ssize_t keep = left();  // repr() is at least n + 2 long: it will be cut
  // Each is the first index of that quote, -1 when absent and -2 on error. An index at or past
  // keep means the whole text has that quote but the slice lacks it.
  Py_ssize_t single = PyUnicode_FindChar(s, '\'', 0, n, 1);
  Py_ssize_t dbl = PyUnicode_FindChar(s, '"', 0, n, 1);
  if (single == -2 || dbl == -2) return -1;
  char extra[3] = {};
  int k = 0;
  // Example: 300 characters, 200 left, first double quote at 250: the slice is 200 characters plus
  // a double quote. The added quotes never show, because the repr's opening quote uses one of the
  // 200 kept characters, so the slice's last character and its tail fall past the limit.
  if (single >= keep) extra[k++] = '\'';
  if (dbl >= keep) extra[k++] = '"';
  Ref slice = Ref::steal(PyUnicode_Substring(s, 0, keep));
  if (!slice) return -1;
  if (k) {
    Ref tail = Ref::steal(PyUnicode_FromString(extra));
    slice = tail ? Ref::steal(PyUnicode_Concat(slice.get(), tail.get())) : Ref();
    if (!slice) return -1;
  }
  Ref repr = Ref::steal(PyObject_Repr(slice.get()));
  return repr ? chars(repr.get()) : -1;
}

int Repr::bytes(PyObject* b) {
  Py_ssize_t n = PyBytes_GET_SIZE(b);
  if (n < left()) {
    Ref repr = Ref::steal(PyObject_Repr(b));
    return repr ? chars(repr.get()) : -1;
  }
  Py_ssize_t keep = left();
  const char* data = PyBytes_AS_STRING(b);
  char extra[2];
  int k = 0;
  // A quote is added only when it occurs after the kept part and nowhere in it, the bytes form of
  // the str() rule. The slice is created unfilled and then gets the kept bytes followed by those
  // quotes.
  if (!std::memchr(data, '\'', keep) && std::memchr(data + keep, '\'', n - keep)) extra[k++] = '\'';
  if (!std::memchr(data, '"', keep) && std::memchr(data + keep, '"', n - keep)) extra[k++] = '"';
  Ref slice = Ref::steal(PyBytes_FromStringAndSize(nullptr, keep + k));
  if (!slice) return -1;
  std::memcpy(PyBytes_AS_STRING(slice.get()), data, keep);
  std::memcpy(PyBytes_AS_STRING(slice.get()) + keep, extra, k);
  Ref repr = Ref::steal(PyObject_Repr(slice.get()));
  return repr ? chars(repr.get()) : -1;
}

int Repr::item(PyObject* seq, Py_ssize_t i) {
  Ref held = Ref::steal(interp_sequence_item(seq, i));
  // Shortened by another thread since its size was read: shown as it is now.
  return held ? value(held.get()) : 0;
}

int Repr::enter(PyObject* v, const char* cycle) {
  int seen = Py_ReprEnter(v);
  // When v is already being shown further up, its cycle marker is written and 1 returned; callers
  // then return without Py_ReprLeave, since no entry was added.
  if (seen > 0 && ascii(cycle) < 0) return -1;
  return seen;
}

int Repr::sequence(PyObject* v) {
  bool tuple = PyTuple_CheckExact(v);
  // An empty list or tuple is written before Py_ReprEnter, so it needs no matching leave.
  if (sequence_size(v) == 0) return ascii(tuple ? "()" : "[]");
  int seen = enter(v, tuple ? "(...)" : "[...]");
  if (seen != 0) return seen < 0 ? -1 : 0;
  int rc = ascii(tuple ? "(" : "[");
  // A list's size is read afresh: a repr() may shorten it.
  for (Py_ssize_t i = 0; rc == 0 && !cut && i < sequence_size(v); i++) {
    if (i > 0) rc = ascii(", ");
    if (rc == 0) rc = item(v, i);
  }
  // Only a one-item tuple takes the trailing comma, as in repr((x,)).
  if (rc == 0 && tuple && sequence_size(v) == 1) rc = ascii(",");
  // The closer is still attempted after a cut; with no room left it adds nothing.
  if (rc == 0) rc = ascii(tuple ? ")" : "]");
  Py_ReprLeave(v);
  return rc;
}

int Repr::dict(PyObject* v) {
  int seen = enter(v, "{...}");
  if (seen != 0) return seen < 0 ? -1 : 0;
  // Here the entry comes first, so the empty case must leave before it returns.
  if (PyDict_GET_SIZE(v) == 0) {
    Py_ReprLeave(v);
    return ascii("{}");
  }
  int rc = ascii("{");
  Py_ssize_t pos = 0;
  PyObject *key, *val;
  for (bool first = true; rc == 0 && !cut && interp_dict_next(v, &pos, &key, &val); first = false) {
    // The key and value are stolen into holders, so each is released when its turn ends, even
    // after a failure.
    Ref held_key = Ref::steal(key), held_val = Ref::steal(val);
    if (!first) rc = ascii(", ");
    if (rc == 0) rc = value(key);
    if (rc == 0) rc = ascii(": ");
    if (rc == 0) rc = value(val);
  }
  if (rc == 0) rc = ascii("}");
  Py_ReprLeave(v);
  return rc;
}

int Repr::set(PyObject* v) {
  bool frozen = PyFrozenSet_CheckExact(v);
  int seen = enter(v, frozen ? "frozenset(...)" : "set(...)");
  if (seen != 0) return seen < 0 ? -1 : 0;
  int rc;
  if (PySet_GET_SIZE(v) == 0) {
    rc = ascii(frozen ? "frozenset()" : "set()");
  } else {
    // A set changed by a repr() stops its iterator: a placeholder then.
    Ref items = Ref::steal(PyObject_GetIter(v));
    // If the iterator cannot be made, rc is -1: the loop and the closer are skipped, but
    // Py_ReprLeave is still reached.
    rc = items ? ascii(frozen ? "frozenset({" : "{") : -1;
    for (bool first = true; rc == 0 && !cut; first = false) {
      Ref element = Ref::steal(PyIter_Next(items.get()));
      if (!element) {
        // A RuntimeError from a resized set arrives here as -1, and Shown::make turns it into the
        // placeholder.
        if (PyErr_Occurred()) rc = -1;
        break;
      }
      if (!first) rc = ascii(", ");
      if (rc == 0) rc = value(element.get());
    }
    if (rc == 0) rc = ascii(frozen ? "})" : "}");
  }
  Py_ReprLeave(v);
  return rc;
}

int Shown::make() {
  if (repr.value(value) == 0) return 0;
  // Only Exception subclasses become the placeholder; a BaseException such as KeyboardInterrupt
  // stays pending and -1 is returned.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
  PyErr_Clear();
  failed = true;
  return 0;
}

int Shown::put(Chars& note) const {
  // n is the smaller of what was made and what the note shows. Example: 250 characters made with
  // shown at 200 give n = 200, followed by "...[cut]".
  Py_ssize_t n = repr.text.size() < shown ? repr.text.size() : shown;
  // A text that cannot be encoded would break whatever prints the note.
  if (failed || (repr.surrogate >= 0 && repr.surrogate < n)) {
    if (note.put_ascii("<repr() failed for ") < 0 || note.put_utf8(type_name(Py_TYPE(value))) < 0)
      return -1;
    return note.put_ascii(" object>");
  }
  if (note.put_chars(repr.text, 0, n) < 0) return -1;
  // longer_than also counts a cut repr whose kept text fits within shown.
  return longer_than(shown) ? note.put_ascii("...[cut]") : 0;
}

}  // namespace field_test::steps
