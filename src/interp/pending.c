/* The interpreter's pending work, done between the passes of a loop as the
 * evaluation loop does it between instructions. */
#include "internal.h"

#if FT_EVAL_BREAKER_IN_INTERP

int interp_attention_wanted(PyThreadState* ts) {
  return _Py_atomic_load_relaxed(&ts->interp->ceval.eval_breaker);
}

/* The eval breaker summarises the requests; after one is withdrawn it is
 * worked out again, or every later check would take the slow path. */
static void recompute_breaker(PyInterpreterState* interp) {
  struct _ceval_runtime_state* runtime = &_PyRuntime.ceval;
  struct _ceval_state* ceval = &interp->ceval;
  _Py_atomic_store_relaxed(
      &ceval->eval_breaker,
      _Py_atomic_load_relaxed(&ceval->gil_drop_request) |
          (_Py_atomic_load_relaxed(&runtime->signals_pending) &&
           _Py_ThreadCanHandleSignals(interp)) |
          (_Py_atomic_load_relaxed(&ceval->pending.calls_to_do) &&
           _Py_ThreadCanHandlePendingCalls()) |
          ceval->pending.async_exc);
}

int interp_service(PyThreadState* ts) {
  /* Signal handlers first, then the pending calls. */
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
}

#endif
