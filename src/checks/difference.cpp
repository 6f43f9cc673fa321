// The lines under a failure note's values that say where they differ: by
// their reprs, and for built-in containers by their insides.
#include "checks/difference.h"

#include <cstring>

#include "field_test/interp.h"

namespace field_test::steps {
namespace {

constexpr Py_ssize_t kLong = 40;    // values longer than this get a pointer
constexpr Py_ssize_t kBefore = 10;  // kept before the first difference
constexpr Py_ssize_t kAfter = 30;   // and from it on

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

// Part of a repr around the first difference, with "..." where text is left
// out. 0, or -1 with an exception set.
int put_window(Chars& note, const Shown& v, Py_ssize_t start, Py_ssize_t end) {
  Py_ssize_t n = v.usable();
  if (end > n) end = n;
  if (start > 0 && note.put_ascii("...") < 0) return -1;
  if (note.put_chars(v.repr.text, start, end) < 0) return -1;
  return end == v.repr.text.size() && !v.repr.cut ? 0 : note.put_ascii("...");
}

int put_types_differ(Chars& note, const char* got, const char* want) {
  if (std::strcmp(got, want) == 0) {
    if (note.put_ascii("\n  types differ: two classes named ") < 0) return -1;
    return note.put_utf8(got);
  }
  if (note.put_ascii("\n  types differ: ") < 0 || note.put_utf8(got) < 0 ||
      note.put_ascii(" returned, ") < 0 || note.put_utf8(want) < 0)
    return -1;
  return note.put_ascii(" expected");
}

// The reprs of two long values from where they first differ, or that they
// agree as far as both were made. 0, or -1 with an exception set.
int put_reprs_window(Chars& note, const Shown& got, const Shown& want, Py_ssize_t at) {
  Py_ssize_t na = got.usable(), nb = want.usable(), both = na < nb ? na : nb;
  if (!got.longer_than(kLong) || !want.longer_than(kLong)) return 0;
  bool ended = (na == both && got.complete()) || (nb == both && want.complete());
  if (at == both && !ended) {
    // Both were made only this far and agree: the difference lies further.
    if (note.put_ascii("\n  the reprs agree in their first ") < 0 || note.put_long(both) < 0)
      return -1;
    return note.put_ascii(" characters");
  }
  Py_ssize_t start = at > kBefore ? at - kBefore : 0;
  Py_ssize_t head = note.size();
  if (note.put_ascii("\n  first difference at index ") < 0 || note.put_long(at) < 0 ||
      note.put_ascii(": ") < 0)
    return -1;
  Py_ssize_t indent = note.size() - head - 1;
  if (note.put_ascii("returned ") < 0 || put_window(note, got, start, at + kAfter) < 0 ||
      note.put('\n') < 0 || note.put_spaces(indent) < 0 || note.put_ascii("expected ") < 0)
    return -1;
  return put_window(note, want, start, at + kAfter);
}

// -- the insides of built-in containers -------------------------------------
//
// Two dicts are told apart by their missing, extra and changed keys, two
// sets (or frozensets) by their missing and extra elements, two lists or two
// tuples by their first unequal item; a changed value or an unequal item
// that is itself such a pair of containers is entered in turn. Only exact
// built-in types are entered: their items are read without running code of
// theirs. The items' own __eq__, __hash__ and __repr__ do run: an Exception
// from one of them drops these lines, anything else propagates. Items are
// held while they are used, since that code may change the containers.

constexpr Py_ssize_t kItemShown = 100;    // of a key, an element or an item
constexpr int kNamed = 5;                 // keys or elements named in one line
constexpr int kMaxLines = 8;              // lines these differences take at most
constexpr int kMaxEntered = 6;            // containers entered below the values
constexpr Py_ssize_t kScanned = 10000;    // items looked at in one container

enum class Kind { Other, Mapping, Set, Sequence };

Kind kind_of(PyObject* v) {
  PyTypeObject* type = Py_TYPE(v);
  if (type == &PyDict_Type) return Kind::Mapping;
  if (type == &PySet_Type || type == &PyFrozenSet_Type) return Kind::Set;
  if (type == &PyList_Type || type == &PyTuple_Type) return Kind::Sequence;
  return Kind::Other;
}

// A set equals a frozenset with the same elements; a list never equals a tuple.
Kind entered_kind(PyObject* a, PyObject* b) {
  Kind k = kind_of(a);
  if (k != kind_of(b) || (k == Kind::Sequence && Py_TYPE(a) != Py_TYPE(b))) return Kind::Other;
  return k;
}

// Item i of an exact list or tuple, held; null when the list is no longer
// that long (an item's code, or another thread, may shorten it).
Ref item_at(PyObject* seq, Py_ssize_t i) { return Ref::steal(interp_sequence_item(seq, i)); }

class Insides {
 public:
  Chars out;

  // 0, or -1 with an exception set.
  int walk(PyObject* got, PyObject* want, Kind kind) {
    if (Py_EnterRecursiveCall(" while comparing the items of two containers")) return -1;
    int rc = kind == Kind::Mapping ? mapping(got, want)
             : kind == Kind::Set   ? set(got, want)
                                   : sequence(got, want);
    Py_LeaveRecursiveCall();
    return rc;
  }

  int finish() { return full_ ? out.put_ascii("\n  (more differences not shown)") : 0; }

 private:
  // "\n  <path> " before `what`; false when the lines are used up.
  bool line(const char* what, int* rc) {
    if (lines_ >= kMaxLines) {
      full_ = true;
      return false;
    }
    lines_++;
    *rc = out.put_ascii("\n  ");
    if (*rc == 0 && path_.size() > 0) *rc = out.put_chars(path_, 0, path_.size());
    if (*rc == 0 && path_.size() > 0 && *what != ':') *rc = out.put(' ');
    if (*rc == 0) *rc = out.put_ascii(what);
    return true;
  }

  static int put_item(Chars& to, PyObject* v) {
    Shown shown(v, kItemShown + 1, kItemShown);
    return shown.make() < 0 ? -1 : shown.put(to);
  }

  // "<a> returned, <b> expected" at the current path.
  int leaf(PyObject* a, PyObject* b) {
    int rc = 0;
    if (!line(": ", &rc) || rc < 0) return rc;
    if (put_item(out, a) < 0 || out.put_ascii(" returned, ") < 0 || put_item(out, b) < 0)
      return -1;
    return out.put_ascii(" expected");
  }

  // Two unequal values under `subscript`: entered when they are containers
  // of one kind, else shown side by side.
  int changed(PyObject* a, PyObject* b) {
    Kind kind = entered_kind(a, b);
    if (kind != Kind::Other && entered_ < kMaxEntered) {
      entered_++;
      Py_ssize_t before = out.size();
      if (walk(a, b, kind) < 0) return -1;
      if (out.size() > before || full_) return 0;
    }
    return leaf(a, b);
  }

  int subscript_key(PyObject* key) {
    if (path_.put('[') < 0 || put_item(path_, key) < 0) return -1;
    return path_.put(']');
  }

  int subscript_index(Py_ssize_t i) {
    if (path_.put('[') < 0 || path_.put_long(static_cast<long>(i)) < 0) return -1;
    return path_.put(']');
  }

  // One line naming the items of `from` that `against` lacks: "<label>a, b
  // and 3 more" ("and more" past the items looked at). `contains` is
  // PyDict_Contains or PySet_Contains.
  template <typename Contains>
  int absent(PyObject* from, PyObject* against, const char* label, Contains contains) {
    Ref items = Ref::steal(PyObject_GetIter(from));
    if (!items) return -1;
    Py_ssize_t found = 0;
    bool all = false;  // every item looked at
    for (Py_ssize_t looked = 0; looked < kScanned; looked++) {
      Ref item = Ref::steal(PyIter_Next(items.get()));
      if (!item) {
        if (PyErr_Occurred()) return -1;
        all = true;
        break;
      }
      int in = contains(against, item.get());
      if (in < 0) return -1;
      if (in) continue;
      if (found < kNamed) {
        int rc = 0;
        if (found == 0 ? !line(label, &rc) : (rc = out.put_ascii(", ")) < 0) return rc;
        if (rc < 0 || put_item(out, item.get()) < 0) return -1;
      }
      found++;
    }
    if (!all) {
      // A dict's or a set's iterator runs no code of its items.
      Ref next = Ref::steal(PyIter_Next(items.get()));
      if (!next && PyErr_Occurred()) return -1;
      all = !next;
    }
    if (found == 0) return 0;
    // Past the items looked at there may be more than were counted.
    if (!all) return out.put_ascii(" and more");
    if (found <= kNamed) return 0;
    if (out.put_ascii(" and ") < 0 || out.put_long(static_cast<long>(found - kNamed)) < 0)
      return -1;
    return out.put_ascii(" more");
  }

  int mapping(PyObject* got, PyObject* want) {
    if (absent(want, got, "missing keys: ", PyDict_Contains) < 0 ||
        absent(got, want, "extra keys: ", PyDict_Contains) < 0)
      return -1;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    for (Py_ssize_t looked = 0; looked < kScanned && !full_ && interp_dict_next(got, &pos, &k, &v);
         looked++) {
      Ref key = Ref::steal(k), value = Ref::steal(v);
      PyObject* o;
      int there = interp_dict_get(want, key.get(), &o);
      Ref other = Ref::steal(o);
      if (there < 0) return -1;
      if (!there) continue;
      int same = PyObject_RichCompareBool(value.get(), other.get(), Py_EQ);
      if (same < 0) return -1;
      if (same) continue;
      Py_ssize_t depth = path_.size();
      if (subscript_key(key.get()) < 0 || changed(value.get(), other.get()) < 0) return -1;
      path_.truncate(depth);
    }
    return 0;
  }

  int set(PyObject* got, PyObject* want) {
    if (absent(want, got, "missing elements: ", PySet_Contains) < 0) return -1;
    return absent(got, want, "extra elements: ", PySet_Contains);
  }

  int sequence(PyObject* got, PyObject* want) {
    Py_ssize_t i = 0;
    for (; i < kScanned && i < sequence_size(got) && i < sequence_size(want); i++) {
      Ref a = item_at(got, i), b = item_at(want, i);
      if (!a || !b) break;
      int same = PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
      if (same < 0) return -1;
      if (same) continue;
      Py_ssize_t depth = path_.size();
      if (subscript_index(i) < 0 || changed(a.get(), b.get()) < 0) return -1;
      path_.truncate(depth);
      return 0;
    }
    if (i >= kScanned) return 0;
    Py_ssize_t ng = sequence_size(got), nw = sequence_size(want);
    if (ng == nw || i >= (ng < nw ? nw : ng)) return 0;
    // One is the start of the other: the first item past the shorter one.
    Ref first = item_at(ng < nw ? want : got, i);
    if (!first) return 0;
    int rc = 0;
    if (!line("", &rc) || rc < 0) return rc;
    if (out.put_long(static_cast<long>(ng)) < 0 ||
        out.put_ascii(ng == 1 ? " item returned, " : " items returned, ") < 0 ||
        out.put_long(static_cast<long>(nw)) < 0 || out.put_ascii(" expected; ") < 0 ||
        out.put_ascii(ng < nw ? "first missing [" : "first extra [") < 0 ||
        out.put_long(static_cast<long>(i)) < 0 || out.put_ascii("]: ") < 0)
      return -1;
    return put_item(out, first.get());
  }

  Chars path_;  // the subscripts from the compared values to the current pair
  int lines_ = 0;
  int entered_ = 0;
  bool full_ = false;
};

// The insides' lines, or none when an item's code raised an Exception.
int put_insides(Chars& note, PyObject* got, PyObject* want, Kind kind) {
  Insides insides;
  if (insides.walk(got, want, kind) < 0 || insides.finish() < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
  }
  return note.put_chars(insides.out, 0, insides.out.size());
}

}  // namespace

int put_difference(Chars& note, const Shown& got, const Shown& want, bool equality) {
  if (got.failed || want.failed) return 0;
  Py_ssize_t na = got.usable(), nb = want.usable(), both = na < nb ? na : nb;
  Py_ssize_t at = 0;
  while (at < both && got.repr.text[at] == want.repr.text[at]) at++;
  PyTypeObject *got_type = Py_TYPE(got.value), *want_type = Py_TYPE(want.value);
  if (got_type != want_type && look_alike(got, want))
    return put_types_differ(note, type_name(got_type), type_name(want_type));
  if (at == na && at == nb && got.complete() && want.complete()) {
    if (!equality || got_type != want_type) return 0;
    return note.put_ascii("\n  the two have the same type and repr but do not compare equal");
  }
  Kind kind = equality ? entered_kind(got.value, want.value) : Kind::Other;
  // Where the reprs of two dicts or sets first differ says little: their
  // items come in the order they were added or hashed.
  if (kind == Kind::Mapping || kind == Kind::Set) return put_insides(note, got.value, want.value, kind);
  if (put_reprs_window(note, got, want, at) < 0) return -1;
  return kind == Kind::Sequence ? put_insides(note, got.value, want.value, kind) : 0;
}

}  // namespace field_test::steps
