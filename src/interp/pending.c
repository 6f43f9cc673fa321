/* The interpreter's pending work, done between the passes of a loop as the
 * evaluation loop does it between instructions. */
#include "internal.h"
#include "field_test/compiler.h"

#if FT_EVAL_BREAKER_PER_THREAD

int interp_attention_wanted(PyThreadState* ts) {
  /* The word's high bits are a version, not requests. */
  return (_Py_atomic_load_uintptr_relaxed(&ts->eval_breaker) & _PY_EVAL_EVENTS_MASK) != 0;
}

#else

int interp_attention_wanted(PyThreadState* ts) {
  if (!ft_layout_verified) return 1;
  return _Py_atomic_load_relaxed(&ts->interp->ceval.eval_breaker);
}

/* Where the ceval block may have moved (layout.c): signal handlers, the
 * pending calls, a scheduled collection (3.12) and a turn for the other
 * threads after every pass. An asynchronous exception is left to the
 * evaluation loop, which alone can withdraw its request. */
static FT_NOINLINE int service_publicly(void) {
  if (Py_MakePendingCalls() < 0) return -1;
#  if !FT_COLLECTS_AT_ALLOCATION
  if (PyErr_CheckSignals() < 0) return -1;
#  endif
  PyThreadState* saved = PyEval_SaveThread();
  PyEval_RestoreThread(saved);
  return 0;
}

#endif

int interp_service(PyThreadState* ts) {
#if FT_HANDLE_PENDING_EXPORTED
  return _Py_HandlePending(ts);
#else
  /* The evaluation loop's own servicing is not exported (3.11, 3.12). In
   * its order: signal handlers and pending calls, a scheduled collection
   * (3.12), a request to hand over the lock, an asynchronous exception.
   * The breaker summarises requests kept partly in the runtime state, whose
   * layout may differ between patch releases, so it is never worked out
   * here: the interpreter works it out again when a thread takes the lock
   * (take_gil), and when the main thread runs its signal handlers. */
  if (!ft_layout_verified) return service_publicly();
  struct _ceval_state* ceval = &ts->interp->ceval;
  if (Py_MakePendingCalls() < 0) return -1;
  int withdrawn = 0;
#  if !FT_COLLECTS_AT_ALLOCATION
  if (_Py_atomic_load_relaxed(&ceval->gc_scheduled)) {
    /* PyErr_CheckSignals runs the scheduled collection first, and leaves
     * the request withdrawn but the breaker set. */
    withdrawn = 1;
    if (PyErr_CheckSignals() < 0) return -1;
  }
#  endif
  PyObject* exc = ts->async_exc;
  if (exc != NULL) {
    ts->async_exc = NULL;
    ceval->pending.async_exc = 0; /* guarded by the lock */
    withdrawn = 1;
  }
  if (withdrawn || _Py_atomic_load_relaxed(&ceval->gil_drop_request)) {
    PyThreadState* saved = PyEval_SaveThread();
    PyEval_RestoreThread(saved);
  }
  if (exc != NULL) {
    PyErr_SetNone(exc);
    Py_DECREF(exc);
    return -1;
  }
  return 0;
#endif
}
