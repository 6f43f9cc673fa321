/* Frames that the thread sees as current while a routine runs, the
 * traceback entries that name them, and the code objects they run. */
#include "internal.h"

static PyCodeObject* frame_code(_PyInterpreterFrame* fr) {
#if FT_FRAME_EXECUTABLE
  return _PyFrame_GetCode(fr);
#else
  return fr->f_code;
#endif
}

/* Local slot i: take what it holds (a strong reference or null) and leave
 * it holding `value` (stolen, may be null). */
static PyObject* swap_local(_PyInterpreterFrame* fr, int i, PyObject* value) {
#if FT_STACK_REFS
  _PyStackRef old = fr->localsplus[i];
  fr->localsplus[i] = value ? PyStackRef_FromPyObjectSteal(value) : PyStackRef_NULL;
  return PyStackRef_IsNull(old) ? NULL : PyStackRef_AsPyObjectSteal(old);
#else
  PyObject* old = fr->localsplus[i];
  fr->localsplus[i] = value;
  return old;
#endif
}

/* The value stack starts empty, right after the local slots. */
static void empty_stack(_PyInterpreterFrame* fr) {
  int n = frame_code(fr)->co_nlocalsplus;
#if FT_STACK_REFS
  fr->stackpointer = fr->localsplus + n;
#else
  fr->stacktop = n;
#endif
}


PyFrameObject* interp_frame_new(PyThreadState* ts, PyCodeObject* code, PyObject* globals,
                                PyObject* builtins) {
  PyFrameObject* f = PyFrame_New(ts, code, globals, NULL);
  if (f == NULL) return NULL;
  f->f_lineno = code->co_firstlineno;
  /* PyFrame_New takes the builtins from the globals' __builtins__ entry;
   * a routine's frame has the interpreter's own. Borrowed, as the
   * interpreter's frames borrow theirs. */
  f->f_frame->f_builtins = builtins;
  return f;
}

int interp_frame_renew(PyFrameObject* f) {
  if (Py_REFCNT(f) != 1) return 0;
  _PyInterpreterFrame* fr = f->f_frame;
  /* Everything is detached first and released last: a release may run
   * arbitrary code. */
  PyObject* held[4] = {(PyObject*)f->f_back, f->f_trace, fr->f_locals, NULL};
  f->f_back = NULL;
  f->f_trace = NULL;
  fr->f_locals = NULL;
  f->f_trace_lines = 1;
  f->f_trace_opcodes = 0;
#if FT_FRAME_FAST_AS_LOCALS
  f->f_fast_as_locals = 0;
#endif
#if FT_FRAME_EXTRA_LOCALS
  held[3] = f->f_extra_locals;
  f->f_extra_locals = NULL;
  Py_CLEAR(f->f_locals_cache);
#endif
#if FT_FRAME_OVERWRITTEN_LOCALS
  Py_CLEAR(f->f_overwritten_fast_locals);
#endif
  PyCodeObject* code = frame_code(fr);
  f->f_lineno = code->co_firstlineno;
  for (int i = 0; i < code->co_nlocalsplus; i++) Py_XDECREF(swap_local(fr, i, NULL));
  empty_stack(fr); /* frame.clear() leaves it empty of locals too */
  for (int i = 0; i < 4; i++) Py_XDECREF(held[i]);
  return 1;
}

#if FT_FREE_THREADED
/* Thread states are numbered one after another: consecutive threads take
 * consecutive slots. */
static inline PyFrameObject** idle_slot(PyThreadState* ts, PyFrameObject** slots) {
  return &slots[ts->id % INTERP_IDLE_FRAMES];
}

PyFrameObject* interp_frame_take_idle(PyThreadState* ts, PyFrameObject** slots) {
  return __atomic_exchange_n(idle_slot(ts, slots), NULL, __ATOMIC_ACQ_REL);
}

int interp_frame_keep_idle(PyThreadState* ts, PyFrameObject** slots, PyFrameObject* f) {
  PyFrameObject* empty = NULL;
  return __atomic_compare_exchange_n(idle_slot(ts, slots), &empty, f, 0, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED);
}
#else
PyFrameObject* interp_frame_take_idle(PyThreadState* ts, PyFrameObject** slots) {
  (void)ts;
  PyFrameObject* f = slots[0];
  slots[0] = NULL;
  return f;
}

int interp_frame_keep_idle(PyThreadState* ts, PyFrameObject** slots, PyFrameObject* f) {
  (void)ts;
  if (slots[0] != NULL) return 0;
  slots[0] = f;
  return 1;
}
#endif

/* While linked, the frame data belongs to the thread, so the collector does
 * not look inside it. */
void interp_frame_push(PyThreadState* ts, PyFrameObject* f) {
  _PyInterpreterFrame* fr = f->f_frame;
  fr->frame_obj = f;
  fr->owner = FRAME_OWNED_BY_THREAD;
#if FT_FRAME_CHAIN_IN_CFRAME
  fr->previous = ts->cframe->current_frame;
  ts->cframe->current_frame = fr;
#else
  fr->previous = ts->current_frame;
  ts->current_frame = fr;
#endif
}

/* The frame object owns its data again. frame_obj must be cleared, or the
 * collector sees the frame refer to itself. */
void interp_frame_pop(PyThreadState* ts, PyFrameObject* f) {
  _PyInterpreterFrame* fr = f->f_frame;
#if FT_FRAME_CHAIN_IN_CFRAME
  ts->cframe->current_frame = fr->previous;
#else
  ts->current_frame = fr->previous;
#endif
#if FT_LAST_PROFILED_FRAME
  _PyThreadState_UpdateLastProfiledFrame(ts, fr, fr->previous);
#endif
  fr->previous = NULL;
  fr->owner = FRAME_OWNED_BY_FRAME_OBJECT;
  fr->frame_obj = NULL;
}

/* Another thread may read the line meanwhile (sys._current_frames()), as it
 * reads the instruction of the interpreter's own running frames. */
void interp_frame_set_line(PyFrameObject* f, int line) { FT_ATOMIC_STORE_INT_RELAXED(f->f_lineno, line); }

void interp_frame_store_locals(PyFrameObject* f, PyObject** values, int n) {
  _PyInterpreterFrame* fr = f->f_frame;
  PyObject* locals = fr->f_locals;
  fr->f_locals = NULL; /* the next read builds a fresh dictionary */
  for (int i = 0; i < n; i++) {
    Py_XDECREF(swap_local(fr, i, values[i]));
    values[i] = NULL;
  }
  empty_stack(fr);
  Py_XDECREF(locals);
}

/* Mirrors tb_create_raw of traceback.c (CPython 3.11 to 3.14), with a line
 * of our own in place of one worked out from an instruction offset. */
PyObject* interp_traceback_new(PyObject* next, PyFrameObject* frame, int line) {
  PyTracebackObject* tb = PyObject_GC_New(PyTracebackObject, &PyTraceBack_Type);
  if (tb == NULL) return NULL;
  tb->tb_next = (PyTracebackObject*)Py_XNewRef(next);
  tb->tb_frame = (PyFrameObject*)Py_NewRef((PyObject*)frame);
  /* No instruction offset: the printers take the line as given. */
  tb->tb_lasti = -1;
  tb->tb_lineno = line;
  PyObject_GC_Track(tb);
  return (PyObject*)tb;
}

PyFrameObject* interp_traceback_frame(PyObject* tb) {
  return tb != NULL && PyTraceBack_Check(tb) ? ((PyTracebackObject*)tb)->tb_frame : NULL;
}

/* The location table below is written in the interpreter's own format
 * (Objects/locations.md, CPython 3.11 to 3.14): an entry's first byte is
 * 0x80 | kind << 3 | (code units - 1), and kind 15 means "no location". */
PyCodeObject* interp_code_new(int argcount, int nlocals, PyObject* varnames, int flags,
                              PyObject* filename, PyObject* name, int first_line) {
#if FT_RESUME_CACHE_ENTRY
  static const char bytes[] = {(char)RESUME, 0, (char)CACHE, 0, (char)NOP, 0};
  /* One location entry of kind 15 (no location) covering the three code units. */
  static const char no_location[] = {(char)0xfa};
#elif FT_CODE_RESUME_THEN_NOP
  static const char bytes[] = {(char)RESUME, 0, (char)NOP, 0};
  /* One location entry of kind 15 (no location) covering both code units. */
  static const char no_location[] = {(char)0xf9};
#else
  static const char bytes[] = {(char)RESUME, 0};
  static const char no_location[] = {(char)0xf8};
#endif
  PyObject* bytecode = PyBytes_FromStringAndSize(bytes, sizeof bytes);
  PyObject* linetable = PyBytes_FromStringAndSize(no_location, sizeof no_location);
  PyObject* exceptions = PyBytes_FromStringAndSize("", 0);
  PyObject* empty = PyTuple_New(0);
  PyCodeObject* code = NULL;
  if (bytecode != NULL && linetable != NULL && exceptions != NULL && empty != NULL)
#if FT_UNSTABLE_CODE_CONSTRUCTOR
    code = PyUnstable_Code_NewWithPosOnlyArgs(
#else
    code = PyCode_NewWithPosOnlyArgs(
#endif
        argcount, 0, 0, nlocals, 0, flags, bytecode, empty, empty, varnames, empty, empty,
        filename, name, name, first_line, linetable, exceptions);
  Py_XDECREF(bytecode);
  Py_XDECREF(linetable);
  Py_XDECREF(exceptions);
  Py_XDECREF(empty);
  return code;
}
