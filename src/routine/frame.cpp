// Running a body in a frame of its own, and the failure conventions: the
// traceback entry, the recorded locals and the bare AssertionError.
#include <cstddef>
#include <cstring>

#include "field_test/compiler.h"
#include "field_test/ref.h"
#include "routine/routine.h"

namespace field_test {

Ref with_traceback_entry(Ref exception, PyFrameObject* frame, int line) {
  Ref tb = Ref::steal(PyException_GetTraceback(exception.get()));
  if (interp_traceback_frame(tb.get()) == frame) return exception;
  Ref entry = Ref::steal(interp_traceback_new(tb.get(), frame, line));
  if (!entry) {
    // The entry could not be made: the MemoryError goes on, the exception
    // it interrupted becomes its context.
    Ref error = Ref::steal(interp_take_raised());
    PyException_SetContext(error.get(), exception.release());
    return error;
  }
  if (PyException_SetTraceback(exception.get(), entry.get()) < 0) return Ref::steal(interp_take_raised());
  return exception;
}

PyObject* new_check_failure() {
  Ref failure = Ref::steal(PyObject_CallNoArgs(PyExc_AssertionError));
  if (!failure) return nullptr;
  Ref handled = Ref::steal(PyErr_GetHandledException());
  if (handled && handled.get() != Py_None) PyException_SetContext(failure.get(), handled.release());
  return failure.release();
}

namespace {

// The recursion check for the life of the object: endless re-entry from
// a field method raises RecursionError instead of exhausting the C stack.
class RecursionGuard {
 public:
  RecursionGuard() : entered_(interp_enter_call(" while calling a Python object") == 0) {}
  ~RecursionGuard() {
    if (entered_) interp_leave_call();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  bool entered_;
};

// The routine's frame for one call: its idle frame when nothing else refers
// to it, else a new one. A call that completes gives it back for the next
// call; a failed call leaves it to the traceback.
class CallFrame {
 public:
  CallFrame(Routine* r, PyThreadState* ts) : routine_(r), ts_(ts) {
    PyFrameObject* idle = interp_frame_take_idle(ts, r->idle_frames);
    if (idle != nullptr && interp_frame_renew(idle)) {
      frame_ = idle;
      return;
    }
    Py_XDECREF(idle);
    frame_ = interp_frame_new(ts, r->code, PyModule_GetDict(r->module), r->builtins);
  }
  ~CallFrame() {
    // A frame that someone else holds is never handed to the next call.
    if (frame_ != nullptr && completed_ && Py_REFCNT(frame_) == 1 &&
        interp_frame_keep_idle(ts_, routine_->idle_frames, frame_))
      return;
    Py_XDECREF(frame_);
  }
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  PyFrameObject* get() const { return frame_; }
  void completed() { completed_ = true; }

 private:
  Routine* routine_;
  PyThreadState* ts_;
  PyFrameObject* frame_ = nullptr;
  bool completed_ = false;
};

// The call's end as the tools watching running code hear of it: a return,
// or an unwinding with the exception the call ends with (traceback entry
// included), while the frame is still the thread's current frame.
FT_COLD void tell_end(Activation& a, bool completed) {
  interp_watch* w = a.routine->watch;
  if (completed) {
    // The call returns from its last step's line, though that step may have
    // run its calls under the line before.
    if (a.reached_line != 0) a.set_line(a.reached_line);
    if (interp_watch_return(a.tstate, w, a.frame, Py_None) == 0) return;
    a.failure = Ref::steal(interp_take_raised());
    a.error_line = PyFrame_GetLineNumber(a.frame);
  }
  a.failure = with_traceback_entry(static_cast<Ref&&>(a.failure), a.frame, a.error_line);
  a.failure = Ref::steal(interp_watch_unwind(a.tstate, w, a.frame, a.failure.release()));
}

FT_COLD int tell_start(Activation& a) {
  if (interp_watch_start(a.tstate, a.routine->watch, a.frame) == 0) return 0;
  a.failure = Ref::steal(interp_take_raised());
  a.error_line = PyFrame_GetLineNumber(a.frame);
  return -1;
}

// Releases the call's bound values when the call's own objects are gone:
// the values are the caller's, not moved, so that a call costs no copies.
class Released {
 public:
  explicit Released(BoundValues& values) : values_(values) {}
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() { values_.clear(); }

 private:
  BoundValues& values_;
};

// The call itself; the exception it ends with, or null when it completes.
// Everything it holds, the bound values included, is released on return.
Ref run_body(Routine* r, BoundValues& values) {
  Released released(values);
  RecursionGuard guard;
  if (!guard) return Ref::steal(interp_take_raised());
  PyThreadState* ts = PyThreadState_Get();
  CallFrame frame(r, ts);
  if (!frame.get()) return Ref::steal(interp_take_raised());
  Activation a{r,           frame.get(), ts, values.data(), PyModule_GetDict(r->module),
               r->builtins, interp_frame_lines(frame.get()), interp_watch_probe_new(ts, r->watch),
               interp_reader(ts)};
  {
    CurrentFrame current(ts, frame.get());
    if (!(a.watching() && tell_start(a) < 0)) r->body(a);
    if (a.watching()) tell_end(a, !a.failure);
    if (!a.failure) {
      frame.completed();
      return Ref();
    }
  }
  Ref failure = with_traceback_entry(static_cast<Ref&&>(a.failure), frame.get(), a.error_line);
  interp_frame_store_locals(frame.get(), values.data(), r->nlocals);
  return failure;
}

struct CodeRunner {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  Body body;
  PyObject* name;
  int nparams;
  int nlocals;
  // What the calls' activations watch through: not a routine object, only
  // its `watch` (for the code the runner was made for) and a null body,
  // which tells Activation::raised that the frame is the interpreter's.
  Routine watcher;
};

// Only the code's own call reaches the body: the frame that makes it gives
// the values a place, the globals and the lines, and the interpreter adds
// the traceback entry (at the failing step's line, where the frame is left
// standing) as the exception leaves the frame.
PyObject* code_runner_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* runner = reinterpret_cast<CodeRunner*>(self);
  PyThreadState* ts = PyThreadState_Get();
  PyFrameObject* frame =
      runner->body != nullptr && kwnames == nullptr && PyVectorcall_NARGS(nargsf) == runner->nparams
          ? interp_caller_frame(ts, self)
          : nullptr;
  if (frame == nullptr) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_RuntimeError,
                   "the code object of %U runs only inside the field_test module; "
                   "call the routine itself",
                   runner->name);
    return nullptr;
  }
  RecursionGuard guard;
  if (!guard) return nullptr;
  BoundValues values;
  for (int i = 0; i < runner->nparams; i++) values.set(i, args[i]);
  Ref globals = Ref::steal(PyFrame_GetGlobals(frame));
  Ref builtins = Ref::steal(PyFrame_GetBuiltins(frame));
  if (!globals || !builtins) return nullptr;
  // The frame is the interpreter's, which tells the tools watching running
  // code of its start, end and exceptions itself; the steps' lines, and a
  // loop's StopIteration, are ours to tell, through the runner's watch for
  // the code it was made for, or, for another code made from that one
  // (code.replace), through one of this call's own.
  Routine* watcher = &runner->watcher;
  Routine other;
  interp_watch spare;
  PyCodeObject* code = PyFrame_GetCode(frame);
  Py_DECREF(code);  // the frame keeps it
  if (watcher->watch->code != code) {
    memset(&spare, 0, sizeof spare);
    spare.code = code;
    other.body = nullptr;
    other.watch = &spare;
    watcher = &other;
  }
  Activation a{watcher,        frame, ts, values.data(), globals.get(), builtins.get(),
               interp_frame_lines(frame), interp_watch_probe_new(ts, watcher->watch),
               interp_reader(ts)};
  if (runner->body(a) == 0) {
    interp_frame_at_call(frame);
    Py_RETURN_NONE;
  }
  interp_frame_set_line(frame, a.error_line);
  interp_frame_fill_locals(frame, values.data(), runner->nparams, runner->nlocals);
  interp_set_raised(a.failure.release());
  return nullptr;
}

void code_runner_dealloc(PyObject* self) {
  auto* runner = reinterpret_cast<CodeRunner*>(self);
  PyMem_Free(runner->watcher.watch);
  Py_XDECREF(runner->name);
  PyObject_Free(self);
}

PyTypeObject CodeRunnerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "field_test.code_runner",
    .tp_basicsize = sizeof(CodeRunner),
    .tp_dealloc = code_runner_dealloc,
    .tp_vectorcall_offset = offsetof(CodeRunner, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
};

}  // namespace

int Activation::reached(int line, bool again) noexcept {
  reached_line = line;
  return interp_watch_line(tstate, routine->watch, frame, line, again);
}

// The exception the call ends with was raised in this call at the step
// that failed: its traceback names the frame from now on, as the
// interpreter's does when it tells the tools.
void Activation::raised() noexcept {
  // In the interpreter's frame (a function made from the code), the
  // interpreter tells the tools of the exception as the call returns it.
  if (routine->body == nullptr) return;
  Ref exc = with_traceback_entry(static_cast<Ref&&>(failure), frame, error_line);
  interp_frame_set_line(frame, error_line);
  failure = Ref::steal(interp_watch_raise(tstate, routine->watch, frame, exc.release()));
}

void Activation::iteration_stopped(int line) noexcept {
  Ref exc = Ref::steal(interp_take_raised());
  // Whatever a tool raises in its place is dropped with it, as the
  // interpreter's loop drops it.
  if (watching()) {
    set_line(line);
    exc = Ref::steal(interp_watch_raise(tstate, routine->watch, frame, exc.release()));
  }
}

PyObject* make_code_runner(Body body, PyObject* name, int nparams, int nlocals) {
  if (!(CodeRunnerType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&CodeRunnerType) < 0)
    return nullptr;
  CodeRunner* runner = PyObject_New(CodeRunner, &CodeRunnerType);
  if (runner == nullptr) return nullptr;
  runner->vectorcall = code_runner_call;
  runner->body = body;
  runner->name = Py_NewRef(name);
  runner->nparams = nparams;
  runner->nlocals = nlocals;
  memset(&runner->watcher, 0, sizeof runner->watcher);
  runner->watcher.watch = static_cast<interp_watch*>(PyMem_Calloc(1, sizeof(interp_watch)));
  if (runner->watcher.watch == nullptr) {
    Py_DECREF(runner);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(runner);
}

#if INTERP_HELD_READS
// An object held for a call's duration as the interpreter's own C code
// holds one across calls into Python; uncounted for a routine and a module,
// whose counts are deferred, so that the threads calling one routine do not
// all write the same counts. Released in the reverse order of holding.
class Held {
 public:
  Held(PyThreadState* ts, PyObject* obj) : ts_(ts) { interp_hold(ts, obj, &held_); }
  ~Held() { interp_release_held(ts_, &held_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  interp_held held_{};
  PyThreadState* ts_;
};
#endif

void code_runner_adopt(PyObject* runner, PyCodeObject* code) {
  reinterpret_cast<CodeRunner*>(runner)->watcher.watch->code = code;
}

PyObject* run_routine(Routine* r, BoundValues& values) {
  // Our own references for the duration: a field method may rebind the
  // routine's attributes or drop the class that holds it.
#if INTERP_HELD_READS
  PyThreadState* ts = PyThreadState_Get();
  Held self(ts, reinterpret_cast<PyObject*>(r));
  Held module(ts, r->module);
#else
  Ref self = Ref::borrow(reinterpret_cast<PyObject*>(r));
  Ref module = Ref::borrow(r->module);
#endif
  Ref failure = run_body(r, values);
  if (failure) {
    interp_set_raised(failure.release());
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace field_test
