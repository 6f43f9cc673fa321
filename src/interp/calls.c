/* Calls from the routines into Python code, made the way the interpreter's
 * own specialised CALL instructions make them: for a plain Python function
 * the frame is pushed on the thread's data stack, its locals filled, and the
 * evaluation loop entered directly. Everything else, and every case the
 * interpreter itself would treat specially, takes the ordinary vectorcall
 * path. */
#include "internal.h"
#include "field_test/compiler.h"

#include <string.h>

/* Code that the direct path leaves to the ordinary call: keyword-only
 * parameters, generators and coroutines (their frames live in the generator),
 * and code that is not a function body. */
#define FT_SPECIAL_CODE (CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR | CO_ITERABLE_COROUTINE)

static int frame_size(PyCodeObject* code) {
#if FT_CODE_FRAMESIZE
  return code->co_framesize;
#else
  /* _PyFrame_NumSlotsForCodeObject (CPython 3.11) */
  return code->co_nlocalsplus + code->co_stacksize + FRAME_SPECIALS_SIZE;
#endif
}

/* --- Whose code a function runs ---------------------------------------- */

/* A function is entered directly only while its vectorcall is the one the
 * interpreter gives every function it makes, where the interpreter's own
 * calls make that test: an extension may install its own
 * (PyFunction_SetVectorcall), which must then run. */
#if !FT_CALL_HONOURS_VECTORCALL
static inline int runs_own_vectorcall(PyFunctionObject* func) {
  (void)func;
  return 1;
}
#elif FT_FUNCTION_VECTORCALL_EXPORTED
static inline int runs_own_vectorcall(PyFunctionObject* func) {
  return func->vectorcall == _PyFunction_Vectorcall;
}
#else
/* Learned from a function made for the purpose, the first time it is
 * needed: a function pointer, the same for every interpreter in the
 * process, not an object. */
static vectorcallfunc function_vectorcall;

static FT_NOINLINE int learn_function_vectorcall(void) {
  PyObject* globals = PyDict_New();
  PyCodeObject* code = globals ? PyCode_NewEmpty("", "", 0) : NULL;
  PyObject* func = code ? PyFunction_New((PyObject*)code, globals) : NULL;
  /* Threads that learn it at once all store the same pointer. */
  if (func != NULL) FT_ATOMIC_STORE_PTR_RELAXED(function_vectorcall, ((PyFunctionObject*)func)->vectorcall);
  Py_XDECREF(func);
  Py_XDECREF(code);
  Py_XDECREF(globals);
  return func != NULL ? 0 : -1;
}

static inline int runs_own_vectorcall(PyFunctionObject* func) {
  vectorcallfunc own = FT_ATOMIC_LOAD_PTR_RELAXED(function_vectorcall);
  if (own == NULL) {
    if (learn_function_vectorcall() < 0) return -1;
    own = FT_ATOMIC_LOAD_PTR_RELAXED(function_vectorcall);
  }
  return FT_ATOMIC_LOAD_PTR_RELAXED(func->vectorcall) == own;
}
#endif

/* A function's code and defaults, read atomically where another thread
 * may set them (see call_direct for why a borrowed read is enough). */
static inline PyCodeObject* func_code_of(PyFunctionObject* func) {
  return (PyCodeObject*)FT_ATOMIC_LOAD_PTR_RELAXED(func->func_code);
}

static inline PyObject* func_defaults_of(PyFunctionObject* func) {
  return FT_ATOMIC_LOAD_PTR_RELAXED(func->func_defaults);
}

/* --- Native re-entry ------------------------------------------------------ */

#if FT_NO_C_RECURSION_LIMIT
/* Routine calls under way on this thread's C stack. Each one that calls
 * back into the routines from a field method takes the evaluation loop and
 * the routine's own C frames again, while the interpreted routine would
 * take neither, so a Python recursion limit raised high would let the C
 * stack run out first. This limit, like the C recursion limit of later
 * interpreters, stops that well before. */
#  define FT_NATIVE_DEPTH_MAX 1000
static FT_THREAD_LOCAL int native_depth;
#endif

int interp_enter_call(const char* where) {
#if FT_NO_C_RECURSION_LIMIT
  if (native_depth >= FT_NATIVE_DEPTH_MAX) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return -1;
  }
#endif
  if (Py_EnterRecursiveCall(where)) return -1;
#if FT_NO_C_RECURSION_LIMIT
  native_depth++;
#endif
  return 0;
}

void interp_leave_call(void) {
#if FT_NO_C_RECURSION_LIMIT
  native_depth--;
#endif
  Py_LeaveRecursiveCall();
}

/* --- Direct calls ----------------------------------------------------------- */

#if !FT_EVAL_POPS_FRAME
/* 3.11's caller clears and pops the frame after the evaluation loop returns
 * (_PyEvalFrameClearAndPop, CPython 3.11); the loop does it itself from 3.12
 * on. This mirrors 3.11's _PyFrame_Clear, including handing the frame's data
 * to a frame object that outlives the call (take_ownership), and the pop's
 * fast path: the frame was pushed inside the current chunk, so it is never
 * a chunk's first frame. */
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

/* Runs the pushed frame as the interpreter runs a frame it pushed: through
 * the evaluation function an extension may have installed (PEP 523), read
 * from the interpreter state only where its layout is known to be the
 * module's (3.13+, layout.c), else through the exported accessor. */
static inline PyObject* run_frame(PyThreadState* ts, _PyInterpreterFrame* frame) {
#if FT_DEBUG_OFFSETS
  if (ft_layout_verified) return _PyEval_EvalFrame(ts, frame, 0);
#endif
  return _PyInterpreterState_GetEvalFrameFunc(ts->interp)(ts, frame, 0);
}

/* The code held while the dictionary for **kwargs is made. On a
 * free-threaded build as the interpreter's own C code holds an object
 * across a call: a code object's count is deferred, so the threads that
 * call one function (logging.info) do not all write it. */
#if FT_FREE_THREADED
typedef _PyCStackRef code_hold;
static inline void hold_code(PyThreadState* ts, code_hold* held, PyCodeObject* code) {
  _PyThreadState_PushCStackRef(ts, held);
  held->ref = PyStackRef_FromPyObjectNew((PyObject*)code);
}
static inline void release_code(PyThreadState* ts, code_hold* held) {
  _PyThreadState_PopCStackRef(ts, held);
}
#else
typedef PyCodeObject* code_hold;
static inline void hold_code(PyThreadState* ts, code_hold* held, PyCodeObject* code) {
  (void)ts;
  *held = (PyCodeObject*)Py_NewRef((PyObject*)code);
}
static inline void release_code(PyThreadState* ts, code_hold* held) {
  (void)ts;
  Py_DECREF(*held);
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
 * dictionary when the code takes them. Nothing from the function's
 * __code__ check to the frame push may run code or allocate: the frame
 * takes the function's code (and the defaults it reads) as they are now.
 *
 * On a free-threaded build that also makes the borrowed reads of the
 * function's code and defaults safe by the interpreter's own rule for its
 * CALL: their setters change them with every other thread stopped, and
 * nothing here reaches a point where this thread could be stopped before
 * the frame holds its references (the function's, the code's, and every
 * default's). The reads themselves are atomic. */
static FT_ALWAYS_INLINE PyObject* call_direct(
    PyThreadState* ts, PyFunctionObject* func, PyCodeObject* code, PyObject* self,
    PyObject* const* args, Py_ssize_t total, PyObject* extra, PyObject* kwargs, int taken) {
  int argcount = code->co_argcount;
  Py_ssize_t placed = total < argcount ? total : argcount;
  int filled = argcount + (extra != NULL) + (kwargs != NULL);
#if FT_FREE_THREADED
  /* The frame's reference: a function with deferred reference counting (a
   * class's or a module's) is not counted, as the interpreter's own frames
   * hold it. */
  _PyInterpreterFrame* frame = _PyFrame_PushUnchecked(
      ts,
      taken ? PyStackRef_FromPyObjectSteal((PyObject*)func) : PyStackRef_FromPyObjectNew((PyObject*)func),
      filled, ts->current_frame);
#elif FT_FRAME_PUSH_TAKES_PREVIOUS
  if (!taken) Py_INCREF(func); /* the frame's reference */
  _PyInterpreterFrame* frame =
      _PyFrame_PushUnchecked(ts, PyStackRef_FromPyObjectSteal((PyObject*)func), filled,
                             ts->current_frame);
#elif FT_FRAME_PUSH_UNCHECKED
  if (!taken) Py_INCREF(func); /* the frame's reference */
  _PyInterpreterFrame* frame = _PyFrame_PushUnchecked(ts, func, filled);
#else
  if (!taken) Py_INCREF(func); /* the frame's reference */
  /* _PyThreadState_BumpFramePointer and _PyFrame_InitializeSpecials, then
   * the unfilled locals cleared, as 3.11's _PyEvalFramePushAndInit does. */
  _PyInterpreterFrame* frame = (_PyInterpreterFrame*)ts->datastack_top;
  ts->datastack_top += frame_size(code);
  _PyFrame_InitializeSpecials(frame, func, NULL, code->co_nlocalsplus);
  if (frame->f_code != code) {
    /* The function's __code__ was rebound while *args or **kwargs was
     * made; the call runs the code it began with, as 3.11's own does. */
    Py_SETREF(frame->f_code, (PyCodeObject*)Py_NewRef(code));
    frame->prev_instr = _PyCode_CODE(code) - 1;
  }
  for (int i = filled; i < code->co_nlocalsplus; i++) frame->localsplus[i] = NULL;
#endif
  /* self, when given, takes the first slot and the arguments the slots
   * after it. The frame's side moves, never the caller's: a pointer in
   * front of the caller's array would be undefined. */
  __typeof__(frame->localsplus[0])* to = frame->localsplus;
  Py_ssize_t n = placed;
  if (self != NULL && placed > 0) {
    *to++ = FT_LOCAL_NEW(self);
    n--;
  }
  for (Py_ssize_t k = 0; k < n; k++) to[k] = FT_LOCAL_NEW(args[k]);
  int i = (int)placed;
  if (i < argcount) {
    /* The rest come from the defaults, which belong to the last parameters. */
    PyObject* defaults = func_defaults_of(func);
    Py_ssize_t first_default = argcount - PyTuple_GET_SIZE(defaults);
    for (; i < argcount; i++)
      frame->localsplus[i] = FT_LOCAL_NEW(PyTuple_GET_ITEM(defaults, i - first_default));
  }
  if (extra != NULL) frame->localsplus[i++] = FT_LOCAL(extra);
  if (kwargs != NULL) frame->localsplus[i++] = FT_LOCAL(kwargs);
#if FT_EVAL_POPS_FRAME
  return run_frame(ts, frame);
#else
  PyObject* result = run_frame(ts, frame);
  clear_and_pop(ts, frame);
  return result;
#endif
}

/* The interpreter's own empty tuple, a new reference: *args of a call
 * given exactly the positional parameters. Through the exported call, which
 * hands out the static singleton and cannot fail: where the singleton lies
 * inside the runtime state moves between patch releases (3.13.0 and 3.13.18
 * differ), and one wheel serves every patch release. */
static inline PyObject* empty_tuple(void) { return PyTuple_New(0); }

/* The k-th positional argument of self (if not null) followed by args. */
static PyObject* positional(PyObject* self, PyObject* const* args, Py_ssize_t k) {
  return self == NULL ? args[k] : k == 0 ? self : args[k - 1];
}

/* The ordinary call: a spare slot, then self and the arguments, as
 * vectorcall allows. The arguments are copied one by one: a copy of a
 * length known only at run time is otherwise compiled to a string
 * instruction (rep movsq) whose start-up, paid on every call, cost more
 * than the call itself in the display loop of C-callable fields. */
_Static_assert(INTERP_CALL_ARGS_MAX == 8, "call_ordinary copies at most 8 arguments");
static FT_ALWAYS_INLINE PyObject* call_ordinary(PyObject* callable,
                                                                     PyObject* self,
                                                                     PyObject* const* args,
                                                                     Py_ssize_t nargs) {
  PyObject* argv[2 + INTERP_CALL_ARGS_MAX];
  argv[1] = self;
  PyObject** to = argv + 1 + (self != NULL);
  switch (nargs) {
    case 8: to[7] = args[7]; FT_FALLTHROUGH;
    case 7: to[6] = args[6]; FT_FALLTHROUGH;
    case 6: to[5] = args[5]; FT_FALLTHROUGH;
    case 5: to[4] = args[4]; FT_FALLTHROUGH;
    case 4: to[3] = args[3]; FT_FALLTHROUGH;
    case 3: to[2] = args[2]; FT_FALLTHROUGH;
    case 2: to[1] = args[1]; FT_FALLTHROUGH;
    case 1: to[0] = args[0]; FT_FALLTHROUGH;
    default: break;
  }
  size_t n = (size_t)nargs + (self != NULL);
  return PyObject_Vectorcall(callable, argv + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
}

/* Whether the code can be entered directly for `total` arguments with
 * `defaults`, and its frame fits in the thread's data stack. */
static inline int enterable(PyThreadState* ts, PyCodeObject* code, PyObject* defaults,
                            Py_ssize_t total) {
  int flags = code->co_flags;
  int argcount = code->co_argcount;
  Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
  return (flags & (CO_OPTIMIZED | FT_SPECIAL_CODE)) == CO_OPTIMIZED &&
         code->co_kwonlyargcount == 0 && total + ndefaults >= argcount &&
         (total <= argcount || (flags & CO_VARARGS)) &&
         _PyThreadState_HasStackSpace(ts, frame_size(code));
}

/* The direct call of a function that takes *args or **kwargs: they are made
 * before the frame is pushed, so that a failure leaves nothing to undo. An
 * allocation may run a collection (3.11 collects at once), whose finalizers
 * may rebind the function's __code__ or __defaults__ or replace its
 * vectorcall. Our own reference keeps the code that was checked alive
 * across the allocations (globals and builtins cannot be rebound on a
 * function, which the caller holds; the defaults are read only after the
 * allocations), and the function is checked again after them. As in 3.11's
 * own call, which reads the code before it makes *args and **kwargs and the
 * defaults after, the call runs the code it began with and the defaults of
 * the moment; if those no longer cover the parameters, or anything else
 * changed, the ordinary call makes the call (and raises what the
 * interpreter raises). */
static FT_NOINLINE PyObject* call_packing(PyThreadState* ts, PyFunctionObject* func,
                                                       PyCodeObject* code, PyObject* self,
                                                       PyObject* const* args, Py_ssize_t nargs) {
  Py_ssize_t total = nargs + (self != NULL);
  int flags = code->co_flags;
  int argcount = code->co_argcount;
  Py_INCREF(code);
  PyObject* extra = NULL;
  PyObject* kwargs = NULL;
  PyObject* result = NULL;
  if (flags & CO_VARARGS) {
    Py_ssize_t n = total > argcount ? total - argcount : 0;
    extra = PyTuple_New(n);
    if (extra == NULL) goto done;
    for (Py_ssize_t k = 0; k < n; k++)
      PyTuple_SET_ITEM(extra, k, Py_NewRef(positional(self, args, argcount + k)));
  }
  if (flags & CO_VARKEYWORDS) {
    kwargs = PyDict_New();
    if (kwargs == NULL) goto done;
  }
  int own = runs_own_vectorcall(func);
  if (own < 0) goto done;
  PyObject* defaults = func_defaults_of(func);
  Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
  if (own && total + ndefaults >= argcount && _PyThreadState_HasStackSpace(ts, frame_size(code)) &&
      (FT_COLLECTS_AT_ALLOCATION || func_code_of(func) == code)) {
    result = call_direct(ts, func, code, self, args, total, extra, kwargs, 0);
    extra = kwargs = NULL; /* the frame took them */
  } else {
    Py_XDECREF(extra);
    Py_XDECREF(kwargs);
    extra = kwargs = NULL;
    result = call_ordinary((PyObject*)func, self, args, nargs);
  }
done:
  Py_XDECREF(extra);
  Py_XDECREF(kwargs);
  Py_DECREF(code);
  return result;
}

/* The common case, as the interpreter's own CALL specialises it: a plain
 * function given its leading positional parameters, the rest from its
 * trailing defaults, with room for its frame. 1 when the call can be made
 * directly, 0 when it takes another path (too many or too few arguments
 * take the ordinary call, which raises the interpreter's TypeError), -1
 * with an exception set. */
static FT_ALWAYS_INLINE int plain_direct(PyThreadState* ts,
                                                              PyFunctionObject* func,
                                                              Py_ssize_t total) {
  int own = runs_own_vectorcall(func);
  if (own <= 0) return own;
  PyCodeObject* code = func_code_of(func);
  if ((code->co_flags & (CO_OPTIMIZED | FT_SPECIAL_CODE | CO_VARARGS | CO_VARKEYWORDS)) !=
          CO_OPTIMIZED ||
      code->co_kwonlyargcount != 0 || !_PyThreadState_HasStackSpace(ts, frame_size(code)))
    return 0;
  Py_ssize_t missing = code->co_argcount - total;
  if (missing == 0) return 1;
  PyObject* defaults = func_defaults_of(func);
  return missing > 0 && defaults != NULL && missing <= PyTuple_GET_SIZE(defaults);
}

/* Every other call of a function: one taking *args or **kwargs, or given
 * arguments that its parameters do not take. */
static FT_NOINLINE PyObject* call_function_other(PyThreadState* ts,
                                                               PyFunctionObject* func,
                                                               PyObject* self,
                                                               PyObject* const* args,
                                                               Py_ssize_t nargs) {
  int own = runs_own_vectorcall(func);
  if (own < 0) return NULL;
  PyCodeObject* code = func_code_of(func);
  Py_ssize_t total = nargs + (self != NULL);
  int shape = code->co_flags & (CO_OPTIMIZED | FT_SPECIAL_CODE | CO_VARARGS | CO_VARKEYWORDS);
  if (!own || code->co_kwonlyargcount != 0) {
    /* the ordinary call */
  } else if (shape == (CO_OPTIMIZED | CO_VARARGS | CO_VARKEYWORDS) &&
             code->co_argcount == total && _PyThreadState_HasStackSpace(ts, frame_size(code))) {
    /* f(a, *args, **kwargs) given just its parameters, as logging.info
     * is called: the empty tuple and a new dictionary for the rest.
     * While the dictionary is made the function keeps its code, or
     * call_packing works out what to do. */
    code_hold held;
    hold_code(ts, &held, code);
    PyObject* kwargs = PyDict_New();
    if (kwargs != NULL && func_code_of(func) == code &&
        (!FT_CALL_HONOURS_VECTORCALL || runs_own_vectorcall(func) == 1)) {
      release_code(ts, &held); /* the function still holds it */
      return call_direct(ts, func, code, self, args, total, empty_tuple(), kwargs, 0);
    }
    if (kwargs == NULL) {
      release_code(ts, &held);
      return NULL;
    }
    Py_DECREF(kwargs);
    PyObject* result = call_packing(ts, func, code, self, args, nargs);
    release_code(ts, &held);
    return result;
  } else if ((shape & (CO_VARARGS | CO_VARKEYWORDS)) &&
             enterable(ts, code, func_defaults_of(func), total)) {
    /* Any other function taking *args or **kwargs: out of line. */
    return call_packing(ts, func, code, self, args, nargs);
  }
  return call_ordinary((PyObject*)func, self, args, nargs);
}

/* `taken`: the caller's reference to callable is ours, handed to the frame
 * of a direct call or released after any other. */
static FT_ALWAYS_INLINE PyObject* call_any(PyThreadState* ts,
                                                                PyObject* callable,
                                                                PyObject* self,
                                                                PyObject* const* args,
                                                                Py_ssize_t nargs, int taken) {
  PyObject* result;
  if (!Py_IS_TYPE(callable, &PyFunction_Type)) {
    result = call_ordinary(callable, self, args, nargs);
  } else {
    PyFunctionObject* func = (PyFunctionObject*)callable;
    Py_ssize_t total = nargs + (self != NULL);
    int direct = plain_direct(ts, func, total);
    if (direct > 0)
      return call_direct(ts, func, func_code_of(func), self, args, total, NULL, NULL,
                         taken);
    result = direct < 0 ? NULL : call_function_other(ts, func, self, args, nargs);
  }
  if (taken) Py_DECREF(callable);
  return result;
}

PyObject* interp_call(PyThreadState* ts, PyObject* callable, PyObject* self,
                      PyObject* const* args, Py_ssize_t nargs) {
  return call_any(ts, callable, self, args, nargs, 0);
}

PyObject* interp_call_taking(PyThreadState* ts, PyObject* callable, PyObject* self,
                             PyObject* const* args, Py_ssize_t nargs) {
  return call_any(ts, callable, self, args, nargs, 1);
}

#if FT_FREE_THREADED
/* A call of an object read with no reference of ours (immortal or deferred,
 * see interp_read_method_admitted), made before this thread can reach a
 * safe point: a direct call's frame takes its own uncounted reference; any
 * other call first takes a counted one, before any code runs. */
PyObject* interp_call_admitted(PyThreadState* ts, PyObject* callable, PyObject* self,
                               PyObject* const* args, Py_ssize_t nargs) {
  if (Py_IS_TYPE(callable, &PyFunction_Type) &&
      FT_ATOMIC_LOAD_PTR_RELAXED(function_vectorcall) != NULL) {
    PyFunctionObject* func = (PyFunctionObject*)callable;
    Py_ssize_t total = nargs + (self != NULL);
    if (plain_direct(ts, func, total) > 0)
      return call_direct(ts, func, func_code_of(func), self, args, total, NULL, NULL, 0);
  }
  return call_any(ts, Py_NewRef(callable), self, args, nargs, 1);
}
#endif
