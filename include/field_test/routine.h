// Routine objects: callables of our own that carry a native body together
// with the attributes of a Python function, and the frame, traceback and
// failure conventions that every body shares.
#pragma once

#include <Python.h>

namespace field_test {

// Enough slots for the largest routine (eight parameters).
inline constexpr int kMaxLocals = 8;

struct Routine;

// One running call of a routine body.
struct Activation {
  Routine* routine;
  PyFrameObject* frame;
  PyThreadState* tstate;
  PyObject** values;  // parameters then locals; owned references or null
  PyObject* globals;  // the module's dictionary (borrowed, kept by the module)
  const int* breaker;  // non-zero when the interpreter wants attention
  int error_line;      // the line a failing step reports
};

// A body returns 0 when it completes, or -1 with an exception set and
// `error_line` naming the failing step.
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
  PyObject* weakreflist;
  PyFrameObject* idle_frame;  // kept for the next call; only ours refers to it
  Py_ssize_t nparams;
  Py_ssize_t ndefaults;
  int nlocals;
};

extern PyTypeObject RoutineType;

int routine_type_ready();

// New routine object, or null with an exception set. `qualname` may be null.
PyObject* make_routine(Body body, PyObject* name, PyObject* qualname,
                       PyCodeObject* code, PyObject* defaults, PyObject* module);

// Binding entry points (the vectorcall protocol and the call slot).
PyObject* routine_vectorcall(PyObject* self, PyObject* const* args,
                             size_t nargsf, PyObject* kwnames);
PyObject* routine_call(PyObject* self, PyObject* args, PyObject* kwargs);

// Runs the body with bound values (owned references; all are released).
PyObject* run_routine(Routine* r, PyObject** values);

// Extends the pending exception's traceback by an entry for `frame` at
// `line`, unless the first entry already belongs to that frame.
void add_traceback_entry(PyFrameObject* frame, int line);

// Makes a bare AssertionError pending, its context the handled exception.
// Returns -1 when the AssertionError could not be made (another exception,
// such as MemoryError, is pending instead).
int raise_check_failure();

// Frames that are the thread's current frame while a body runs.
PyFrameObject* new_frame(PyThreadState* tstate, PyCodeObject* code,
                         PyObject* globals);
void push_frame(PyThreadState* tstate, PyFrameObject* frame);
void pop_frame(PyThreadState* tstate, PyFrameObject* frame);
void set_line(PyFrameObject* frame, int line);

// Lets waiting signal handlers, pending calls, other threads and
// asynchronous exceptions in between the passes of a loop. Returns -1 with
// an exception set when one of them fails.
int service_interpreter(PyThreadState* tstate);

// The flag that tells whether the interpreter wants attention: cheap enough
// to read after every pass. Where it cannot be found, a flag that is always
// set, so that every pass is serviced.
const int* attention_flag(PyThreadState* tstate);

inline int service_if_asked(const Activation& a) {
  return __atomic_load_n(a.breaker, __ATOMIC_RELAXED) ? service_interpreter(a.tstate) : 0;
}

}  // namespace field_test
