/* The interpreter's pending work, done between the passes of a loop as the
 * evaluation loop does it between instructions. */
#include "internal.h"

#if FT_EVAL_BREAKER_PER_THREAD

int interp_attention_wanted(PyThreadState* ts) {
  /* The word's high bits are a version, not requests. */
  return (_Py_atomic_load_uintptr_relaxed(&ts->eval_breaker) & _PY_EVAL_EVENTS_MASK) != 0;
}

#else

int interp_attention_wanted(PyThreadState* ts) {
  return _Py_atomic_load_relaxed(&ts->interp->ceval.eval_breaker);
}

/* The eval breaker summarises the requests; after one is withdrawn it is
 * worked out again, or every later check would take the slow path. Mirrors
 * COMPUTE_EVAL_BREAKER of ceval_gil.c (CPython 3.11 and 3.12). */
static void recompute_breaker(PyInterpreterState* interp) {
  struct _ceval_runtime_state* runtime = &_PyRuntime.ceval;
  struct _ceval_state* ceval = &interp->ceval;
#  if FT_EVAL_BREAKER_312
  /* Every request counts, whichever thread may serve it: a request kept
   * too long costs one more slow pass, one lost would wait indefinitely. */
  int wanted = _Py_atomic_load_relaxed(&ceval->gil_drop_request) |
               _Py_atomic_load_relaxed(&runtime->signals_pending) |
               _Py_atomic_load_relaxed(&ceval->pending.calls_to_do) |
               _Py_atomic_load_relaxed(&runtime->pending_mainthread.calls_to_do) |
               _Py_atomic_load_relaxed(&ceval->gc_scheduled) | ceval->pending.async_exc;
#  else
  int wanted = _Py_atomic_load_relaxed(&ceval->gil_drop_request) |
               (_Py_atomic_load_relaxed(&runtime->signals_pending) &&
                _Py_ThreadCanHandleSignals(interp)) |
               (_Py_atomic_load_relaxed(&ceval->pending.calls_to_do) &&
                _Py_ThreadCanHandlePendingCalls()) |
               ceval->pending.async_exc;
#  endif
  _Py_atomic_store_relaxed(&ceval->eval_breaker, wanted != 0);
}

#endif

int interp_service(PyThreadState* ts) {
#if FT_HANDLE_PENDING_EXPORTED
  return _Py_HandlePending(ts);
#else
  /* Mirrors eval_frame_handle_pending of ceval.c (CPython 3.11) and
   * _Py_HandlePending (3.12): signal handlers first, then the pending
   * calls, a request to hand over the lock, an asynchronous exception. */
  if (Py_MakePendingCalls() < 0) return -1;
  if (_Py_atomic_load_relaxed(&ts->interp->ceval.gil_drop_request)) {
    PyThreadState* saved = PyEval_SaveThread();
    PyEval_RestoreThread(saved);
  }
  PyObject* exc = ts->async_exc;
  if (exc != NULL) {
    ts->async_exc = NULL;
    ts->interp->ceval.pending.async_exc = 0; /* guarded by the lock */
    recompute_breaker(ts->interp);
    PyErr_SetNone(exc);
    Py_DECREF(exc);
    return -1;
  }
  return 0;
#endif
}
