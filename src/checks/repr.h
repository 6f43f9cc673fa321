// A value's repr() as a failure note shows it: made only as far as the
// note needs, with a placeholder when repr() fails.
#pragma once

#include <Python.h>

#include "checks/text.h"

namespace field_test::steps {

inline constexpr Py_ssize_t kReprLimit = 200;  // shown of each value

// An exact list's or tuple's size as it is now (a list's read as the
// interpreter reads it while other threads may change it).
inline Py_ssize_t sequence_size(PyObject* seq) {
  return PyTuple_CheckExact(seq) ? PyTuple_GET_SIZE(seq) : PyList_GET_SIZE(seq);
}

// repr(value), made only as far as `limit` characters: the built-in
// containers item by item and a long str or bytes from a slice, so that a
// million display values cost what their first few do. The characters read
// exactly as the start of repr(value); `cut` says that more would follow.
class Repr {
 public:
  explicit Repr(Py_ssize_t limit) noexcept : limit_(limit) {}

  Chars text;
  bool cut = false;
  Py_ssize_t surrogate = -1;  // index of the first lone surrogate, if any

  // 0, or -1 with an exception set.
  int value(PyObject* v);

 private:
  Py_ssize_t left() const noexcept { return limit_ - text.size(); }

  // Keeps what fits of a text that repr() would have written here.
  int chars(PyObject* s);
  int ascii(const char* s);

  // repr() picks its quote from the whole text: a slice gets the quote
  // characters the whole has and the slice lacks appended, so that its repr
  // starts with the same quote and escapes the same way.
  int str(PyObject* s);

  int bytes(PyObject* b);

  // Items are held while they are shown: a repr() (or, with the GIL off,
  // another thread) may change the container.
  int item(PyObject* seq, Py_ssize_t i);

  // Py_ReprEnter's answer: 0 go on, 1 shown as a cycle, -1 error.
  int enter(PyObject* v, const char* cycle);

  int sequence(PyObject* v);

  int dict(PyObject* v);

  int set(PyObject* v);

  Py_ssize_t limit_;
};

// A value as the note shows it: repr() up to a limit, or a placeholder when
// repr() raised an Exception or gave a text that cannot be printed.
struct Shown {
  PyObject* value;
  Repr repr;
  Py_ssize_t shown;  // characters the note shows; "...[cut]" after them
  bool failed = false;

  Shown(PyObject* v, Py_ssize_t limit, Py_ssize_t shown = kReprLimit) noexcept
      : value(v), repr(limit), shown(shown) {}

  // 0, or -1 with something that is not an Exception pending.
  int make();
  // Characters that can be compared: up to a lone surrogate, if any.
  Py_ssize_t usable() const {
    return repr.surrogate >= 0 ? repr.surrogate : repr.text.size();
  }
  bool complete() const { return !repr.cut && repr.surrogate < 0; }
  // Longer than `n` characters, as far as repr() goes.
  bool longer_than(Py_ssize_t n) const { return repr.cut || repr.text.size() > n; }

  // Appends what the note shows of the value. 0, or -1 with an exception set.
  int put(Chars& note) const;
};

}  // namespace field_test::steps
