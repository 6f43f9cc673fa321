// A failed check explains itself: the note names the routine, the line and
// the check, shows the values involved and, where it can, points at what
// tells them apart. Building it never changes the outcome: a repr() that
// raises an Exception shows a placeholder instead.
//
// The note is gathered as characters in one buffer and made into a str once.
// The buffers grow through PyMem, so every allocation is the interpreter's.
#include "field_test/notes.h"

#include <cstring>

namespace field_test::steps {
namespace {

constexpr Py_ssize_t kReprLimit = 200;      // shown of each value
constexpr Py_ssize_t kCompareLimit = 4000;  // searched for the first difference
constexpr Py_ssize_t kLong = 40;            // values longer than this get a pointer
constexpr Py_ssize_t kBefore = 10;          // kept before the first difference
constexpr Py_ssize_t kAfter = 30;           // and from it on

// Characters of a text being made: one byte each while all of them fit in
// Latin-1, four bytes each from the first one that does not. Short texts
// stay in the object itself.
class Chars {
 public:
  Chars() noexcept = default;
  Chars(const Chars&) = delete;
  Chars& operator=(const Chars&) = delete;
  ~Chars() {
    if (data_ != inline_) PyMem_Free(data_);
  }

  Py_ssize_t size() const noexcept { return size_; }
  Py_UCS4 operator[](Py_ssize_t i) const noexcept { return wide_ ? wide()[i] : data_[i]; }

  // Each adder returns false with MemoryError set when it cannot grow.
  bool put(char c) { return put_ascii(&c, 1); }
  bool put_ascii(const char* s) { return put_ascii(s, static_cast<Py_ssize_t>(std::strlen(s))); }
  bool put_ascii(const char* s, Py_ssize_t n) {
    if (!room(n)) return false;
    if (wide_) {
      for (Py_ssize_t i = 0; i < n; i++) wide()[size_ + i] = static_cast<unsigned char>(s[i]);
    } else {
      std::memcpy(data_ + size_, s, static_cast<size_t>(n));
    }
    size_ += n;
    return true;
  }
  bool put_long(long n) {
    char digits[24];
    int len = PyOS_snprintf(digits, sizeof digits, "%ld", n);
    return put_ascii(digits, len);
  }
  bool put_spaces(Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; i++)
      if (!put(' ')) return false;
    return true;
  }
  // A C string in UTF-8, such as a type's name.
  bool put_utf8(const char* s) {
    size_t n = std::strlen(s);
    bool ascii = true;
    for (size_t i = 0; i < n && ascii; i++) ascii = static_cast<unsigned char>(s[i]) < 0x80;
    if (ascii) return put_ascii(s, static_cast<Py_ssize_t>(n));
    Ref str = Ref::steal(PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), "replace"));
    return str && put_str(str.get());
  }
  bool put_str(PyObject* s) { return put_str(s, 0, PyUnicode_GET_LENGTH(s)); }
  // Characters [from, from + n) of a str. *surrogate becomes the index in
  // this text of the first lone surrogate copied, if it was still -1.
  bool put_str(PyObject* s, Py_ssize_t from, Py_ssize_t n, Py_ssize_t* surrogate = nullptr) {
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    if (kind != PyUnicode_1BYTE_KIND && !wide_ && !widen()) return false;
    if (!room(n)) return false;
    if (!wide_) {
      const Py_UCS1* from_data = static_cast<const Py_UCS1*>(data) + from;
      std::memcpy(data_ + size_, from_data, static_cast<size_t>(n));
      if (!latin1_ && !PyUnicode_IS_ASCII(s)) latin1_ = any_high(from_data, n);
      size_ += n;
      return true;
    }
    Py_UCS4* out = wide() + size_;
    for (Py_ssize_t i = 0; i < n; i++) out[i] = PyUnicode_READ(kind, data, from + i);
    if (surrogate && *surrogate < 0 && kind != PyUnicode_1BYTE_KIND) {
      for (Py_ssize_t i = 0; i < n; i++) {
        if (Py_UNICODE_IS_SURROGATE(out[i])) {
          *surrogate = size_ + i;
          break;
        }
      }
    }
    size_ += n;
    return true;
  }
  bool put_chars(const Chars& from, Py_ssize_t start, Py_ssize_t end) {
    Py_ssize_t n = end - start;
    if (from.wide_ && !wide_ && !widen()) return false;
    if (!room(n)) return false;
    if (wide_) {
      for (Py_ssize_t i = 0; i < n; i++) wide()[size_ + i] = from[start + i];
    } else {
      std::memcpy(data_ + size_, from.data_ + start, static_cast<size_t>(n));
      if (!latin1_ && from.latin1_) latin1_ = any_high(from.data_ + start, n);
    }
    size_ += n;
    return true;
  }

  // The text as a new str, or null with an exception set.
  PyObject* to_str() const {
    if (wide_) return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, data_, size_);
    PyObject* str = PyUnicode_New(size_, latin1_ ? 0xFF : 0x7F);
    if (str) std::memcpy(PyUnicode_DATA(str), data_, static_cast<size_t>(size_));
    return str;
  }

 private:
  static bool any_high(const Py_UCS1* p, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; i++)
      if (p[i] >= 0x80) return true;
    return false;
  }
  Py_UCS4* wide() const noexcept { return reinterpret_cast<Py_UCS4*>(data_); }
  bool room(Py_ssize_t n) { return n <= capacity_ - size_ || move(size_ + n, wide_); }
  bool widen() { return move(size_ + kInline, true); }
  // Storage for `need` characters of one or four bytes.
  bool move(Py_ssize_t need, bool wide) {
    Py_ssize_t capacity = capacity_ * 2 > need ? capacity_ * 2 : need;
    size_t bytes = static_cast<size_t>(capacity) * (wide ? sizeof(Py_UCS4) : 1);
    bool widening = wide && !wide_;
    unsigned char* moved;
    if (data_ == inline_ || widening)
      moved = static_cast<unsigned char*>(PyMem_Malloc(bytes));
    else
      moved = static_cast<unsigned char*>(PyMem_Realloc(data_, bytes));
    if (moved == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    if (widening) {
      for (Py_ssize_t i = 0; i < size_; i++) reinterpret_cast<Py_UCS4*>(moved)[i] = data_[i];
    } else if (data_ == inline_) {
      std::memcpy(moved, data_, static_cast<size_t>(size_));
    }
    if (widening && data_ != inline_) PyMem_Free(data_);
    data_ = moved;
    capacity_ = capacity;
    wide_ = wide;
    return true;
  }

  static constexpr Py_ssize_t kInline = 512;
  unsigned char inline_[kInline];
  unsigned char* data_ = inline_;
  Py_ssize_t size_ = 0;
  Py_ssize_t capacity_ = kInline;
  bool wide_ = false;    // four bytes a character
  bool latin1_ = false;  // while narrow: some character is above ASCII
};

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
  int value(PyObject* v) {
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
      Py_LeaveRecursiveCall();
      return rc;
    }
    Ref repr = Ref::steal(PyObject_Repr(v));
    return repr ? chars(repr.get()) : -1;
  }

 private:
  Py_ssize_t left() const noexcept { return limit_ - text.size(); }

  // Keeps what fits of a text that repr() would have written here.
  int chars(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n > left()) {
      n = left();
      cut = true;
    }
    return text.put_str(s, 0, n, &surrogate) ? 0 : -1;
  }
  int ascii(const char* s) {
    Py_ssize_t n = static_cast<Py_ssize_t>(std::strlen(s));
    if (n > left()) {
      n = left();
      cut = true;
    }
    return text.put_ascii(s, n) ? 0 : -1;
  }

  // repr() picks its quote from the whole text: a slice gets the quote
  // characters the whole has and the slice lacks appended, so that its repr
  // starts with the same quote and escapes the same way.
  int str(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n < left()) {
      Ref repr = Ref::steal(PyObject_Repr(s));
      return repr ? chars(repr.get()) : -1;
    }
    Py_ssize_t keep = left();  // repr() is at least n + 2 long: it will be cut
    Py_ssize_t single = PyUnicode_FindChar(s, '\'', 0, n, 1);
    Py_ssize_t dbl = PyUnicode_FindChar(s, '"', 0, n, 1);
    if (single == -2 || dbl == -2) return -1;
    char extra[3] = {};
    int k = 0;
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

  int bytes(PyObject* b) {
    Py_ssize_t n = PyBytes_GET_SIZE(b);
    if (n < left()) {
      Ref repr = Ref::steal(PyObject_Repr(b));
      return repr ? chars(repr.get()) : -1;
    }
    Py_ssize_t keep = left();
    const char* data = PyBytes_AS_STRING(b);
    char extra[2];
    int k = 0;
    if (!std::memchr(data, '\'', keep) && std::memchr(data + keep, '\'', n - keep)) extra[k++] = '\'';
    if (!std::memchr(data, '"', keep) && std::memchr(data + keep, '"', n - keep)) extra[k++] = '"';
    Ref slice = Ref::steal(PyBytes_FromStringAndSize(nullptr, keep + k));
    if (!slice) return -1;
    std::memcpy(PyBytes_AS_STRING(slice.get()), data, keep);
    std::memcpy(PyBytes_AS_STRING(slice.get()) + keep, extra, k);
    Ref repr = Ref::steal(PyObject_Repr(slice.get()));
    return repr ? chars(repr.get()) : -1;
  }

  // Items are held while they are shown: a repr() may change the container.
  int item(PyObject* v) {
    Ref held = Ref::borrow(v);
    return value(held.get());
  }

  // Py_ReprEnter's answer: 0 go on, 1 shown as a cycle, -1 error.
  int enter(PyObject* v, const char* cycle) {
    int seen = Py_ReprEnter(v);
    if (seen > 0 && ascii(cycle) < 0) return -1;
    return seen;
  }

  int sequence(PyObject* v) {
    bool tuple = PyTuple_CheckExact(v);
    if (Py_SIZE(v) == 0) return ascii(tuple ? "()" : "[]");
    int seen = enter(v, tuple ? "(...)" : "[...]");
    if (seen != 0) return seen < 0 ? -1 : 0;
    int rc = ascii(tuple ? "(" : "[");
    // A list's size is read afresh: a repr() may shorten it.
    for (Py_ssize_t i = 0; rc == 0 && !cut && i < Py_SIZE(v); i++) {
      if (i > 0) rc = ascii(", ");
      if (rc == 0) rc = item(tuple ? PyTuple_GET_ITEM(v, i) : PyList_GET_ITEM(v, i));
    }
    if (rc == 0 && tuple && Py_SIZE(v) == 1) rc = ascii(",");
    if (rc == 0) rc = ascii(tuple ? ")" : "]");
    Py_ReprLeave(v);
    return rc;
  }

  int dict(PyObject* v) {
    int seen = enter(v, "{...}");
    if (seen != 0) return seen < 0 ? -1 : 0;
    if (PyDict_GET_SIZE(v) == 0) {
      Py_ReprLeave(v);
      return ascii("{}");
    }
    int rc = ascii("{");
    Py_ssize_t pos = 0;
    PyObject *key, *val;
    for (bool first = true; rc == 0 && !cut && PyDict_Next(v, &pos, &key, &val); first = false) {
      Ref held_key = Ref::borrow(key), held_val = Ref::borrow(val);
      if (!first) rc = ascii(", ");
      if (rc == 0) rc = value(key);
      if (rc == 0) rc = ascii(": ");
      if (rc == 0) rc = value(val);
    }
    if (rc == 0) rc = ascii("}");
    Py_ReprLeave(v);
    return rc;
  }

  int set(PyObject* v) {
    bool frozen = PyFrozenSet_CheckExact(v);
    int seen = enter(v, frozen ? "frozenset(...)" : "set(...)");
    if (seen != 0) return seen < 0 ? -1 : 0;
    int rc;
    if (PySet_GET_SIZE(v) == 0) {
      rc = ascii(frozen ? "frozenset()" : "set()");
    } else {
      // A set changed by a repr() stops its iterator: a placeholder then.
      Ref items = Ref::steal(PyObject_GetIter(v));
      rc = items ? ascii(frozen ? "frozenset({" : "{") : -1;
      for (bool first = true; rc == 0 && !cut; first = false) {
        Ref element = Ref::steal(PyIter_Next(items.get()));
        if (!element) {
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

  Py_ssize_t limit_;
};

// A value as the note shows it: repr() up to a limit, or a placeholder when
// repr() raised an Exception or gave a text that cannot be printed.
struct Shown {
  PyObject* value;
  Repr repr;
  bool failed = false;

  Shown(PyObject* v, Py_ssize_t limit) noexcept : value(v), repr(limit) {}

  // 0, or -1 with something that is not an Exception pending.
  int make() {
    if (repr.value(value) == 0) return 0;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    failed = true;
    return 0;
  }
  // Characters that can be compared: up to a lone surrogate, if any.
  Py_ssize_t usable() const {
    return repr.surrogate >= 0 ? repr.surrogate : repr.text.size();
  }
  bool complete() const { return !repr.cut && repr.surrogate < 0; }
  // Longer than `n` characters, as far as repr() goes.
  bool longer_than(Py_ssize_t n) const { return repr.cut || repr.text.size() > n; }

  bool put(Chars& note) const {
    Py_ssize_t n = repr.text.size() < kReprLimit ? repr.text.size() : kReprLimit;
    // A text that cannot be encoded would break whatever prints the note.
    if (failed || (repr.surrogate >= 0 && repr.surrogate < n)) {
      return note.put_ascii("<repr() failed for ") && note.put_utf8(type_name(Py_TYPE(value))) &&
             note.put_ascii(" object>");
    }
    return note.put_chars(repr.text, 0, n) && (!longer_than(kReprLimit) || note.put_ascii("...[cut]"));
  }
};

// The fixed texts of a row's note, made at the row's first failure and
// kept, like the module's other constants.
struct RowNote {
  PyObject* header = nullptr;    // "routine, line N: check"
  PyObject* subject = nullptr;   // what was judged
  PyObject* expected = nullptr;  // what it was held against
};

RowNote simple_notes[kMaxRows], runtime_notes[kMaxRows];
PyObject* notes_name;  // "__notes__"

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

bool same_chars(const Chars& a, Py_ssize_t from_a, const Chars& b, Py_ssize_t from_b, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; i++)
    if (a[from_a + i] != b[from_b + i]) return false;
  return true;
}

// The reprs agree, or agree apart from the brackets of a list and a tuple
// ("[a, b]" and "(a, b)", "[a]" and "(a,)"), as far as both were made.
bool look_alike(const Shown& a, const Shown& b) {
  if (a.complete() != b.complete()) return false;
  Py_ssize_t na = a.usable(), nb = b.usable();
  const Chars &ta = a.repr.text, &tb = b.repr.text;
  if (a.complete() ? na == nb && same_chars(ta, 0, tb, 0, na)
                   : same_chars(ta, 0, tb, 0, na < nb ? na : nb))
    return true;
  if (na < 2 || nb < 2) return false;
  const Shown& list = ta[0] == '[' ? a : b;
  const Shown& tuple = ta[0] == '[' ? b : a;
  const Chars &tl = list.repr.text, &tt = tuple.repr.text;
  Py_ssize_t nl = list.usable(), nt = tuple.usable();
  if (tl[0] != '[' || tt[0] != '(') return false;
  if (!a.complete()) return same_chars(tl, 1, tt, 1, (nl < nt ? nl : nt) - 1);
  if (tl[nl - 1] != ']' || tt[nt - 1] != ')') return false;
  Py_ssize_t inner = nl - 2;
  if (nt - 2 == inner + 1 && tt[nt - 2] == ',') return same_chars(tl, 1, tt, 1, inner);
  return nt - 2 == inner && same_chars(tl, 1, tt, 1, inner);
}

// Part of a repr around the first difference, with "..." where text is left out.
bool put_window(Chars& note, const Shown& v, Py_ssize_t start, Py_ssize_t end) {
  Py_ssize_t n = v.usable();
  if (end > n) end = n;
  if (start > 0 && !note.put_ascii("...")) return false;
  if (!note.put_chars(v.repr.text, start, end)) return false;
  return end == v.repr.text.size() && !v.repr.cut ? true : note.put_ascii("...");
}

// What tells two unequal values apart when their reprs alone do not show
// it at a glance.
bool put_difference(Chars& note, const Shown& got, const Shown& want, bool equality) {
  if (got.failed || want.failed) return true;
  Py_ssize_t na = got.usable(), nb = want.usable(), both = na < nb ? na : nb;
  Py_ssize_t at = 0;
  while (at < both && got.repr.text[at] == want.repr.text[at]) at++;
  PyTypeObject *got_type = Py_TYPE(got.value), *want_type = Py_TYPE(want.value);
  if (got_type != want_type && look_alike(got, want)) {
    const char *a = type_name(got_type), *b = type_name(want_type);
    if (std::strcmp(a, b) == 0)
      return note.put_ascii("\n  types differ: two classes named ") && note.put_utf8(a);
    return note.put_ascii("\n  types differ: ") && note.put_utf8(a) &&
           note.put_ascii(" returned, ") && note.put_utf8(b) && note.put_ascii(" expected");
  }
  if (at == na && at == nb && got.complete() && want.complete()) {
    if (!equality || got_type != want_type) return true;
    return note.put_ascii("\n  the two have the same type and repr but do not compare equal");
  }
  if (!got.longer_than(kLong) || !want.longer_than(kLong)) return true;
  bool ended = (na == both && got.complete()) || (nb == both && want.complete());
  if (at == both && !ended) {
    // Both were made only this far and agree: the difference lies further.
    return note.put_ascii("\n  the reprs agree in their first ") && note.put_long(both) &&
           note.put_ascii(" characters");
  }
  Py_ssize_t start = at > kBefore ? at - kBefore : 0;
  Py_ssize_t head = note.size();
  if (!note.put_ascii("\n  first difference at index ") || !note.put_long(at) ||
      !note.put_ascii(": "))
    return false;
  Py_ssize_t indent = note.size() - head - 1;
  return note.put_ascii("returned ") && put_window(note, got, start, at + kAfter) &&
         note.put('\n') && note.put_spaces(indent) && note.put_ascii("expected ") &&
         put_window(note, want, start, at + kAfter);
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
bool put_iterator_hint(Chars& note, const Table& t, uint8_t slot, PyObject* v) {
  int loops = 0;
  for (const Step& row : t.steps)
    if (row.op == Op::ForEach && row.args[0] == slot) loops++;
  if (!note.put_ascii("\n  ") || !note.put_ascii(t.variables[slot]) ||
      !note.put_ascii(" is a one-shot iterator (") || !note.put_utf8(type_name(Py_TYPE(v))) ||
      !note.put_ascii("): the routine "))
    return false;
  if (loops > 0) {
    if (!note.put_ascii("iterates it ")) return false;
    bool said = loops == 1   ? note.put_ascii("once")
                : loops == 2 ? note.put_ascii("twice")
                             : note.put_long(loops) && note.put_ascii(" times");
    if (!said || !note.put_ascii(" and ")) return false;
  }
  return note.put_ascii("searches it with 'in'; pass a list or a tuple");
}

// "\n  <label><verb><shown value>"
bool put_line(Chars& note, PyObject* label, const char* verb, const Shown& v) {
  return note.put_ascii("\n  ") && note.put_str(label) && note.put_ascii(verb) && v.put(note);
}

// Null with an exception pending when the note cannot be built.
PyObject* build(const Table& t, const Step& s, const Activation& a, const Observed& seen) {
  const RowNote* row = row_note(t, s);
  if (row == nullptr) return nullptr;
  Chars note;
  if (!note.put_str(row->header)) return nullptr;
  // The loop variable first, so that the failing element is named.
  for (int k = 0; k < s.nargs; k++) {
    uint8_t slot = s.args[k];
    if (slot == kNone || slot < t.nparams) continue;
    Shown v(a.values[slot], kReprLimit);
    if (v.make() < 0 || !note.put_ascii("\n  ") || !note.put_ascii(t.variables[slot]) ||
        !note.put_ascii(" is ") || !v.put(note))
      return nullptr;
  }
  if (s.op == Op::IsInstance) {
    Shown subject(seen.result, kReprLimit);
    if (subject.make() < 0 || !put_line(note, row->subject, " is ", subject) ||
        !note.put_ascii(" (type ") || !note.put_utf8(type_name(Py_TYPE(seen.result))) ||
        !note.put_ascii(")"))
      return nullptr;
    Shown form(seen.expected, kReprLimit);
    if (form.make() < 0 || !put_line(note, row->expected, " is ", form)) return nullptr;
    return note.to_str();
  }
  // Values held against each other are made far enough to find where they differ.
  bool search = s.op == Op::Call && s.expect == Expect::In;
  Py_ssize_t limit = search ? kReprLimit : kCompareLimit;
  Shown got(seen.result, limit), want(seen.expected, limit);
  if (got.make() < 0 || !put_line(note, row->subject, " returned ", got) || want.make() < 0)
    return nullptr;
  if (s.expect == Expect::IsNone) {
    if (!note.put_ascii("\n  expected None itself")) return nullptr;
  } else if (!put_line(note, row->expected, " is ", want)) {
    return nullptr;
  }
  if (!search) {
    if (!put_difference(note, got, want, s.expect != Expect::IsNone)) return nullptr;
    return note.to_str();
  }
  uint8_t container = s.expected[0];
  if (container != kNone && container < t.nparams) {
    int once = one_shot(seen.expected);
    if (once < 0 || (once && !put_iterator_hint(note, t, container, seen.expected))) return nullptr;
  }
  return note.to_str();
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
  if (notes_name == nullptr && (notes_name = PyUnicode_InternFromString("__notes__")) == nullptr)
    return -1;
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

Ref note_failure(Ref failure, const Table& t, const Step& s, const Activation& a,
                 const Observed& seen) {
  Ref note = Ref::steal(build(t, s, a, seen));
  if (note && add_note(failure.get(), note.get()) == 0) return failure;
  Ref error = Ref::steal(interp_take_raised());
  // A note that cannot be made must not hide the failure; KeyboardInterrupt
  // and the like win, with the failed check as their context.
  if (PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) return failure;
  PyException_SetContext(error.get(), failure.release());
  return error;
}

}  // namespace field_test::steps
