/* Telling the tools that watch running code about a routine's calls, as
 * the evaluation loop tells them about a Python function's: profile and
 * trace functions (3.11, 3.12), the monitoring tools (3.13+, through the
 * C API the interpreter offers native code for this). */
#include "internal.h"

#if !FT_WATCH_USE_TRACING
/* The state a probe reads for a call no tool is told of (w null): a
 * thread whose every word says that nobody watches. */
static const PyThreadState nobody;
#endif

#if FT_WATCH_LEGACY_FUNCS

#  if FT_WATCH_USE_TRACING
/* The thread's use_tracing flag, in the C frame of the evaluation loop that
 * called the routine: the loop's own test. A trace or profile function set
 * inside a call the routine makes reaches it when that call returns. */
interp_watch_probe interp_watch_probe_new(PyThreadState* ts, interp_watch* w) {
  static const uint8_t not_tracing;
  interp_watch_probe p = {w != NULL ? &ts->cframe->use_tracing : &not_tracing, 0};
  return p;
}

int interp_watch_maybe(const interp_watch_probe* p) {
  /* A plain read: the flag is written under the lock this thread holds,
   * and every step that asks has called out since the last one. */
  return *(const uint8_t*)p->word != 0;
}
#  else
/* The thread's profile and trace functions. */
interp_watch_probe interp_watch_probe_new(PyThreadState* ts, interp_watch* w) {
  interp_watch_probe p = {w != NULL ? ts : &nobody, 0};
  return p;
}

int interp_watch_maybe(const interp_watch_probe* p) {
  const volatile PyThreadState* ts = p->word;
  return ts->c_tracefunc != NULL || ts->c_profilefunc != NULL;
}
#  endif

int interp_watch_calm(const interp_watch_probe* p, PyThreadState* ts) {
  return !interp_watch_maybe(p) && !interp_attention_wanted(ts);
}

int interp_watching(PyThreadState* ts, interp_watch* w, interp_watch_probe* p) {
  (void)ts;
  (void)w;
  return interp_watch_maybe(p);
}

/* One call of a profile or trace function, as the evaluation loop's
 * call_trace makes it: none while a tool is already being called on this
 * thread, and none for events the tool's own code causes. The frame keeps
 * its line whatever the function did with f_lineno. */
static int call_tool(PyThreadState* ts, Py_tracefunc fn, PyObject* obj, PyFrameObject* f,
                     int what, PyObject* arg) {
  int line = PyFrame_GetLineNumber(f);
#  if FT_TRACING_WHAT
  int old_what = ts->tracing_what;
  ts->tracing_what = what;
#  else
  static const int event_of[] = {
      [PyTrace_CALL] = PY_MONITORING_EVENT_PY_START,
      [PyTrace_EXCEPTION] = PY_MONITORING_EVENT_RAISE,
      [PyTrace_LINE] = PY_MONITORING_EVENT_LINE,
      [PyTrace_RETURN] = PY_MONITORING_EVENT_PY_RETURN,
  };
  int old_what = ts->what_event;
  ts->what_event = event_of[what];
#  endif
  PyThreadState_EnterTracing(ts);
  int rc = fn(obj, f, what, arg);
  PyThreadState_LeaveTracing(ts);
#  if FT_TRACING_WHAT
  ts->tracing_what = old_what;
#  else
  ts->what_event = old_what;
#  endif
  interp_frame_set_line(f, line);
  return rc;
}

/* The trace function, then the profile function, as the loop calls them at
 * a call's start and end. */
static int call_both(PyThreadState* ts, PyFrameObject* f, int what, PyObject* arg) {
  if (ts->tracing) return 0;
  if (ts->c_tracefunc != NULL && call_tool(ts, ts->c_tracefunc, ts->c_traceobj, f, what, arg) < 0)
    return -1;
  if (ts->c_profilefunc != NULL &&
      call_tool(ts, ts->c_profilefunc, ts->c_profileobj, f, what, arg) < 0)
    return -1;
  return 0;
}

int interp_watch_start(PyThreadState* ts, interp_watch* w, PyFrameObject* f) {
  (void)w;
  return call_both(ts, f, PyTrace_CALL, Py_None);
}

int interp_watch_line(PyThreadState* ts, interp_watch* w, PyFrameObject* f, int line,
                      int again) {
  (void)w;
  (void)again;
  /* Line events go to the trace function only, and only while the frame
   * asks for them. */
  if (ts->tracing || ts->c_tracefunc == NULL || !f->f_trace_lines) return 0;
  interp_frame_set_line(f, line);
  return call_tool(ts, ts->c_tracefunc, ts->c_traceobj, f, PyTrace_LINE, Py_None);
}

PyObject* interp_watch_raise(PyThreadState* ts, interp_watch* w, PyFrameObject* f, PyObject* exc) {
  (void)w;
  if (ts->tracing || ts->c_tracefunc == NULL) return exc;
  PyObject* tb = PyException_GetTraceback(exc);
  PyObject* arg = PyTuple_Pack(3, (PyObject*)Py_TYPE(exc), exc, tb != NULL ? tb : Py_None);
  Py_XDECREF(tb);
  if (arg == NULL) {
    /* As the loop does: the event is lost, the exception goes on. */
    PyErr_Clear();
    return exc;
  }
  int rc = call_tool(ts, ts->c_tracefunc, ts->c_traceobj, f, PyTrace_EXCEPTION, arg);
  Py_DECREF(arg);
  if (rc == 0) return exc;
  Py_DECREF(exc);
  return interp_take_raised();
}

int interp_watch_return(PyThreadState* ts, interp_watch* w, PyFrameObject* f, PyObject* result) {
  (void)w;
  return call_both(ts, f, PyTrace_RETURN, result);
}

PyObject* interp_watch_unwind(PyThreadState* ts, interp_watch* w, PyFrameObject* f,
                              PyObject* exc) {
  (void)w;
  /* The tools are called with the exception off the thread and get None;
   * one that raises replaces it. */
  if (call_both(ts, f, PyTrace_RETURN, Py_None) == 0) return exc;
  Py_DECREF(exc);
  return interp_take_raised();
}

#else /* FT_WATCH_MONITORING_CAPI */

/* The byte offset of the first instruction at `line`, 0 when none is:
 * what a monitoring tool gets as the place of an event. */
static int offset_of_line(PyCodeObject* code, int line) {
  Py_ssize_t units = Py_SIZE(code);
  for (Py_ssize_t i = 0; i < units; i++) {
    int at = (int)(i * (Py_ssize_t)sizeof(_Py_CODEUNIT));
    if (PyCode_Addr2Line(code, at) == line) return at;
  }
  return 0;
}

enum { PLACE_START, PLACE_RETURN, PLACE_UNWIND, PLACE_RAISE, PLACE_LINES };

/* The event of each place: four, then LINE for every line. */
static uint8_t place_events[INTERP_WATCH_PLACES];

static void fill_place_events(void) {
  place_events[PLACE_START] = PY_MONITORING_EVENT_PY_START;
  place_events[PLACE_RETURN] = PY_MONITORING_EVENT_PY_RETURN;
  place_events[PLACE_UNWIND] = PY_MONITORING_EVENT_PY_UNWIND;
  place_events[PLACE_RAISE] = PY_MONITORING_EVENT_RAISE;
  for (int i = PLACE_LINES; i < INTERP_WATCH_PLACES; i++) place_events[i] = PY_MONITORING_EVENT_LINE;
}

/* A version that the interpreter's never takes: its low bits are those of
 * the eval breaker's requests. */
#  define FT_NOT_QUIET 1ull

static inline unsigned long long current_version(PyThreadState* ts) {
  return _Py_atomic_load_uintptr_relaxed(&ts->eval_breaker) & ~(uintptr_t)_PY_EVAL_EVENTS_MASK;
}

/* The tools set to hear `event` from this code object alone
 * (sys.monitoring.set_local_events). The code's monitoring data starts with
 * those settings; its pointer is a field of the public code object. */
static inline uint8_t local_tools(PyCodeObject* code, int event) {
  _PyCoMonitoringData* data = code->_co_monitoring;
  return data != NULL && event < (int)sizeof data->local_monitors.tools
             ? data->local_monitors.tools[event]
             : 0;
}

/* Whether a tool listens to this code alone for an event a routine fires
 * (others, INSTRUCTION for one, a routine never fires). */
static int any_local(PyCodeObject* code) {
  if (code->_co_monitoring == NULL) return 0;
  if (place_events[PLACE_START] == place_events[PLACE_LINES]) fill_place_events();
  for (int i = 0; i <= PLACE_LINES; i++)
    if (local_tools(code, place_events[i])) return 1;
  return 0;
}

/* The global settings read again when they changed since the last look:
 * every place listens to the tools set for its event, and code-local tools
 * that had asked to stop are heard again. */
static void refresh(PyThreadState* ts, interp_watch* w) {
  unsigned long long seen = w->version;
  if (place_events[PLACE_START] == place_events[PLACE_LINES]) fill_place_events();
  PyMonitoringState* states = (PyMonitoringState*)w->state;
  uint64_t version = w->version;
  PyMonitoring_EnterScope(states, &version, place_events, INTERP_WATCH_PLACES);
  w->version = version;
  if (w->version != seen) memset(w->local_off, 0, sizeof w->local_off);
  int any = any_local(w->code);
  for (int i = 0; i < INTERP_WATCH_PLACES && !any; i++) any = states[i].active != 0;
  w->quiet = any ? FT_NOT_QUIET : w->version;
  (void)ts;
}

/* The version bits of the thread's eval breaker: they change whenever a
 * tool's events do. The quiet value is the version at which no tool
 * listened to the routine's code, or one no version takes. Events set on
 * the routine's code alone (set_local_events) change no version: they are
 * looked for at each call's start and whenever the version changes. */
interp_watch_probe interp_watch_probe_new(PyThreadState* ts, interp_watch* w) {
  if (w == NULL) {
    interp_watch_probe none = {&nobody, 0};
    return none;
  }
  if (w->code->_co_monitoring != NULL && any_local(w->code)) w->quiet = FT_NOT_QUIET;
  interp_watch_probe p = {ts, w->quiet};
  return p;
}

/* The whole word, without taking the request bits off: one set says maybe
 * too, and interp_watching, asked next, looks at the version alone. */
int interp_watch_maybe(const interp_watch_probe* p) {
  return _Py_atomic_load_uintptr_relaxed(&((const PyThreadState*)p->word)->eval_breaker) != p->quiet;
}

/* The whole word: the version bits equal the quiet version and no request
 * bit is set. A probe that never says a tool may watch (w null) has a
 * quiet value of 0: calm then means no request bit and version 0, and
 * otherwise the two asked apart give the same answers. */
int interp_watch_calm(const interp_watch_probe* p, PyThreadState* ts) {
  return _Py_atomic_load_uintptr_relaxed(&ts->eval_breaker) == p->quiet;
}

int interp_watching(PyThreadState* ts, interp_watch* w, interp_watch_probe* p) {
  if (current_version((PyThreadState*)p->word) == p->quiet) return 0;
  refresh(ts, w);
  p->quiet = w->quiet;
  return current_version(ts) != w->quiet;
}

/* The state to fire `place` with: the global tools still listening there
 * and the code's own, less those that asked to stop. */
static uint8_t listening(interp_watch* w, int place) {
  PyMonitoringState* s = (PyMonitoringState*)w->state[place];
  return s->active | (local_tools(w->code, place_events[place]) & ~w->local_off[place]);
}

/* After a firing: a tool that answered DISABLE is not called from this
 * place again until the settings change, as the interpreter takes the
 * event out of an instruction. */
static void disabled(interp_watch* w, int place, uint8_t before, uint8_t after) {
  uint8_t off = before & ~after;
  PyMonitoringState* s = (PyMonitoringState*)w->state[place];
  s->active &= ~off;
  w->local_off[place] |= off;
}

static inline int line_place(int line, int again) {
  return line >= 0 && line < INTERP_WATCH_LINES
             ? PLACE_LINES + (again ? INTERP_WATCH_LINES : 0) + line
             : -1;
}

int interp_watch_start(PyThreadState* ts, interp_watch* w, PyFrameObject* f) {
  PyMonitoringState s = {.active = listening(w, PLACE_START)};
  if (ts->tracing || !s.active) return 0;
  int line = PyFrame_GetLineNumber(f);
  uint8_t before = s.active;
  int rc = PyMonitoring_FirePyStartEvent(&s, (PyObject*)w->code, 0);
  disabled(w, PLACE_START, before, s.active);
  interp_frame_set_line(f, line);
  return rc;
}

int interp_watch_line(PyThreadState* ts, interp_watch* w, PyFrameObject* f, int line,
                      int again) {
  int place = line_place(line, again);
  if (place < 0) return 0;
  PyMonitoringState s = {.active = listening(w, place)};
  if (ts->tracing || !s.active) return 0;
  interp_frame_set_line(f, line);
  uint8_t before = s.active;
  int rc = PyMonitoring_FireLineEvent(&s, (PyObject*)w->code, offset_of_line(w->code, line), line);
  disabled(w, place, before, s.active);
  interp_frame_set_line(f, line);
  return rc;
}

/* RAISE and PY_UNWIND take the exception from the thread. */
static PyObject* fire_exception(PyThreadState* ts, interp_watch* w, PyFrameObject* f,
                                PyObject* exc, int place) {
  PyMonitoringState s = {.active = listening(w, place)};
  if (ts->tracing || !s.active) return exc;
  int line = PyFrame_GetLineNumber(f);
  int offset = offset_of_line(w->code, line);
  uint8_t before = s.active;
  interp_set_raised(exc);
  if (place == PLACE_RAISE)
    PyMonitoring_FireRaiseEvent(&s, (PyObject*)w->code, offset);
  else
    PyMonitoring_FirePyUnwindEvent(&s, (PyObject*)w->code, offset);
  disabled(w, place, before, s.active);
  interp_frame_set_line(f, line);
  return interp_take_raised();
}

PyObject* interp_watch_raise(PyThreadState* ts, interp_watch* w, PyFrameObject* f, PyObject* exc) {
  return fire_exception(ts, w, f, exc, PLACE_RAISE);
}

PyObject* interp_watch_unwind(PyThreadState* ts, interp_watch* w, PyFrameObject* f,
                              PyObject* exc) {
  return fire_exception(ts, w, f, exc, PLACE_UNWIND);
}

int interp_watch_return(PyThreadState* ts, interp_watch* w, PyFrameObject* f, PyObject* result) {
  PyMonitoringState s = {.active = listening(w, PLACE_RETURN)};
  if (ts->tracing || !s.active) return 0;
  int line = PyFrame_GetLineNumber(f);
  uint8_t before = s.active;
  int rc = PyMonitoring_FirePyReturnEvent(&s, (PyObject*)w->code, offset_of_line(w->code, line),
                                          result);
  disabled(w, PLACE_RETURN, before, s.active);
  interp_frame_set_line(f, line);
  return rc;
}

#endif
