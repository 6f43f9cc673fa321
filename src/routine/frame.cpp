// Running a body in a frame of its own, and the failure conventions: the
// traceback entry, the recorded locals and the bare AssertionError.
#include "field_test/constants.h"
#include "field_test/interp.h"
#include "field_test/ref.h"
#include "field_test/routine.h"

namespace field_test {

PyFrameObject* new_frame(PyThreadState* tstate, PyCodeObject* code, PyObject* globals) {
  PyFrameObject* f = PyFrame_New(tstate, code, globals, nullptr);
  if (f != nullptr) {
    interp::set_line(f, code->co_firstlineno);
    interp::set_builtins(f, g.builtins_dict);
  }
  return f;
}

void push_frame(PyThreadState* tstate, PyFrameObject* frame) { interp::push(tstate, frame); }
void pop_frame(PyThreadState* tstate, PyFrameObject* frame) { interp::pop(tstate, frame); }
void set_line(PyFrameObject* frame, int line) { interp::set_line(frame, line); }

void add_traceback_entry(PyFrameObject* frame, int line) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  bool ours = tb != nullptr && PyTraceBack_Check(tb) &&
              reinterpret_cast<PyTracebackObject*>(tb)->tb_frame == frame;
  PyErr_Restore(type, value, tb);
  if (ours) return;
  // The entry is made from the frame, then given the statement's line and
  // no instruction offset: the frame's own line may be an earlier one.
  if (PyTraceBack_Here(frame) < 0) return;  // the MemoryError chains the original
  PyErr_Fetch(&type, &value, &tb);
  auto* entry = reinterpret_cast<PyTracebackObject*>(tb);
  entry->tb_lasti = -1;
  entry->tb_lineno = line;
  PyErr_Restore(type, value, tb);
}

int raise_check_failure() {
  PyObject* failure = PyObject_CallNoArgs(PyExc_AssertionError);
  if (failure == nullptr) return -1;
  PyObject* handled = PyErr_GetHandledException();
  if (handled != nullptr && handled != Py_None)
    PyException_SetContext(failure, handled);  // steals
  else
    Py_XDECREF(handled);
  PyErr_Restore(Py_NewRef(PyExc_AssertionError), failure, nullptr);
  return 0;
}

namespace {

// Whether the mirrored interpreter layout matches this interpreter; checked
// once, before the first loop pass.
bool exact_layout(PyThreadState* tstate) {
  static const bool exact = interp::layout_ok(tstate);
  return exact;
}

const int kAlwaysSet = 1;

}  // namespace

const int* attention_flag(PyThreadState* tstate) {
  return exact_layout(tstate) ? interp::eval_breaker_flag(tstate) : &kAlwaysSet;
}

int service_interpreter(PyThreadState* tstate) {
  bool exact = exact_layout(tstate);
  if (Py_MakePendingCalls() < 0 && PyErr_Occurred()) return -1;
  if (exact && interp::gil_drop_request(tstate)) {
    PyThreadState* saved = PyEval_SaveThread();
    PyEval_AcquireThread(saved);
  }
  PyObject* exc = interp::take_async_exc(tstate, exact);
  if (exc != nullptr) {
    PyErr_SetNone(exc);
    Py_DECREF(exc);
    return -1;
  }
  return 0;
}

namespace {

// The routine's idle frame when nothing else refers to it, else a new one.
PyFrameObject* take_frame(Routine* r, PyThreadState* tstate) {
  PyFrameObject* f = r->idle_frame;
  if (f != nullptr) {
    r->idle_frame = nullptr;
    if (Py_REFCNT(f) == 1) {
      interp::reset(f, r->code->co_firstlineno);
      return f;
    }
    Py_DECREF(f);
  }
  return new_frame(tstate, r->code, PyModule_GetDict(r->module));
}

void keep_frame(Routine* r, PyFrameObject* f) {
  // A frame that someone else still holds is never handed to the next call.
  if (r->idle_frame == nullptr && Py_REFCNT(f) == 1) {
    r->idle_frame = f;
    return;
  }
  Py_DECREF(f);
}

void release(PyObject** values, int n) {
  for (int i = 0; i < n; i++) Py_CLEAR(values[i]);
}

}  // namespace

PyObject* run_routine(Routine* r, PyObject** values) {
  // Our own references for the duration: a field method may rebind the
  // routine's attributes or drop the class that holds it.
  Ref self = Ref::borrow(reinterpret_cast<PyObject*>(r));
  Ref module = Ref::borrow(r->module);
  int nlocals = r->nlocals;
  if (Py_EnterRecursiveCall(" while calling a Python object")) {
    release(values, kMaxLocals);
    return nullptr;
  }
  PyThreadState* tstate = PyThreadState_Get();
  PyFrameObject* frame = take_frame(r, tstate);
  if (frame == nullptr) {
    Py_LeaveRecursiveCall();
    release(values, kMaxLocals);
    return nullptr;
  }
  interp::push(tstate, frame);
  Activation a{r, frame, tstate, values, PyModule_GetDict(module.get()),
               attention_flag(tstate), 0};
  int rc = r->body(a);
  if (rc == 0) {
    interp::pop(tstate, frame);
    Py_LeaveRecursiveCall();
    keep_frame(r, frame);
    release(values, kMaxLocals);
    Py_RETURN_NONE;
  }
  add_traceback_entry(frame, a.error_line);
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  interp::pop(tstate, frame);
  Py_LeaveRecursiveCall();
  interp::store_locals(frame, values, nlocals);
  Py_DECREF(frame);  // the traceback keeps it
  release(values, kMaxLocals);
  PyErr_Restore(type, value, tb);
  return nullptr;
}

}  // namespace field_test
