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
  /* No line of its own: the frame's line is its instruction's, which
   * stands on the first line wherever PyFrame_New left it. */
  f->f_lineno = 0;
  interp_frame_set_line(f, code->co_firstlineno);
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
  f->f_lineno = 0;
  interp_frame_set_line(f, code->co_firstlineno);
  for (int i = 0; i < code->co_nlocalsplus; i++) Py_XDECREF(swap_local(fr, i, NULL));
  empty_stack(fr); /* frame.clear() leaves it empty of locals too */
  for (int i = 0; i < 4; i++) Py_XDECREF(held[i]);
  return 1;
}

#if FT_FREE_THREADED
void interp_hold(PyThreadState* ts, PyObject* obj, interp_held* held) {
  _PyCStackRef* ref = (_PyCStackRef*)held;
  _PyThreadState_PushCStackRef(ts, ref);
  ref->ref = PyStackRef_FromPyObjectNew(obj);
}

/* Thread states are numbered one after another: consecutive threads take
 * consecutive slots. */
static inline PyFrameObject** idle_slot(PyThreadState* ts, PyFrameObject** slots) {
  return &slots[(1 + ts->id % INTERP_IDLE_SLOTS) * INTERP_IDLE_STRIDE];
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

/* Mirrors tb_create_raw of traceback.c (CPython 3.11 to 3.15), with a line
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

/* The code bytes of every code object made here, in code units, for a
 * code of N parameters:
 *
 *   RESUME (and its cache entry, FT_RESUME_CACHE_ENTRY)         first line
 *   the call: constant 0 called with the N parameters; RETURN    first line
 *   NOP of line first+1, NOP of line first+2, ... up to the last step line
 *
 * The NOP of line L is code unit step0(N) + (L - first line - 1), where
 * step0(N) = RESUME_UNITS + CALL_UNITS(N) + 1. Its location is L where a
 * step stands on L, none on a line without a step (so co_lines() names the
 * def line and the step lines only). While a routine runs, its frame's
 * instruction pointer stands at the NOP of the step it is running
 * (interp_lines_set), on the first line before the first step; every reader
 * of frames (f_lineno, tracebacks, faulthandler, tracemalloc, outside
 * profilers) works the line out from it. interp_line_offset gives the NOP's
 * offset in bytes. The NOPs are never executed: run by the interpreter (a
 * function made from the code, exec), the code calls constant 0, which
 * runs the body with that frame standing on the steps' NOPs
 * (interp_caller_frame), and returns what it returns. */
#if FT_RESUME_CACHE_ENTRY
#  define RESUME_UNITS 2
#else
#  define RESUME_UNITS 1
#endif
/* Constant 0 and the null, the parameters, then PRECALL (3.11) and CALL. */
#define CACHES(op) ((int)INLINE_CACHE_ENTRIES_##op)
#if FT_CALL_AFTER_PRECALL
#  define CALL_AT(n) (RESUME_UNITS + 2 + (n) + 1 + CACHES(PRECALL))
#else
#  define CALL_AT(n) (RESUME_UNITS + 2 + (n))
#endif
#define STEP0(n) (CALL_AT(n) + 1 + CACHES(CALL) + 1)
/* Where a new frame stands, on the first line: just past RESUME (and its
 * cache entry, which has no line of its own for a monitoring tool), or,
 * where the frame records the last instruction run, on RESUME itself. */
#if FT_FRAME_INSTR_PTR
#  define START_UNIT RESUME_UNITS
#else
#  define START_UNIT 0
#endif

/* The unit whose location is `line`, for the first line or a step line. */
static inline int line_unit(PyCodeObject* code, int line) {
  int first = code->co_firstlineno;
  return line == first ? START_UNIT : STEP0(code->co_argcount) + (line - first - 1);
}

int interp_line_offset(PyCodeObject* code, int line) {
  return line_unit(code, line) * (int)sizeof(_Py_CODEUNIT);
}

static inline _Py_CODEUNIT** frame_position(_PyInterpreterFrame* fr) {
#if FT_FRAME_INSTR_PTR
  return &fr->instr_ptr;
#else
  return &fr->prev_instr;
#endif
}

interp_lines interp_frame_lines(PyFrameObject* f) {
  _PyInterpreterFrame* fr = f->f_frame;
  PyCodeObject* code = frame_code(fr);
  interp_lines at;
  at.position = frame_position(fr);
  /* The address line 0 would have; only lines after the first are added
   * to it. */
  at.line0 = (uintptr_t)(_PyCode_CODE(code) + STEP0(code->co_argcount)) -
             (uintptr_t)(code->co_firstlineno + 1) * sizeof(_Py_CODEUNIT);
  return at;
}

void interp_lines_set(const interp_lines* at, int line) {
  /* Another thread may read the line meanwhile (sys._current_frames()), as
   * it reads the instruction of the interpreter's own running frames. */
  FT_ATOMIC_STORE_PTR_RELAXED(*(_Py_CODEUNIT**)at->position,
                              (_Py_CODEUNIT*)(at->line0 + (uintptr_t)line * sizeof(_Py_CODEUNIT)));
}

void interp_frame_set_line(PyFrameObject* f, int line) {
  _PyInterpreterFrame* fr = f->f_frame;
  PyCodeObject* code = frame_code(fr);
  FT_ATOMIC_STORE_PTR_RELAXED(*frame_position(fr), _PyCode_CODE(code) + line_unit(code, line));
}

/* The frame is a complete one of the interpreter's, owned by the thread,
 * that runs a code whose constant 0 is `runner` and stands on that code's
 * call (its PRECALL too, on 3.11). */
PyFrameObject* interp_caller_frame(PyThreadState* ts, PyObject* runner) {
#if FT_FRAME_CHAIN_IN_CFRAME
  _PyInterpreterFrame* fr = ts->cframe->current_frame;
#else
  _PyInterpreterFrame* fr = ts->current_frame;
#endif
  if (fr == NULL || fr->owner != FRAME_OWNED_BY_THREAD || _PyFrame_IsIncomplete(fr)) return NULL;
  PyObject* executable = (PyObject*)frame_code(fr);
  if (!PyCode_Check(executable)) return NULL;
  PyCodeObject* code = (PyCodeObject*)executable;
  if (PyTuple_GET_SIZE(code->co_consts) < 1 || PyTuple_GET_ITEM(code->co_consts, 0) != runner)
    return NULL;
  Py_ssize_t at = *frame_position(fr) - _PyCode_CODE(code);
  int call = CALL_AT(code->co_argcount);
#if FT_CALL_AFTER_PRECALL
  if (at != call && at != call - 1 - CACHES(PRECALL)) return NULL;
#else
  if (at != call) return NULL;
#endif
  /* The current frame's object, made if need be (borrowed). */
  return PyEval_GetFrame();
}

void interp_frame_at_call(PyFrameObject* f) {
  _PyInterpreterFrame* fr = f->f_frame;
  PyCodeObject* code = frame_code(fr);
  *frame_position(fr) = _PyCode_CODE(code) + CALL_AT(code->co_argcount);
}

void interp_frame_fill_locals(PyFrameObject* f, PyObject** values, int from, int n) {
  _PyInterpreterFrame* fr = f->f_frame;
  /* A code object made from ours by replace() may have fewer slots. */
  int slots = frame_code(fr)->co_nlocalsplus;
  if (n > slots) n = slots;
  for (int i = from; i < n; i++) {
    Py_XDECREF(swap_local(fr, i, values[i]));
    values[i] = NULL;
  }
}

/* One location entry (Objects/locations.md, CPython 3.11 to 3.15) for
 * `units` code units (1 to 8): line `line` without columns (kind 13, the
 * line as a signed varint delta from the previous entry's), or no location
 * (kind 15, line 0 here). */
static Py_ssize_t location_entry(unsigned char* out, int units, int line, int* previous) {
  if (line == 0) {
    out[0] = (unsigned char)(0x80 | 15 << 3 | (units - 1));
    return 1;
  }
  out[0] = (unsigned char)(0x80 | 13 << 3 | (units - 1));
  int delta = line - *previous;
  *previous = line;
  unsigned int v = delta < 0 ? ((unsigned int)-delta << 1) | 1 : (unsigned int)delta << 1;
  Py_ssize_t n = 1;
  for (; v >= 64; v >>= 6) out[n++] = (unsigned char)(64 | (v & 63));
  out[n++] = (unsigned char)v;
  return n;
}

/* Appends the entries for `units` units at `line` (0: none). */
static Py_ssize_t locations(unsigned char* out, int units, int line, int* previous) {
  Py_ssize_t n = 0;
  for (; units > 8; units -= 8) n += location_entry(out + n, 8, line, previous);
  return n + location_entry(out + n, units, line, previous);
}

static void emit(_Py_CODEUNIT** at, int opcode, int oparg, int caches) {
  unsigned char* u = (unsigned char*)*at;
  u[0] = (unsigned char)opcode;
  u[1] = (unsigned char)oparg;
  *at += 1;
  for (int i = 0; i < caches; i++) {
    u += 2;
    u[0] = CACHE;
    u[1] = 0;
    *at += 1;
  }
}

/* Constant 0 called with the parameters; its result returned. */
static void emit_call(_Py_CODEUNIT** at, int n) {
#if FT_CALL_NULL_AFTER_CALLABLE
  emit(at, LOAD_CONST, 0, 0);
  emit(at, PUSH_NULL, 0, 0);
#else
  emit(at, PUSH_NULL, 0, 0);
  emit(at, LOAD_CONST, 0, 0);
#endif
  /* Checked: a code made from this one by replace() may leave a slot
   * empty that the call reads. */
#if FT_LOAD_FAST_UNCHECKED
  for (int i = 0; i < n; i++) emit(at, LOAD_FAST_CHECK, i, 0);
#else
  for (int i = 0; i < n; i++) emit(at, LOAD_FAST, i, 0);
#endif
#if FT_CALL_AFTER_PRECALL
  emit(at, PRECALL, n, CACHES(PRECALL));
#endif
  emit(at, CALL, n, CACHES(CALL));
  emit(at, RETURN_VALUE, 0, 0);
}

PyCodeObject* interp_code_new(int argcount, int nlocals, PyObject* varnames, int flags,
                              PyObject* filename, PyObject* name, int first_line,
                              const int* lines, int nlines, PyObject* runner) {
  int last_line = nlines > 0 ? lines[nlines - 1] : first_line;
  int nsteps = last_line - first_line;
  int step0 = STEP0(argcount);
  PyObject* bytecode =
      PyBytes_FromStringAndSize(NULL, (step0 + nsteps) * (Py_ssize_t)sizeof(_Py_CODEUNIT));
  /* At most 4 bytes per entry: one per 8 units of the first line, one per
   * step line and per run of up to 8 lines without a step. */
  PyObject* table = PyBytes_FromStringAndSize(NULL, 4 * (Py_ssize_t)(step0 + 2 * nsteps + 2));
  PyObject* consts = PyTuple_Pack(1, runner);
  PyObject* exceptions = PyBytes_FromStringAndSize("", 0);
  PyObject* empty = PyTuple_New(0);
  PyCodeObject* code = NULL;
  if (bytecode != NULL && table != NULL && consts != NULL && exceptions != NULL && empty != NULL) {
    _Py_CODEUNIT* at = (_Py_CODEUNIT*)PyBytes_AS_STRING(bytecode);
    emit(&at, RESUME, 0, RESUME_UNITS - 1);
    emit_call(&at, argcount);
    for (int i = 0; i < nsteps; i++) emit(&at, NOP, 0, 0);

    unsigned char* out = (unsigned char*)PyBytes_AS_STRING(table);
    int previous = first_line;
    Py_ssize_t n = locations(out, step0, first_line, &previous);
    int line = first_line + 1;
    for (int k = 0; k < nlines; k++) {
      if (lines[k] > line) n += locations(out + n, lines[k] - line, 0, &previous);
      n += locations(out + n, 1, lines[k], &previous);
      line = lines[k] + 1;
    }
    /* The stack holds constant 0, the null and the parameters. */
    if (_PyBytes_Resize(&table, n) == 0)
#if FT_UNSTABLE_CODE_CONSTRUCTOR
      code = PyUnstable_Code_NewWithPosOnlyArgs(
#else
      code = PyCode_NewWithPosOnlyArgs(
#endif
          argcount, 0, 0, nlocals, argcount + 2, flags, bytecode, consts, empty, varnames, empty,
          empty, filename, name, name, first_line, table, exceptions);
  }
  Py_XDECREF(bytecode);
  Py_XDECREF(table);
  Py_XDECREF(consts);
  Py_XDECREF(exceptions);
  Py_XDECREF(empty);
  return code;
}
