// Runs the rows of a check table. Every row reads the field and the module
// globals afresh; nothing is cached between rows or calls.
#include "field_test/notes.h"
#include "field_test/ref.h"
#include "field_test/steps.h"

namespace field_test::steps {
namespace {

constexpr uint8_t kField = 1;

PyObject* operand(const Activation& a, uint8_t slot) {
  return slot == kNone ? Py_None : a.values[slot];
}

int fail(Activation& a, const Step& s) {
  a.error_line = s.line;
  return -1;
}

int check_failed(Activation& a, const Table& t, const Step& s, const Observed& seen) {
  if (raise_check_failure() == 0) add_failure_note(t, s, a, seen);
  return fail(a, s);
}

// An attribute read as the interpreter reads a method before calling it: a
// function found on the type comes back unbound, with the instance beside
// it, so that no bound method is made. Anything else is the plain value.
struct Member {
  Ref callable;
  PyObject* self = nullptr;  // the instance (borrowed) when unbound

  int read(PyObject* object, Name n) {
    PyObject* found = nullptr;
    int unbound = _PyObject_GetMethod(object, name(n), &found);
    if (found == nullptr) return -1;
    callable = Ref::steal(found);
    self = unbound ? object : nullptr;
    return 0;
  }

  PyObject* call(PyObject* argument) const { return call(&argument, 1); }

  PyObject* call(PyObject* const* items, Py_ssize_t n) const {
    if (self == nullptr) return PyObject_Vectorcall(callable.get(), items, n, nullptr);
    constexpr Py_ssize_t kInline = 8;
    if (n < kInline) {
      PyObject* argv[kInline + 2];  // a spare slot, the instance, the items
      argv[1] = self;
      for (Py_ssize_t i = 0; i < n; i++) argv[2 + i] = items[i];
      return PyObject_Vectorcall(callable.get(), argv + 1, (n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    Ref bound = Ref::steal(PyMethod_New(callable.get(), self));
    return bound ? PyObject_Vectorcall(bound.get(), items, n, nullptr) : nullptr;
  }

  // A call with one starred argument, as the interpreter makes it.
  PyObject* call_star(PyObject* args) const {
    if (PyTuple_CheckExact(args)) return call(&PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args));
    if (Py_TYPE(args)->tp_iter == nullptr && !PySequence_Check(args)) {
      Ref described = Ref::steal(_PyObject_FunctionStr(callable.get()));
      if (described)
        PyErr_Format(PyExc_TypeError, "%U argument after * must be an iterable, not %s",
                     described.get(), _PyType_Name(Py_TYPE(args)));
      return nullptr;
    }
    Ref tuple = Ref::steal(PySequence_Tuple(args));
    if (!tuple) return nullptr;
    return call(&PyTuple_GET_ITEM(tuple.get(), 0), PyTuple_GET_SIZE(tuple.get()));
  }
};

int log_step(Activation& a, const Table& t, size_t i) {
  const Step& s = t.steps[i];
  PyObject* found = PyDict_GetItemWithError(a.globals, name(Name::logging));
  if (found == nullptr) {
    if (PyErr_Occurred()) return fail(a, s);
    found = PyDict_GetItemWithError(g.builtins_dict, name(Name::logging));
    if (found == nullptr) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name(Name::logging));
      return fail(a, s);
    }
  }
  // Our own reference: the call may rebind the global while it runs.
  Ref logging = Ref::borrow(found);
  Member info;
  if (info.read(logging.get(), Name::info) < 0) return fail(a, s);
  // The line changes just before the call, after the name and the attribute
  // have been read.
  set_line(a.frame, s.line);
  Ref done = Ref::steal(info.call(PyTuple_GET_ITEM(t.messages[i], 0)));
  return done ? 0 : fail(a, s);
}

// result == expected, judged by the comparison's truth value. The identity
// shortcut of PyObject_RichCompareBool is deliberately not taken.
int equal_check(Activation& a, const Table& t, const Step& s, PyObject* result,
                PyObject* expected) {
  Ref cmp = Ref::steal(PyObject_RichCompare(result, expected, Py_EQ));
  if (!cmp) return fail(a, s);
  int truth = PyObject_IsTrue(cmp.get());
  if (truth < 0) return fail(a, s);
  if (truth == 0) return check_failed(a, t, s, {result, expected});
  return 0;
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

int pair_check(Activation& a, const Table& t, const Step& s, PyObject* result,
               PyObject* first, PyObject* second, PyObject* constant) {
  // The pair is only made when something will look at it.
  auto pair = [&] {
    return constant ? Ref::borrow(constant) : Ref::steal(PyTuple_Pack(2, first, second));
  };
  if (PyTuple_CheckExact(result)) {
    int same = tuple_equals_pair(result, first, second);
    if (same < 0) return fail(a, s);
    if (same) return 0;
    Ref expected = pair();
    return expected ? check_failed(a, t, s, {result, expected.get()}) : fail(a, s);
  }
  // Anything else decides through its own __eq__, which gets a real pair.
  Ref expected = pair();
  return expected ? equal_check(a, t, s, result, expected.get()) : fail(a, s);
}

int judge(Activation& a, const Table& t, const Step& s, PyObject* result) {
  switch (s.expect) {
    case Expect::Discard:
      return 0;
    case Expect::IsNone:
      return result == Py_None ? 0 : check_failed(a, t, s, {result, Py_None});
    case Expect::In: {
      PyObject* container = operand(a, s.expected[0]);
      int found = PySequence_Contains(container, result);
      if (found < 0) return fail(a, s);
      return found ? 0 : check_failed(a, t, s, {result, container});
    }
    case Expect::Equal:
      return equal_check(a, t, s, result, operand(a, s.expected[0]));
    case Expect::Pair:
      return pair_check(a, t, s, result, operand(a, s.expected[0]), operand(a, s.expected[1]),
                        nullptr);
    case Expect::NonePair:
      return pair_check(a, t, s, result, Py_None, Py_None, g.none_pair);
  }
  return 0;
}

int call_step(Activation& a, const Table& t, const Step& s) {
  Member method;
  if (method.read(a.values[kField], s.member) < 0) return fail(a, s);
  PyObject* args[2];
  for (int k = 0; k < s.nargs; k++) args[k] = operand(a, s.args[k]);
  set_line(a.frame, s.line);
  Ref result = Ref::steal(method.call(args, s.nargs));
  if (!result) return fail(a, s);
  return judge(a, t, s, result.get());
}

Ref field_attr(Activation& a, Name n) {
  return Ref::steal(PyObject_GetAttr(a.values[kField], name(n)));
}

// Returns 1 when the rows governed by the test run, 0 when they are skipped.
int if_step(Activation& a, const Step& s) {
  Ref value = field_attr(a, s.member);
  if (!value) return fail(a, s);
  int truth = PyObject_IsTrue(value.get());
  return truth < 0 ? fail(a, s) : truth;
}

int instance_step(Activation& a, const Table& t, const Step& s) {
  Ref sample = field_attr(a, Name::sample);
  if (!sample) return fail(a, s);
  Ref item;
  PyObject* subject = sample.get();
  if (s.item != kWhole) {
    item = Ref::steal(PyObject_GetItem(subject, s.item == 0 ? g.zero : g.one));
    if (!item) return fail(a, s);
    subject = item.get();
  }
  Ref form = field_attr(a, s.member);
  if (!form) return fail(a, s);
  int ok = PyObject_IsInstance(subject, form.get());
  if (ok < 0) return fail(a, s);
  return ok ? 0 : check_failed(a, t, s, {subject, form.get()});
}

int round_trip_step(Activation& a, const Table& t, const Step& s) {
  PyObject* field = a.values[kField];
  Member outer, inner;
  if (outer.read(field, s.member) < 0 || inner.read(field, s.inner) < 0) return fail(a, s);
  Ref sample = field_attr(a, Name::sample);
  if (!sample) return fail(a, s);

  Ref middle, result;
  switch (s.trip) {
    case Trip::Plain:
      set_line(a.frame, s.line);
      middle = Ref::steal(inner.call(sample.get()));
      if (!middle) return fail(a, s);
      result = Ref::steal(outer.call(middle.get()));
      break;
    case Trip::StarInner:
      middle = Ref::steal(inner.call_star(sample.get()));
      if (!middle) return fail(a, s);
      set_line(a.frame, s.line);
      result = Ref::steal(outer.call(middle.get()));
      break;
    case Trip::StarBoth:
      middle = Ref::steal(inner.call_star(sample.get()));
      if (!middle) return fail(a, s);
      result = Ref::steal(outer.call_star(middle.get()));
      break;
  }
  if (!result) return fail(a, s);

  Ref expected = field_attr(a, Name::sample);
  if (!expected) return fail(a, s);
  if (s.trip == Trip::StarInner) {
    expected = Ref::steal(PyObject_GetItem(expected.get(), g.zero));
    if (!expected) return fail(a, s);
  }
  return equal_check(a, t, s, result.get(), expected.get());
}

int run_rows(Activation& a, const Table& t, size_t begin, size_t end);

int for_each_step(Activation& a, const Table& t, size_t i) {
  const Step& s = t.steps[i];
  Ref iterator = Ref::steal(PyObject_GetIter(operand(a, s.args[0])));
  if (!iterator) return fail(a, s);
  for (;;) {
    PyObject* it = iterator.get();
    // Checked at every request: the type may lose its __next__ meanwhile.
    iternextfunc next = Py_TYPE(it)->tp_iternext;
    if (next == nullptr || next == &_PyObject_NextNotImplemented) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator",
                   Py_TYPE(it)->tp_name);
      return fail(a, s);
    }
    PyObject* element = next(it);
    if (element == nullptr) {
      if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return fail(a, s);
        PyErr_Clear();
      }
      return 0;
    }
    Py_XSETREF(a.values[s.var], element);
    if (run_rows(a, t, i + 1, i + 1 + s.span) < 0) return -1;
    if (service_if_asked(a) < 0) return fail(a, s);
  }
}

int run_rows(Activation& a, const Table& t, size_t begin, size_t end) {
  for (size_t i = begin; i < end;) {
    const Step& s = t.steps[i];
    int rc = 0;
    size_t next = i + 1;
    switch (s.op) {
      case Op::Log:
        rc = log_step(a, t, i);
        break;
      case Op::Call:
        rc = call_step(a, t, s);
        break;
      case Op::ForEach:
        rc = for_each_step(a, t, i);
        next = i + 1 + s.span;
        break;
      case Op::If:
        rc = if_step(a, s);
        if (rc == 0) next = i + 1 + s.span;
        break;
      case Op::IsInstance:
        rc = instance_step(a, t, s);
        break;
      case Op::RoundTrip:
        rc = round_trip_step(a, t, s);
        break;
    }
    if (rc < 0) return -1;
    i = next;
  }
  return 0;
}

}  // namespace

int run(Activation& a, const Table& t) { return run_rows(a, t, 0, t.steps.size()); }

int make_messages() {
  for (const Table* t : {&simple_table, &runtime_table}) {
    for (size_t i = 0; i < t->steps.size(); i++) {
      if (t->steps[i].op != Op::Log || t->messages[i] != nullptr) continue;
      Ref text = Ref::steal(PyUnicode_InternFromString(t->steps[i].text));
      if (!text) return -1;
      t->messages[i] = PyTuple_Pack(1, text.get());
      if (t->messages[i] == nullptr) return -1;
    }
  }
  return 0;
}

}  // namespace field_test::steps
