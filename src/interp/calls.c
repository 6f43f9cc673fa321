/* Calls from the routines into Python code, made the way the interpreter's
 * own specialised CALL instructions make them: for a plain Python function
 * the frame is pushed on the thread's data stack, its locals filled, and the
 * evaluation loop entered directly. Everything else, and every case the
 * interpreter itself would treat specially, takes the ordinary vectorcall
 * path. */
#include "internal.h"

#include <string.h>

/* Code that the direct path leaves to the ordinary call: keyword-only
 * parameters, generators and coroutines (their frames live in the generator),
 * and code that is not a function body. */
#define FT_SPECIAL_CODE (CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR | CO_ITERABLE_COROUTINE)

static int frame_size(PyCodeObject* code) {
#if FT_PY(3, 12)
  return code->co_framesize;
#else
  return code->co_nlocalsplus + code->co_stacksize + FRAME_SPECIALS_SIZE;
#endif
}

#if !FT_PY(3, 12)
/* 3.11's caller clears and pops the frame after the evaluation loop returns
 * (_PyEvalFrameClearAndPop); the loop does it itself from 3.12 on. This
 * mirrors _PyFrame_Clear, including handing the frame's data to a frame
 * object that outlives the call (take_ownership), and the pop's fast path:
 * the frame was pushed inside the current chunk, so it is never a chunk's
 * first frame. */
static void hand_to_frame_object(PyThreadState* ts, PyFrameObject* f, _PyInterpreterFrame* frame) {
  Py_ssize_t size = (char*)&frame->localsplus[frame->stacktop] - (char*)frame;
  memcpy(f->_f_frame_data, frame, size);
  frame = (_PyInterpreterFrame*)f->_f_frame_data;
  f->f_frame = frame;
  frame->owner = FRAME_OWNED_BY_FRAME_OBJECT;
  if (_PyFrame_IsIncomplete(frame))
    frame->prev_instr = _PyCode_CODE(frame->f_code) + frame->f_code->_co_firsttraceable;
  if (frame->previous != NULL) {
    /* The caller's frame is the thread's current frame again; the public
     * call skips incomplete frames and makes the frame object if needed,
     * as the interpreter's own walk does. */
    PyFrameObject* back = PyThreadState_GetFrame(ts);
    if (back == NULL)
      PyErr_Clear(); /* memory exhausted: the link is lost, as in the interpreter */
    else
      f->f_back = back;
    frame->previous = NULL;
  }
  if (!PyObject_GC_IsTracked((PyObject*)f)) PyObject_GC_Track((PyObject*)f);
}

static void clear_and_pop(PyThreadState* ts, _PyInterpreterFrame* frame) {
  ts->recursion_remaining--;
  PyFrameObject* f = frame->frame_obj;
  int owned_elsewhere = 0;
  if (f != NULL) {
    frame->frame_obj = NULL;
    if (Py_REFCNT(f) > 1) {
      hand_to_frame_object(ts, f, frame);
      owned_elsewhere = 1;
    }
    Py_DECREF(f);
  }
  if (!owned_elsewhere) {
    for (int i = 0; i < frame->stacktop; i++) Py_XDECREF(frame->localsplus[i]);
    Py_XDECREF(frame->f_locals);
    Py_DECREF(frame->f_func);
    Py_DECREF(frame->f_code);
  }
  ts->recursion_remaining++;
  ts->datastack_top = (PyObject**)frame;
}
#endif

/* A local slot's content: a reference taken over, or a new one. */
#if FT_STACK_REFS
#  define FT_LOCAL(value) PyStackRef_FromPyObjectSteal(value)
#  define FT_LOCAL_NEW(value) PyStackRef_FromPyObjectNew(value)
#else
#  define FT_LOCAL(value) (value)
#  define FT_LOCAL_NEW(value) Py_NewRef(value)
#endif

/* The direct call of self (if not null) followed by args; `extra` and
 * `kwargs` (owned, possibly null) are the *args tuple and **kwargs
 * dictionary when the code takes them. */
static inline __attribute__((always_inline)) PyObject* call_direct(
    PyThreadState* ts, PyFunctionObject* func, PyCodeObject* code,
                             PyObject* self, PyObject* const* args, Py_ssize_t total,
                             PyObject* extra, PyObject* kwargs) {
  int argcount = code->co_argcount;
  Py_ssize_t placed = total < argcount ? total : argcount;
  int filled = argcount + (extra != NULL) + (kwargs != NULL);
  Py_INCREF(func);
#if FT_PY(3, 14)
  _PyInterpreterFrame* frame =
      _PyFrame_PushUnchecked(ts, PyStackRef_FromPyObjectSteal((PyObject*)func), filled,
                             ts->current_frame);
#elif FT_PY(3, 12)
  _PyInterpreterFrame* frame = _PyFrame_PushUnchecked(ts, func, filled);
#else
  _PyInterpreterFrame* frame = (_PyInterpreterFrame*)ts->datastack_top;
  ts->datastack_top += frame_size(code);
  _PyFrame_InitializeSpecials(frame, func, NULL, code->co_nlocalsplus);
  for (int i = filled; i < code->co_nlocalsplus; i++) frame->localsplus[i] = NULL;
#endif
  int i = 0;
  if (self != NULL && placed > 0) {
    frame->localsplus[i++] = FT_LOCAL_NEW(self);
    args--;  /* args[i] is now the i-th positional argument */
  }
  for (; i < placed; i++) frame->localsplus[i] = FT_LOCAL_NEW(args[i]);
  if (i < argcount) {
    /* The rest come from the defaults, which belong to the last parameters. */
    PyObject* defaults = func->func_defaults;
    Py_ssize_t first_default = argcount - PyTuple_GET_SIZE(defaults);
    for (; i < argcount; i++)
      frame->localsplus[i] = FT_LOCAL_NEW(PyTuple_GET_ITEM(defaults, i - first_default));
  }
  if (extra != NULL) frame->localsplus[i++] = FT_LOCAL(extra);
  if (kwargs != NULL) frame->localsplus[i++] = FT_LOCAL(kwargs);
#if FT_PY(3, 12)
  return _PyEval_EvalFrame(ts, frame, 0);
#else
  PyObject* result = _PyEval_EvalFrame(ts, frame, 0);
  clear_and_pop(ts, frame);
  return result;
#endif
}

/* The empty tuple, made once (the interpreter's own, which it keeps). */
static PyObject* empty_tuple(void) {
  static PyObject* empty = NULL;
  if (empty == NULL) empty = PyTuple_New(0);
  return empty;
}

/* The k-th positional argument of self (if not null) followed by args. */
static PyObject* positional(PyObject* self, PyObject* const* args, Py_ssize_t k) {
  return self == NULL ? args[k] : k == 0 ? self : args[k - 1];
}

/* The direct call of a function when the interpreter would make it for
 * these arguments; null with *taken 0 when it would not. */
static __attribute__((noinline)) PyObject* try_direct(PyThreadState* ts, PyObject* callable,
                                                     PyObject* self,
                            PyObject* const* args, Py_ssize_t nargs, int* taken) {
  *taken = 0;
  PyFunctionObject* func = (PyFunctionObject*)callable;
  PyCodeObject* code = (PyCodeObject*)func->func_code;
  int flags = code->co_flags;
  int argcount = code->co_argcount;
  Py_ssize_t total = nargs + (self != NULL);
  Py_ssize_t ndefaults = func->func_defaults ? PyTuple_GET_SIZE(func->func_defaults) : 0;
  if ((flags & (CO_OPTIMIZED | FT_SPECIAL_CODE)) != CO_OPTIMIZED || code->co_kwonlyargcount != 0 ||
      total + ndefaults < argcount || (total > argcount && !(flags & CO_VARARGS)) ||
      !_PyThreadState_HasStackSpace(ts, frame_size(code)))
    return NULL;
  *taken = 1;
  /* The *args tuple and **kwargs dictionary are made before the frame is
   * pushed, so that a failure leaves nothing to undo. */
  PyObject* extra = NULL;
  PyObject* kwargs = NULL;
  if (flags & CO_VARARGS) {
    Py_ssize_t n = total > argcount ? total - argcount : 0;
    extra = n == 0 && empty_tuple() ? Py_NewRef(empty_tuple()) : PyTuple_New(n);
    if (extra == NULL) return NULL;
    for (Py_ssize_t k = 0; k < n; k++)
      PyTuple_SET_ITEM(extra, k, Py_NewRef(positional(self, args, argcount + k)));
  }
  if (flags & CO_VARKEYWORDS) {
    kwargs = PyDict_New();
    if (kwargs == NULL) {
      Py_XDECREF(extra);
      return NULL;
    }
  }
  return call_direct(ts, func, code, self, args, total, extra, kwargs);
}

PyObject* interp_call(PyThreadState* ts, PyObject* callable, PyObject* self,
                      PyObject* const* args, Py_ssize_t nargs) {
  if (Py_IS_TYPE(callable, &PyFunction_Type)) {
    PyFunctionObject* func = (PyFunctionObject*)callable;
    PyCodeObject* code = (PyCodeObject*)func->func_code;
    Py_ssize_t total = nargs + (self != NULL);
    /* The common case first, as the interpreter's own CALL specialises it:
     * a plain function given exactly its positional parameters. */
    int shape = code->co_flags & (CO_OPTIMIZED | FT_SPECIAL_CODE | CO_VARARGS | CO_VARKEYWORDS);
    if ((shape == CO_OPTIMIZED || shape == (CO_OPTIMIZED | CO_VARARGS | CO_VARKEYWORDS)) &&
        code->co_argcount == total && code->co_kwonlyargcount == 0 &&
        _PyThreadState_HasStackSpace(ts, frame_size(code))) {
      if (shape == CO_OPTIMIZED) return call_direct(ts, func, code, self, args, total, NULL, NULL);
      /* f(a, *args, **kwargs) given just its parameters, as logging.info is
       * called: an empty tuple and a new dictionary for the rest. */
      PyObject* kwargs = empty_tuple() ? PyDict_New() : NULL;
      if (kwargs == NULL) return NULL;
      return call_direct(ts, func, code, self, args, total, Py_NewRef(empty_tuple()), kwargs);
    }
    int taken;
    PyObject* result = try_direct(ts, callable, self, args, nargs, &taken);
    if (taken) return result;
  }
  /* A spare slot, then self and the arguments, as vectorcall allows. */
  PyObject* argv[2 + INTERP_CALL_ARGS_MAX];
  Py_ssize_t n = 0;
  if (self != NULL) argv[1 + n++] = self;
  for (Py_ssize_t k = 0; k < nargs; k++) argv[1 + n++] = args[k];
  return PyObject_Vectorcall(callable, argv + 1, (size_t)n | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
}
