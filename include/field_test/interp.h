// The only place that touches the interpreter's private structures: frame
// objects, interpreter frames, the thread's frame chain and the eval-breaker
// flags. Everything else in the module uses the public C API. A new
// interpreter version should need changes here and nowhere else.
#pragma once

#include <Python.h>
#include <frameobject.h>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "field_test's frame handling is written for CPython 3.11"
#endif

#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
#undef Py_BUILD_CORE

#include <cstdint>

namespace field_test::interp {

inline _PyInterpreterFrame* data(PyFrameObject* f) { return f->f_frame; }

inline void set_line(PyFrameObject* f, int line) { f->f_lineno = line; }

// The frame's builtins are the interpreter's builtins dictionary, whatever
// the module's __builtins__ entry holds. The reference is borrowed, as the
// interpreter's own frames borrow theirs; the caller keeps the dictionary.
inline void set_builtins(PyFrameObject* f, PyObject* builtins) { f->f_frame->f_builtins = builtins; }

// Makes an idle frame look new: no tracer, no back link, no locals, no
// cached locals dictionary, the first line current.
inline void reset(PyFrameObject* f, int line) {
  _PyInterpreterFrame* fr = f->f_frame;
  PyObject* back = reinterpret_cast<PyObject*>(f->f_back);
  PyObject* trace = f->f_trace;
  PyObject* locals = fr->f_locals;
  f->f_back = nullptr;
  f->f_trace = nullptr;
  fr->f_locals = nullptr;
  f->f_trace_lines = 1;
  f->f_trace_opcodes = 0;
  f->f_fast_as_locals = 0;
  f->f_lineno = line;
  int n = fr->f_code->co_nlocalsplus;
  for (int i = 0; i < n; i++) Py_CLEAR(fr->localsplus[i]);
  fr->stacktop = n;  // frame.clear() leaves it at 0
  Py_XDECREF(back);
  Py_XDECREF(trace);
  Py_XDECREF(locals);
}

// Links the frame in front of the thread's current frame. While linked, the
// frame data belongs to the thread, so the collector does not look inside.
inline void push(PyThreadState* ts, PyFrameObject* f) {
  _PyInterpreterFrame* fr = f->f_frame;
  fr->frame_obj = f;
  fr->owner = FRAME_OWNED_BY_THREAD;
  fr->previous = ts->cframe->current_frame;
  ts->cframe->current_frame = fr;
}

// Unlinks it again; the frame object owns its data from here on. frame_obj
// must be cleared, or the collector sees the frame refer to itself.
inline void pop(PyThreadState* ts, PyFrameObject* f) {
  _PyInterpreterFrame* fr = f->f_frame;
  ts->cframe->current_frame = fr->previous;
  fr->previous = nullptr;
  fr->owner = FRAME_OWNED_BY_FRAME_OBJECT;
  fr->frame_obj = nullptr;
}

// Moves owned values into the local slots of a detached frame, so that the
// interpreter's own f_locals machinery reports them.
inline void store_locals(PyFrameObject* f, PyObject** values, int n) {
  _PyInterpreterFrame* fr = f->f_frame;
  PyObject* locals = fr->f_locals;
  fr->f_locals = nullptr;  // the next read builds a fresh dictionary
  for (int i = 0; i < n; i++) {
    PyObject* old = fr->localsplus[i];
    fr->localsplus[i] = values[i];
    values[i] = nullptr;
    Py_XDECREF(old);
  }
  fr->stacktop = fr->f_code->co_nlocalsplus;
  Py_XDECREF(locals);
}

// The head of PyInterpreterState up to the eval-breaker flags, as laid out
// by 3.11 (the real header needs C11 atomics and cannot be compiled as C++).
// `layout_ok` checks it against values the public API reports.
struct InterpreterHead {
  PyInterpreterState* next;
  struct {
    uint64_t next_unique_id;
    PyThreadState* head;
    long count;
    size_t stacksize;
  } threads;
  void* runtime;
  int64_t id;
  int64_t id_refcount;
  int requires_idref;
  void* id_mutex;
  int initialized;
  int finalizing;
  bool is_static;
  struct {
    int recursion_limit;
    int eval_breaker;
    int gil_drop_request;
    struct {
      void* lock;
      int calls_to_do;
      int async_exc;
    } pending;
  } ceval;
};

inline InterpreterHead* head(PyThreadState* ts) {
  return reinterpret_cast<InterpreterHead*>(ts->interp);
}

inline bool layout_ok(PyThreadState* ts) {
  InterpreterHead* h = head(ts);
  return h->threads.head == PyInterpreterState_ThreadHead(ts->interp) &&
         h->ceval.recursion_limit == Py_GetRecursionLimit();
}

inline const int* eval_breaker_flag(PyThreadState* ts) { return &head(ts)->ceval.eval_breaker; }

inline bool gil_drop_request(PyThreadState* ts) {
  return __atomic_load_n(&head(ts)->ceval.gil_drop_request, __ATOMIC_RELAXED) != 0;
}

// Takes the exception posted to this thread, as the eval loop does. The
// interpreter-wide request flag is cleared only where the layout is known.
inline PyObject* take_async_exc(PyThreadState* ts, bool layout_known) {
  PyObject* exc = ts->async_exc;
  if (exc != nullptr) {
    ts->async_exc = nullptr;
    if (layout_known) head(ts)->ceval.pending.async_exc = 0;  // guarded by the GIL
  }
  return exc;
}

}  // namespace field_test::interp
