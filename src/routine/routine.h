// Routine objects: callables of our own that carry a native body together
// with the attributes of a Python function, and the frame, traceback and
// failure conventions that every body shares.
#pragma once

#include <Python.h>

#include "field_test/interp.h"
#include "field_test/ref.h"

namespace field_test {

// Enough slots for the largest routine (eight parameters).
inline constexpr int kMaxLocals = 8;

// The values of one call, parameters then locals, owned from binding until
// the call ends or a failed call's frame records them.
class BoundValues {
 public:
  BoundValues() noexcept = default;
  // Held where the call binds them and passed by reference: never copied
  // or moved.
  BoundValues(const BoundValues&) = delete;
  BoundValues& operator=(const BoundValues&) = delete;
  ~BoundValues() { clear(); }

  void clear() noexcept {
    for (PyObject*& v : v_) Py_CLEAR(v);
  }

  PyObject** data() noexcept { return v_; }
  bool has(Py_ssize_t i) const noexcept { return v_[i] != nullptr; }
  // Stores a new reference to a borrowed value.
  void set(Py_ssize_t i, PyObject* value) noexcept { Py_XSETREF(v_[i], Py_NewRef(value)); }

 private:
  PyObject* v_[kMaxLocals] = {};
};

struct Routine;

// One running call of a routine body.
struct Activation {
  Routine* routine;
  PyFrameObject* frame;
  PyThreadState* tstate;
  PyObject** values;   // the call's BoundValues: parameters, then locals
  PyObject* globals;   // the module's dictionary (kept by the call)
  PyObject* builtins;  // the interpreter's builtins dictionary
  interp_lines lines;  // where the frame's current line is set
  interp_watch_probe probe;  // what tells whether a tool may be watching
  long long reader;    // the interpreter the call runs in, as reads compare it
  int error_line = 0;  // the line the failing step reports
  int reached_line = 0;  // the last step line a watching tool was told of
  Ref failure;         // the exception the call ends with, off the thread

  // The step at `line` failed: the exception pending on the thread is what
  // the call ends with; it is carried as an object from here to the
  // routine's exit. The innermost step's line wins. Always -1.
  int fail(int line) noexcept {
    if (error_line == 0) error_line = line;
    if (!failure) {
      failure = Ref::steal(interp_take_raised());
      if (watching()) raised();
    }
    return -1;
  }

  // The statement at `line` is about to make its calls.
  void set_line(int line) noexcept { interp_lines_set(&lines, line); }

  // The step at `line` begins: a tracer hears of the line. -1 with the
  // tracer's exception set.
  int step(int line) noexcept { return watching() ? reached(line) : 0; }

  // Whether a tool watches running code now: a few instructions while
  // none does. may_be_watched: the first of them, which says whether the
  // rest must be asked.
  inline bool watching() noexcept;
  bool may_be_watched() const noexcept { return interp_watch_maybe(&probe); }
  // Neither may a tool be watching nor does the thread want attention.
  bool calm() const noexcept { return interp_watch_calm(&probe, tstate); }

  // The tools hear of the line, or of the exception the call ends with.
  int reached(int line, bool again = false) noexcept;
  void raised() noexcept;

  // A loop's iterator raised StopIteration, which ends the loop: the
  // exception is cleared, once the tools have heard of it.
  void iteration_stopped(int line) noexcept;

  // Between the passes of a loop: lets signal handlers, pending calls,
  // other threads and asynchronous exceptions in. -1 with an exception set.
  int service() noexcept {
    return interp_attention_wanted(tstate) ? interp_service(tstate) : 0;
  }
};

// A body returns 0 when it completes, or -1 with `failure` and
// `error_line` set.
using Body = int (*)(Activation&);

struct Routine {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  Body body;
  PyObject* name;
  PyObject* qualname;
  PyCodeObject* code;
  PyObject* param_names;  // tuple: the leading variable names of the code
  PyObject* defaults;     // tuple or null
  PyObject* kwdefaults;   // dict or null
  PyObject* annotations;  // dict or null, made at first read
  PyObject* dict;         // attribute dictionary, made at first read
  PyObject* doc;          // null reads as None
  PyObject* module;
  PyObject* builtins;     // the frames' builtins dictionary
  PyObject* weakreflist;
  // Kept for the next calls; only ours refers to them.
  PyFrameObject* idle_frames[INTERP_IDLE_FRAMES];
  interp_watch* watch;        // what the tools watching running code hear of (owned)
  Py_ssize_t nparams;
  Py_ssize_t ndefaults;
  int nlocals;
};

inline bool Activation::watching() noexcept {
  return may_be_watched() && interp_watching(tstate, routine->watch, &probe);
}

// New routine object, or null with an exception set. `qualname` may be null.
PyObject* make_routine(Body body, PyObject* name, PyObject* qualname, PyCodeObject* code,
                       PyObject* defaults, PyObject* module, PyObject* builtins);

// Binding entry points (the vectorcall protocol and the call slot).
PyObject* routine_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames);
PyObject* routine_call(PyObject* self, PyObject* args, PyObject* kwargs);

// Runs the body with the bound values, which it releases; the call's
// result, or null with the call's exception raised.
PyObject* run_routine(Routine* r, BoundValues& values);

// The only constant of a routine's code object, which the code calls with
// its parameters when the interpreter runs it (a function made from the
// code): runs `body` in that function's frame and with its globals, as the
// function's own statements would run. With a null body (the module's
// code) it raises RuntimeError. A new reference, or null with an exception
// set.
PyObject* make_code_runner(Body body, PyObject* name, int nparams, int nlocals);

// The code object whose constant the runner is (borrowed: the code owns
// the runner): its functions' steps are told to the tools watching running
// code through a watch of the runner's own, kept across calls.
void code_runner_adopt(PyObject* runner, PyCodeObject* code);

// A bare AssertionError whose context is the exception being handled, or
// null with an exception set when it cannot be made.
PyObject* new_check_failure();

// Gives `exception` a traceback entry for `frame` at `line`, unless its
// first entry already belongs to that frame. Returns the exception to go on
// with: the same one, or when the entry cannot be made the MemoryError,
// with the original as its context.
Ref with_traceback_entry(Ref exception, PyFrameObject* frame, int line);

// A frame that is the thread's current frame for the life of this object.
class CurrentFrame {
 public:
  CurrentFrame(PyThreadState* ts, PyFrameObject* frame) noexcept : ts_(ts), frame_(frame) {
    interp_frame_push(ts, frame);
  }
  ~CurrentFrame() { interp_frame_pop(ts_, frame_); }
  CurrentFrame(const CurrentFrame&) = delete;
  CurrentFrame& operator=(const CurrentFrame&) = delete;

 private:
  PyThreadState* ts_;
  PyFrameObject* frame_;
};

}  // namespace field_test
