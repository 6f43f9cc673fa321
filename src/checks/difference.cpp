// The line under a failure note's values that says where they differ.
#include "checks/difference.h"

#include <cstring>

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

}  // namespace field_test::steps
