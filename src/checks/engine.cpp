// Runs the rows of a check table. Every row reads the field and the module
// globals afresh: a row's site remembers where a read found its value, but
// the value is read again and the memory is checked before it is used (see
// interp_site). A row that fails returns -1; run_rows is the one place that
// records the failing line.
#include "checks/engine.h"

#include <iterator>

#include "checks/checks.h"
#include "checks/notes.h"
#include "checks/text.h"
#include "field_test/compiler.h"
#include "field_test/kept.h"
#include "field_test/ref.h"

namespace field_test::steps {
namespace {

constexpr uint8_t kField = 1;

PyObject* operand(const Activation& a, uint8_t slot) {
  return slot == kNone ? Py_None : a.values[slot];
}

// Failure paths are kept out of the hot code, so that the row loop and the
// calls it makes stay packed together in the instruction cache.

// The check did not hold: the call ends with a bare AssertionError that
// carries a note of what was seen. Always -1, with the exception set.
FT_COLD int check_failed(Activation& a, const Table& t, const Step& s, const Observed& seen) {
  Ref failure = Ref::steal(new_check_failure());
  if (!failure) return -1;
  if (note_failure(failure.get(), t, s, a, seen) == 0) interp_set_raised(failure.release());
  return -1;
}

// An attribute read as the interpreter reads a method before calling it: a
// function found on the type comes back unbound, with the instance beside
// it, so that no bound method is made. Anything else is the plain value.
#if INTERP_HELD_READS
// On a free-threaded build the method is a held reference (see
// interp_read_method_held): a class's functions and modules are not
// counted, so threads that call the same field methods do not all write
// their counts. Released in the reverse order of the reads, as the scopes
// of these objects end.
struct Member {
  PyObject* self = nullptr;  // the instance (borrowed) when unbound

  Member() = default;
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;
  ~Member() {
    if (ts_ != nullptr) interp_release_held(ts_, &held_);
  }

  int read(const Activation& a, interp_site* site, PyObject* object, Name n) {
    PyThreadState* ts = ts_ = a.tstate;
    int unbound = interp_read_method_held(ts, site, object, name(n), &held_);
    if (callable() == nullptr) return -1;
    self = unbound ? object : nullptr;
    return 0;
  }

  PyObject* callable() const { return interp_held_object(&held_); }

  PyObject* call(PyThreadState* ts, PyObject* argument) const { return call(ts, &argument, 1); }

  PyObject* call(PyThreadState* ts, PyObject* const* items, Py_ssize_t n) const {
    if (n <= INTERP_CALL_ARGS_MAX) return interp_call(ts, callable(), self, items, n);
    if (self == nullptr) return PyObject_Vectorcall(callable(), items, n, nullptr);
    Ref bound = Ref::steal(PyMethod_New(callable(), self));
    return bound ? PyObject_Vectorcall(bound.get(), items, n, nullptr) : nullptr;
  }

  // The frame takes a reference of its own, uncounted where the held one is.
  PyObject* call_taking(PyThreadState* ts, PyObject* const* items, Py_ssize_t n) {
    return call(ts, items, n);
  }

  PyObject* call_star(PyThreadState* ts, PyObject* args) const {
    if (PyTuple_CheckExact(args)) return call(ts, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args));
    if (Py_TYPE(args)->tp_iter == nullptr && !PySequence_Check(args)) {
      interp_star_not_iterable(callable(), type_name(Py_TYPE(args)));
      return nullptr;
    }
    Ref tuple = Ref::steal(PySequence_Tuple(args));
    if (!tuple) return nullptr;
    return call(ts, &PyTuple_GET_ITEM(tuple.get(), 0), PyTuple_GET_SIZE(tuple.get()));
  }

 private:
  interp_held held_{};
  PyThreadState* ts_ = nullptr;
};
#else
struct Member {
  Ref callable;
  PyObject* self = nullptr;  // the instance (borrowed) when unbound

  int read(const Activation& a, interp_site* site, PyObject* object, Name n) {
    PyObject* found;
    int unbound = interp_read_method(a.tstate, a.reader, site, object, name(n), &found);
    if (found == nullptr) return -1;
    callable = Ref::steal(found);
    self = unbound ? object : nullptr;
    return 0;
  }

  PyObject* call(PyThreadState* ts, PyObject* argument) const { return call(ts, &argument, 1); }

  PyObject* call(PyThreadState* ts, PyObject* const* items, Py_ssize_t n) const {
    if (n <= INTERP_CALL_ARGS_MAX) return interp_call(ts, callable.get(), self, items, n);
    // Longer argument lists (a starred call) are the caller's own array.
    if (self == nullptr) return PyObject_Vectorcall(callable.get(), items, n, nullptr);
    Ref bound = Ref::steal(PyMethod_New(callable.get(), self));
    return bound ? PyObject_Vectorcall(bound.get(), items, n, nullptr) : nullptr;
  }

  // A call that hands our reference to the callable on, as the
  // interpreter's CALL hands its own to the frame it pushes. Once only.
  PyObject* call_taking(PyThreadState* ts, PyObject* const* items, Py_ssize_t n) {
    return interp_call_taking(ts, callable.release(), self, items, n);
  }

  // A call with one starred argument, as the interpreter makes it.
  PyObject* call_star(PyThreadState* ts, PyObject* args) const {
    if (PyTuple_CheckExact(args)) return call(ts, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args));
    if (Py_TYPE(args)->tp_iter == nullptr && !PySequence_Check(args)) {
      interp_star_not_iterable(callable.get(), type_name(Py_TYPE(args)));
      return nullptr;
    }
    Ref tuple = Ref::steal(PySequence_Tuple(args));
    if (!tuple) return nullptr;
    return call(ts, &PyTuple_GET_ITEM(tuple.get(), 0), PyTuple_GET_SIZE(tuple.get()));
  }
};
#endif

#if INTERP_HELD_READS
// A global or a data attribute held as Member holds a method.
class Held {
 public:
  explicit Held(PyThreadState* ts) : ts_(ts) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (read_) interp_release_held(ts_, &held_);
  }
  int read_global(interp_site* site, PyObject* dict, PyObject* n) {
    read_ = true;
    return interp_read_global_held(ts_, site, dict, n, &held_);
  }
  int read_attr(interp_site* site, PyObject* object, Name n) {
    read_ = true;
    return interp_read_attr_held(ts_, site, object, name(n), &held_);
  }
  PyObject* get() const { return interp_held_object(&held_); }

 private:
  interp_held held_{};
  PyThreadState* ts_;
  bool read_ = false;
};
#endif

// `logging` is not a global of the module: the builtins, as for any name.
// Taken as a new reference in the read: another thread may rebind it.
FT_COLD Ref logging_from_builtins(const Activation& a) {
  PyObject* found;
  int there = interp_dict_get(a.builtins, name(Name::logging), &found);
  if (there == 0) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name(Name::logging));
  return Ref::steal(found);
}

int log_step(Activation& a, const Table& t, size_t i, interp_site* site) {
  // Our own reference: the call may rebind the global while it runs.
#if INTERP_HELD_READS
  Held global(a.tstate);
  int held = global.read_global(&site[0], a.globals, name(Name::logging));
  if (held < 0) return -1;
  Ref builtin;
  if (!held) {
    builtin = logging_from_builtins(a);
    if (!builtin) return -1;
  }
  PyObject* logging = held ? global.get() : builtin.get();
  Member info;
  if (info.read(a, &site[1], logging, Name::info) < 0) return -1;
#else
  PyObject* global;
  int held = interp_read_global(&site[0], a.globals, name(Name::logging), &global);
  if (held < 0) return -1;
  Ref logging = Ref::steal(global);
  if (!held) {
    logging = logging_from_builtins(a);
    if (!logging) return -1;
  }
  Member info;
  if (info.read(a, &site[1], logging.get(), Name::info) < 0) return -1;
#endif
  // The line changes just before the call, after the name and the attribute
  // have been read.
  a.set_line(t.steps[i].line);
  Ref done = Ref::steal(info.call(a.tstate, PyTuple_GET_ITEM(t.rows[i].message, 0)));
  return done ? 0 : -1;
}

// a == b as the interpreter's rich comparison makes it. Two ints, two strs
// or two floats, exactly, are compared by their type's own slot, as the
// interpreter's specialised comparisons do: for them the general route
// comes to the same call.
PyObject* compare_equal(PyObject* a, PyObject* b) {
  PyTypeObject* type = Py_TYPE(a);
  if (type == Py_TYPE(b) && (type == &PyLong_Type || type == &PyUnicode_Type || type == &PyFloat_Type))
    return type->tp_richcompare(a, b, Py_EQ);
  return PyObject_RichCompare(a, b, Py_EQ);
}

// result == expected, judged by the comparison's truth value. The identity
// shortcut of PyObject_RichCompareBool is deliberately not taken. `inner`,
// a round trip's middle value, is only for the note.
int equal_check(Activation& a, const Table& t, const Step& s, PyObject* result,
                PyObject* expected, PyObject* inner = nullptr) {
  // Two ints, strs or floats are compared as the interpreter's specialised
  // comparisons compare them; their types' own __eq__ cannot be replaced.
  int same = interp_equal_exact(result, expected);
  if (same >= 0) return same ? 0 : check_failed(a, t, s, {result, expected, inner});
  Ref cmp = Ref::steal(compare_equal(result, expected));
  if (!cmp) return -1;
  int truth = cmp.get() == Py_True ? 1 : cmp.get() == Py_False ? 0 : PyObject_IsTrue(cmp.get());
  if (truth < 0) return -1;
  return truth ? 0 : check_failed(a, t, s, {result, expected, inner});
}

// result == (first, second) for a result that is an exact tuple, decided as
// tuple equality decides it (item by item, identical items counting as
// equal) without building the pair. 1 equal, 0 unequal, -1 error.
int tuple_equals_pair(PyObject* result, PyObject* first, PyObject* second) {
  PyObject* expected[2] = {first, second};
  Py_ssize_t n = PyTuple_GET_SIZE(result);
  for (Py_ssize_t i = 0; i < n && i < 2; i++) {
    int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(result, i), expected[i], Py_EQ);
    if (same <= 0) return same;
  }
  return n == 2;
}

// The expected pair, made only when something will look at it.
Ref make_pair(PyObject* first, PyObject* second, PyObject* constant) {
  return constant ? Ref::borrow(constant) : Ref::steal(PyTuple_Pack(2, first, second));
}

int pair_check(Activation& a, const Table& t, const Step& s, PyObject* result,
               PyObject* first, PyObject* second, PyObject* constant) {
  if (PyTuple_CheckExact(result)) {
    int same = tuple_equals_pair(result, first, second);
    if (same != 0) return same < 0 ? -1 : 0;
    Ref expected = make_pair(first, second, constant);
    return expected ? check_failed(a, t, s, {result, expected.get()}) : -1;
  }
  // Anything else decides through its own __eq__, which gets a real pair.
  Ref expected = make_pair(first, second, constant);
  return expected ? equal_check(a, t, s, result, expected.get()) : -1;
}

// `expect` is the step's own; a caller that knows it passes it as a
// constant, and the switch folds away.
int judge(Activation& a, const Table& t, const Step& s, Expect expect, PyObject* result) {
  switch (expect) {
    case Expect::Discard:
      return 0;
    case Expect::IsNone:
      return result == Py_None ? 0 : check_failed(a, t, s, {result, Py_None});
    case Expect::In: {
      PyObject* container = operand(a, s.expected[0]);
      int found = PySequence_Contains(container, result);
      if (found < 0) return -1;
      return found ? 0 : check_failed(a, t, s, {result, container});
    }
    case Expect::Equal:
      return equal_check(a, t, s, result, operand(a, s.expected[0]));
    case Expect::Pair:
      return pair_check(a, t, s, result, operand(a, s.expected[0]), operand(a, s.expected[1]),
                        nullptr);
    case Expect::NonePair:
      return pair_check(a, t, s, result, Py_None, Py_None, kept.none_pair);
  }
  return 0;
}

int call_step(Activation& a, const Table& t, const Step& s, interp_site* site,
              Expect expect) {
#if INTERP_HELD_READS
  {
    int unbound;
    PyObject* object = a.values[kField];
    PyObject* admitted = interp_read_method_admitted(site, object, &unbound);
    if (admitted != nullptr) {
      PyObject* args[2];
      for (int i = 0; i < s.nargs; i++) args[i] = operand(a, s.args[i]);
      a.set_line(s.line);
      Ref result = Ref::steal(
          interp_call_admitted(a.tstate, admitted, unbound ? object : nullptr, args, s.nargs));
      if (!result) return -1;
      return judge(a, t, s, expect, result.get());
    }
  }
#endif
  Member method;
  if (method.read(a, site, a.values[kField], s.member) < 0) return -1;
  PyObject* args[2];
  static_assert(std::size(Step{}.args) <= std::size(args) && std::size(args) <= INTERP_CALL_ARGS_MAX);
  for (int i = 0; i < s.nargs; i++) args[i] = operand(a, s.args[i]);
  a.set_line(s.line);
  Ref result = Ref::steal(method.call_taking(a.tstate, args, s.nargs));
  if (!result) return -1;
  return judge(a, t, s, expect, result.get());
}

Ref field_attr(Activation& a, interp_site* site, Name n) {
  return Ref::steal(interp_read_attr(a.tstate, a.reader, site, a.values[kField], name(n)));
}

// 1 when the rows governed by the test run, 0 when they are skipped.
int if_step(Activation& a, const Step& s, interp_site* site) {
  Ref value = field_attr(a, site, s.member);
  return value ? PyObject_IsTrue(value.get()) : -1;
}

int instance_step(Activation& a, const Table& t, const Step& s, interp_site* site) {
  Ref sample = field_attr(a, &site[0], Name::sample);
  if (!sample) return -1;
  Ref item;
  PyObject* subject = sample.get();
  if (s.item != kWhole) {
    item = Ref::steal(PyObject_GetItem(subject, s.item == 0 ? kept.zero : kept.one));
    if (!item) return -1;
    subject = item.get();
  }
#if INTERP_HELD_READS
  // The class is held uncounted where its count is deferred: every call of
  // every thread reads the same one.
  Held form(a.tstate);
  if (form.read_attr(&site[1], a.values[kField], s.member) < 0) return -1;
#else
  Ref form = field_attr(a, &site[1], s.member);
  if (!form) return -1;
#endif
  int ok = PyObject_IsInstance(subject, form.get());
  if (ok < 0) return -1;
  return ok ? 0 : check_failed(a, t, s, {subject, form.get()});
}

int round_trip_step(Activation& a, const Table& t, const Step& s, interp_site* site) {
  PyObject* field = a.values[kField];
  Member outer, inner;
  if (outer.read(a, &site[0], field, s.member) < 0 ||
      inner.read(a, &site[1], field, s.inner) < 0)
    return -1;
  Ref sample = field_attr(a, &site[2], Name::sample);
  if (!sample) return -1;

  PyThreadState* ts = a.tstate;
  Ref middle, result;
  switch (s.trip) {
    case Trip::Plain:
      a.set_line(s.line);
      middle = Ref::steal(inner.call(ts, sample.get()));
      if (!middle) return -1;
      result = Ref::steal(outer.call(ts, middle.get()));
      break;
    case Trip::StarInner:
      middle = Ref::steal(inner.call_star(ts, sample.get()));
      if (!middle) return -1;
      a.set_line(s.line);
      result = Ref::steal(outer.call(ts, middle.get()));
      break;
    case Trip::StarBoth:
      middle = Ref::steal(inner.call_star(ts, sample.get()));
      if (!middle) return -1;
      result = Ref::steal(outer.call_star(ts, middle.get()));
      break;
  }
  if (!result) return -1;

  Ref expected = field_attr(a, &site[3], Name::sample);
  if (!expected) return -1;
  if (s.trip == Trip::StarInner) {
    expected = Ref::steal(PyObject_GetItem(expected.get(), kept.zero));
    if (!expected) return -1;
  }
  return equal_check(a, t, s, result.get(), expected.get(), middle.get());
}

int run_rows(Activation& a, const Table& t, size_t begin, size_t end);

// The loop's request for an element failed: StopIteration ends the loop as
// exhaustion does, after the tracers have heard of it. A type that has lost
// its __next__ keeps a slot that raises "... is not iterable"; when that
// slot is the one just called, the loop fails as next() fails on such an
// object. Only this path pays for it.
FT_COLD int loop_error(Activation& a, int line, PyObject* it, iternextfunc called) {
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    a.iteration_stopped(line);
    return 0;
  }
  if (Py_TYPE(it)->tp_iternext == called && !PyIter_Check(it) &&
      PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it)->tp_name);
  }
  return -1;
}

// The next element, or null at the end (0) or on failure (-1, set).
FT_ALWAYS_INLINE PyObject* next_element(Activation& a, int line, PyObject* it,
                                                             int* rc) {
  iternextfunc next = Py_TYPE(it)->tp_iternext;
  PyObject* element = next(it);
  if (element == nullptr) *rc = PyErr_Occurred() ? loop_error(a, line, it, next) : 0;
  return element;
}

// The passes of a loop from here on, each body as rows: the loop of a body
// of several rows, and the rest of any loop once a tool may be watching. A
// tracer hears of the loop's line before each element is asked for but the
// first, and of the body's lines as they run, as for plain Python.
FT_NOINLINE int loop_rest(Activation& a, const Table& t, size_t i, PyObject* it,
                                        bool first) {
  const Step& s = t.steps[i];
  for (;; first = false) {
    if (!first && a.watching() && a.reached(s.line, true) < 0) return -1;
    int rc;
    PyObject* element = next_element(a, s.line, it, &rc);
    if (element == nullptr) return rc;
    Py_XSETREF(a.values[s.var], element);
    if (run_rows(a, t, i + 1, i + 1 + s.span) < 0) return -1;
    if (a.service() < 0) return -1;
  }
}

// A loop whose body is one check of a kind known here, as every loop of
// the tables is: the module's hottest path. It is compiled as one piece, the
// read, the call and the check inlined, so that an element costs no calls of
// our own beyond the field's method. While no tool may be watching; from
// the first pass at which one may, loop_rest takes over.
template <Expect E>
FT_FLATTEN FT_NOINLINE int each_call(Activation& a, const Table& t, size_t i, PyObject* it) {
  const Step& s = t.steps[i];
  const Step& body = t.steps[i + 1];
  interp_site* site = t.rows[i + 1].site;
  if (FT_UNLIKELY(a.may_be_watched())) return loop_rest(a, t, i, it, true);
  for (;;) {
    int rc;
    PyObject* element = next_element(a, s.line, it, &rc);
    if (element == nullptr) return rc;
    Py_XSETREF(a.values[s.var], element);
    if (call_step(a, t, body, site, E) < 0) return a.fail(body.line);
    // One test between passes while nothing asks for anything.
    if (FT_UNLIKELY(!a.calm())) {
      if (a.service() < 0) return -1;
      if (a.may_be_watched()) return loop_rest(a, t, i, it, false);
    }
  }
}

int for_each_step(Activation& a, const Table& t, size_t i) {
  const Step& s = t.steps[i];
  Ref iterator = Ref::steal(PyObject_GetIter(operand(a, s.args[0])));
  if (!iterator) return -1;
  PyObject* it = iterator.get();
  // Each element is requested as the interpreter's loop requests it, through
  // the type's slot with no check: PyObject_GetIter has made sure there is
  // a __next__, the slot of a type that cannot change stays as it is, and
  // a class that loses its __next__ (or an iterator whose class is changed)
  // keeps a slot that raises a TypeError, which loop_error words.
  const Step& body = t.steps[i + 1];
  if (s.span == 1 && body.op == Op::Call) {
    if (body.expect == Expect::Equal) return each_call<Expect::Equal>(a, t, i, it);
    if (body.expect == Expect::In) return each_call<Expect::In>(a, t, i, it);
  }
  return loop_rest(a, t, i, it, true);
}

FT_FLATTEN int run_rows(Activation& a, const Table& t, size_t begin, size_t end) {
  for (size_t i = begin; i < end;) {
    const Step& s = t.steps[i];
    interp_site* site = t.rows[i].site;
    int rc = a.step(s.line);
    size_t next = i + 1;
    if (rc == 0) switch (s.op) {
      case Op::Log:
        rc = log_step(a, t, i, site);
        break;
      case Op::Call:
        rc = call_step(a, t, s, site, s.expect);
        break;
      case Op::ForEach:
        rc = for_each_step(a, t, i);
        next = i + 1 + s.span;
        break;
      case Op::If:
        rc = if_step(a, s, site);
        if (rc == 0) next = i + 1 + s.span;
        break;
      case Op::IsInstance:
        rc = instance_step(a, t, s, site);
        break;
      case Op::RoundTrip:
        rc = round_trip_step(a, t, s, site);
        break;
    }
    if (rc < 0) return a.fail(s.line);
    i = next;
  }
  return 0;
}

PyObject* make_message(const char* text) {
  Ref interned = Ref::steal(PyUnicode_InternFromString(text));
  return interned ? PyTuple_Pack(1, interned.get()) : nullptr;
}

}  // namespace

int run(Activation& a, const Table& t) { return run_rows(a, t, 0, t.steps.size()); }

int make_constants() {
  for (const Table* t : {&simple_table, &runtime_table}) {
    for (size_t i = 0; i < t->steps.size(); i++) {
      const Step& s = t->steps[i];
      if (s.op == Op::Log && need(t->rows[i].message, [&] { return make_message(s.text); }) < 0)
        return -1;
    }
  }
  if (need(kept.zero, [] { return PyLong_FromLong(0); }) < 0 ||
      need(kept.one, [] { return PyLong_FromLong(1); }) < 0 ||
      need(kept.none_pair, [] { return PyTuple_Pack(2, Py_None, Py_None); }) < 0)
    return -1;
  return 0;
}

}  // namespace field_test::steps
