/* The interpreter layer: the only code that knows the interpreter's
 * insides (frame layout, the thread's frame chain, the eval breaker,
 * traceback fields, opcodes, private functions). Its interface takes and
 * returns public C API types only, so nothing above it needs an internal
 * header. The sources are C11, compiled against the interpreter's own
 * internal headers. */
#ifndef FIELD_TEST_INTERP_H
#define FIELD_TEST_INTERP_H

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

/* --- Layout ------------------------------------------------------------ */

/* Compares the interpreter state's layout, as the running interpreter
 * publishes it, with the one the module was built with; where they
 * differ, or nothing is published, fields of that state are read through
 * the interpreter's exported functions. Once per process, before any
 * routine runs; cannot fail. */
void interp_check_layout(void);

/* --- Frames ------------------------------------------------------------ */

/* A new frame for `code`, at the code's first line, with `globals` and the
 * given builtins dictionary (borrowed: the caller keeps it alive longer
 * than the frame is current). Null with an exception set on failure. */
PyFrameObject* interp_frame_new(PyThreadState* ts, PyCodeObject* code, PyObject* globals,
                                PyObject* builtins);

/* Makes an idle frame look new again, if nothing but its keeper holds it:
 * no tracer, no back link, no locals, the first line current. Returns 1 when
 * the frame is ready for the next call, 0 (frame untouched) when someone
 * else still refers to it. */
int interp_frame_renew(PyFrameObject* frame);

/* A routine's idle frames, kept between calls in an array of
 * INTERP_IDLE_FRAMES pointers (all null at first) and handed to one call at
 * a time: take empties the calling thread's slot and returns what it held
 * (or null); keep puts `frame` there if that slot is empty and returns 1,
 * else 0 (the caller keeps its reference). On a free-threaded build both
 * are atomic, so two threads never take the same frame, and threads are
 * spread over several slots, so that each usually finds a frame of its
 * own. Each slot has a cache line of its own there, with a line's worth of
 * the array before the first and after the last: a hand-over, which every
 * call makes, writes no line that another thread's calls write or that
 * holds the routine's other fields, which every call reads. */
#ifdef Py_GIL_DISABLED
#  define INTERP_IDLE_SLOTS 8
#  define INTERP_IDLE_STRIDE 16 /* pointers between two slots: 128 bytes */
#  define INTERP_IDLE_FRAMES ((INTERP_IDLE_SLOTS + 2) * INTERP_IDLE_STRIDE)
#else
#  define INTERP_IDLE_FRAMES 1
#endif
PyFrameObject* interp_frame_take_idle(PyThreadState* ts, PyFrameObject** slots);
int interp_frame_keep_idle(PyThreadState* ts, PyFrameObject** slots, PyFrameObject* frame);

/* Links the frame in front of the thread's current frame, and unlinks it. */
void interp_frame_push(PyThreadState* ts, PyFrameObject* frame);
void interp_frame_pop(PyThreadState* ts, PyFrameObject* frame);

/* The line that stack inspection and tracebacks report for the frame: the
 * code's first line or a line its code object was made with (see
 * interp_code_new). */
void interp_frame_set_line(PyFrameObject* frame, int line);

/* The same for a frame that runs many steps, set in a few instructions:
 * interp_frame_lines once per call, then interp_lines_set for each step
 * line (after the first line, made with the code object). */
typedef struct interp_lines {
  void* position;   /* where the frame keeps its instruction pointer */
  uintptr_t line0;  /* the instruction of line 0, as an address */
} interp_lines;
interp_lines interp_frame_lines(PyFrameObject* frame);
void interp_lines_set(const interp_lines* at, int line);

/* Moves owned values into the local slots of a detached frame (the
 * references are taken, the array's slots left null), so that f_locals
 * reports them. */
void interp_frame_store_locals(PyFrameObject* frame, PyObject** values, int n);

/* --- Exceptions as objects --------------------------------------------- */

/* Takes the pending exception off the thread, normalised, its traceback on
 * the object; null when none is pending. */
PyObject* interp_take_raised(void);

/* Makes `exc` (stolen) the pending exception, with the traceback it carries. */
void interp_set_raised(PyObject* exc);

/* A traceback entry for `frame` at `line`, with no instruction offset, in
 * front of `next` (a traceback or null). Null with an exception set. */
PyObject* interp_traceback_new(PyObject* next, PyFrameObject* frame, int line);

/* The frame of a traceback entry (borrowed), null for anything else. */
PyFrameObject* interp_traceback_frame(PyObject* tb);

/* --- Loops --------------------------------------------------------------- */

/* Non-zero when the interpreter wants its pending work done: signals,
 * pending calls, a request to hand over the lock, an asynchronous
 * exception. Cheap enough to ask after every pass of a loop. */
int interp_attention_wanted(PyThreadState* ts);

/* Does that work as the evaluation loop would between two instructions.
 * -1 with an exception set when part of it fails. */
int interp_service(PyThreadState* ts);

/* --- Code objects -------------------------------------------------------- */

/* A code object for a body that runs natively: its locations name the
 * first line and each of `lines` (increasing, after the first line), so
 * that a frame can be put on any of them. Run by the interpreter, it calls
 * `runner` (its only constant) with its parameters and returns the result.
 * No names, cells or free variables; positional parameters only. */
PyCodeObject* interp_code_new(int argcount, int nlocals, PyObject* varnames, int flags,
                              PyObject* filename, PyObject* name, int first_line,
                              const int* lines, int nlines, PyObject* runner);

/* The offset in bytes of the instruction whose location is `line` (the
 * code's first line or one of its step lines) in such a code object. */
int interp_line_offset(PyCodeObject* code, int line);

/* The frame (borrowed) in which the interpreter is running the call of
 * `runner` that such a code object makes; null when `runner` is being
 * called from anywhere else, or (with an exception set) when the frame
 * object cannot be made. */
PyFrameObject* interp_caller_frame(PyThreadState* ts, PyObject* runner);

/* Puts that frame back on its call, as the interpreter left it. */
void interp_frame_at_call(PyFrameObject* frame);

/* Moves owned values into local slots from..n-1 (as far as the frame has
 * them) of a frame that the interpreter runs (the references are taken,
 * the array's slots left null). */
void interp_frame_fill_locals(PyFrameObject* frame, PyObject** values, int from, int n);

/* --- Observers ----------------------------------------------------------- */

/* The tools that watch running code (profile and trace functions, the
 * interpreter's monitoring tools) hear of a routine's call what they hear of
 * a Python function's: its start, each line it reaches, an exception raised
 * in it, its return or its unwinding. A routine keeps one interp_watch for
 * its code, zero-initialised apart from `code`; the other fields belong to
 * the layer. Every event is told with the routine's frame current and
 * leaves the frame's line as it found it. */
#define INTERP_WATCH_LINES 128 /* step lines are below this */
#define INTERP_WATCH_PLACES (4 + 2 * INTERP_WATCH_LINES)
typedef struct interp_watch {
  PyCodeObject* code;               /* the routine's code (borrowed) */
  unsigned long long version;       /* the tools' settings the states below were read at */
  unsigned long long quiet;         /* that version while no tool listened to the code */
  unsigned char state[INTERP_WATCH_PLACES][2]; /* the tools listening, per event and line */
  unsigned char local_off[INTERP_WATCH_PLACES]; /* code-local tools that asked to stop */
} interp_watch;

/* What one call reads before each step to learn whether any tool may be
 * watching: the interpreter's own test, a word of the thread's state and
 * the value it has while nobody watches. Made at the call's start. */
typedef struct interp_watch_probe {
  const void* word;
  unsigned long long quiet;
} interp_watch_probe;

interp_watch_probe interp_watch_probe_new(PyThreadState* ts, interp_watch* w);
/* With w null: a probe that never says so, for a call whose frame the
 * interpreter itself tells the tools about. */

/* Non-zero when the probe's word says a tool may be watching: the few
 * instructions asked before every step. */
int interp_watch_maybe(const interp_watch_probe* probe);

/* Non-zero when neither may a tool be watching (the probe) nor does the
 * thread want attention (interp_attention_wanted): where the interpreter
 * keeps both in one word, one read of it. A loop asks this after each pass
 * and asks the two apart only when it says no. */
int interp_watch_calm(const interp_watch_probe* probe, PyThreadState* ts);

/* Non-zero when some tool wants to hear of the routine now; the probe is
 * brought up to date with what the tools' settings are. */
int interp_watching(PyThreadState* ts, interp_watch* w, interp_watch_probe* probe);

/* The call starts ('call', PY_START). -1 with the tool's exception set. */
int interp_watch_start(PyThreadState* ts, interp_watch* w, PyFrameObject* frame);

/* The call reaches a new line ('line', LINE); `again` when it is a loop's
 * line reached from the end of the loop's body, which the interpreter tells
 * from another instruction than the loop's first arrival (a tool's DISABLE
 * silences one of the two). -1 with the tool's exception set. */
int interp_watch_line(PyThreadState* ts, interp_watch* w, PyFrameObject* frame, int line,
                      int again);

/* `exc` (stolen) was raised in the routine, its traceback already naming
 * the frame ('exception', RAISE). Returns the exception to go on with: the
 * same, or the one a tool raised instead. */
PyObject* interp_watch_raise(PyThreadState* ts, interp_watch* w, PyFrameObject* frame,
                             PyObject* exc);

/* The call returns `result` ('return', PY_RETURN). -1 with the tool's
 * exception set. */
int interp_watch_return(PyThreadState* ts, interp_watch* w, PyFrameObject* frame,
                        PyObject* result);

/* The call ends with `exc` (stolen) ('return' with None, PY_UNWIND).
 * Returns the exception to go on with, as interp_watch_raise. */
PyObject* interp_watch_unwind(PyThreadState* ts, interp_watch* w, PyFrameObject* frame,
                              PyObject* exc);

/* --- Class statements ---------------------------------------------------- */

/* What the interpreter's own class statement adds to a class namespace
 * after __module__ and __qualname__ (before the body), and after the body:
 * nothing on some versions. -1 with an exception set on failure. */
int interp_class_body_begin(PyObject* ns, int first_line);
int interp_class_body_end(PyObject* ns);

/* --- Cached reads -------------------------------------------------------- */

/* What one place in a routine remembers about a read it makes, so that the
 * next read there can skip look-ups whose outcome cannot have changed. It
 * is admitted and validated as the interpreter admits and validates its own
 * inline caches (an attribute of an immutable type only; the owner type's
 * version tag; the dictionary key table's layout and the key at the
 * remembered index), and the value itself is read again every time, so
 * a read always sees the value of the moment. Zero-initialised; the fields
 * belong to the layer. */
typedef struct interp_site {
  const void* owner;       /* the type the attribute was found on (identity only) */
  PyObject* found;         /* what the type holds under the name, borrowed */
  const void* found_type;  /* its type when remembered (identity only) */
  const void* keys;        /* shared keys proven not to hold the name */
  Py_ssize_t extent;       /* their entry count, or an entry's index */
  long long interpreter;   /* the id of the interpreter the site was filled in */
  unsigned int version;    /* the owner type's version tag */
  int kind;
#ifdef Py_GIL_DISABLED
  unsigned int seq;        /* odd while a thread refills the site */
#endif
} interp_site;

/* A global's value in `dict` (a module's dictionary): 1 with a new
 * reference in *value; 0 with *value null when the name is not there; -1
 * with *value null and an exception set on error. */
int interp_read_global(interp_site* site, PyObject* dict, PyObject* name, PyObject** value);

/* Which interpreter `ts` runs in, as the reads below take it (`here`): a
 * site filled in another is forgotten before it is used. Asked once per
 * call rather than at every read. */
long long interp_reader(PyThreadState* ts);

/* An attribute read as the interpreter reads a method before calling it,
 * remembering at `site`: returns 1 with an unbound function in *found when
 * `obj` is to be passed as the first argument, 0 with the plain attribute
 * value otherwise, and 0 with *found null and an exception set when the
 * read fails. */
int interp_read_method(PyThreadState* ts, long long here, interp_site* site, PyObject* obj,
                       PyObject* name, PyObject** found);

/* obj.name, remembering at `site`: a new reference, or null with an
 * exception set. */
PyObject* interp_read_attr(PyThreadState* ts, long long here, interp_site* site, PyObject* obj,
                           PyObject* name);

/* On a free-threaded build, the same reads into a held reference: one the
 * thread's list of held references keeps alive, as the interpreter's own C
 * code holds an object across calls into Python. An object with deferred
 * reference counting (a class's functions, a module) is then not counted
 * at all, so threads that read the same method or global do not all write
 * its count. `held` is pushed on the thread's list whatever the outcome;
 * interp_release_held takes it off, in the reverse order of the reads. The
 * object is interp_held_object(held): null when the read failed (with an
 * exception set) and, for a global, when the name is not there. */
#ifdef Py_GIL_DISABLED
#  define INTERP_HELD_READS 1
typedef struct interp_held {
  uintptr_t bits;
  struct interp_held* next;
} interp_held;
int interp_read_method_held(PyThreadState* ts, interp_site* site, PyObject* obj, PyObject* name,
                            interp_held* held);
int interp_read_global_held(PyThreadState* ts, interp_site* site, PyObject* dict, PyObject* name,
                            interp_held* held);
/* obj.name (interp_read_attr) held: 0, or -1 with an exception set. */
int interp_read_attr_held(PyThreadState* ts, interp_site* site, PyObject* obj, PyObject* name,
                          interp_held* held);
PyObject* interp_held_object(const interp_held* held);
PyObject* interp_read_method_admitted(interp_site* site, PyObject* obj, int* unbound);
PyObject* interp_call_admitted(PyThreadState* ts, PyObject* callable, PyObject* self,
                               PyObject* const* args, Py_ssize_t nargs);
void interp_release_held(PyThreadState* ts, interp_held* held);
/* `obj`, which the caller knows to be alive, held in the same way: not
 * counted when its count is deferred or it is immortal. */
void interp_hold(PyThreadState* ts, PyObject* obj, interp_held* held);
#else
#  define INTERP_HELD_READS 0
#endif

/* --- Items of containers -------------------------------------------------- */

/* Reads of a built-in container that another thread may change at the same
 * time, each item as a new reference, so that no change frees an item
 * under the reader: on a free-threaded build as the interpreter's own code
 * reads them (the list's item read, the dict's critical section), with the
 * GIL the plain reads. */

/* Item i of an exact list or tuple; null, with nothing raised, when i is
 * past its end (a list may have been shortened since its size was read). */
PyObject* interp_sequence_item(PyObject* seq, Py_ssize_t i);

/* PyDict_Next with new references in *key and *value: 1, or 0 (both null)
 * after the last entry. Code run between two steps may change the dict;
 * the loop then goes on as PyDict_Next does. */
int interp_dict_next(PyObject* dict, Py_ssize_t* pos, PyObject** key, PyObject** value);

/* dict[key] without the subclass's __missing__: 1 with a new reference in
 * *value, 0 with *value null when the key is not there, -1 with *value
 * null and an exception set. */
int interp_dict_get(PyObject* dict, PyObject* key, PyObject** value);

/* --- Import and calls ---------------------------------------------------- */

/* The dotted name the module is being loaded under, where the interpreter
 * tells it to the entry point; null otherwise. */
const char* interp_package_context(void);

/* -1 with the interpreter's own ImportError set when the current
 * interpreter refuses single-phase extension modules and would say so only
 * after their entry point has run; 0 otherwise. */
int interp_single_phase_refused(const char* name);

/* Puts `value` (stolen, may be null) into `*slot` and `size` into `*count`
 * as one change, and returns what the slot held for the caller to release
 * once nothing of ours still reads it. On a free-threaded build the change
 * is made with every other thread stopped, as the interpreter changes a
 * function's defaults and code: a thread that read the old value and takes
 * its references before its next safe point (as binding does) needs no
 * reference to the tuple itself. */
PyObject* interp_replace_attribute(PyObject** slot, PyObject* value, Py_ssize_t* count,
                                   Py_ssize_t size);

/* What `*slot` holds (a slot changed only by interp_replace_attribute or
 * filled by interp_first_dict) as a new reference, or null: loaded
 * atomically and counted before the thread's next safe point, so that a
 * replacement cannot release it first. */
PyObject* interp_attribute_ref(PyObject** slot);

/* The dictionary in `*slot` (borrowed), made empty the first time it is
 * asked for; on a free-threaded build one thread's dictionary is kept when
 * several make one at once. Null with an exception set on failure. */
PyObject* interp_first_dict(PyObject** slot);

/* On a free-threaded build, gives a new tracked object deferred reference
 * counting, as the interpreter gives its module-level functions and
 * classes: references from the stack and held references (interp_hold)
 * then write no count, and the object is freed by the collector only.
 * Nothing on a build with the lock. */
void interp_defer_counting(PyObject* obj);

/* Tells a free-threaded interpreter that the module runs without the global
 * interpreter lock, so that importing it leaves the lock off; nothing on a
 * build with the lock. -1 with an exception set on failure. */
int interp_module_gil_not_used(PyObject* module);

/* Non-zero where the interpreter asks a module's __spec__.loader, rather
 * than its __loader__, for the module's source. */
int interp_spec_loader_consulted(void);

/* callable(self, *args), or callable(*args) when self is null, on the thread
 * `ts`, made as the interpreter's own calls are made: a plain Python
 * function runs in a frame pushed on the thread's data stack, anything else
 * through vectorcall. At most INTERP_CALL_ARGS_MAX arguments besides self.
 * A new reference, or null with an exception set. */
#define INTERP_CALL_ARGS_MAX 8
PyObject* interp_call(PyThreadState* ts, PyObject* callable, PyObject* self,
                      PyObject* const* args, Py_ssize_t nargs);

/* interp_call that takes over the caller's reference to `callable`, as the
 * interpreter's CALL hands its reference to the frame it pushes: the
 * reference is released whatever the outcome. */
PyObject* interp_call_taking(PyThreadState* ts, PyObject* callable, PyObject* self,
                             PyObject* const* args, Py_ssize_t nargs);

/* Py_EnterRecursiveCall and Py_LeaveRecursiveCall for a routine call, with
 * a limit on the routine calls nested on the thread's C stack where the
 * interpreter has none of its own (3.11): -1 with RecursionError set when
 * the call would go too deep. */
int interp_enter_call(const char* where);
void interp_leave_call(void);

/* a == b when both are exact ints of one machine word, exact strs or exact
 * floats, decided as the interpreter's specialised comparisons decide it
 * (no rich comparison, no result object): 1 equal, 0 unequal. -1 for any
 * other pair, which takes the ordinary comparison. Never raises. */
int interp_equal_exact(PyObject* a, PyObject* b);

/* Raises the TypeError the interpreter raises for callable(*args) when args
 * is not iterable, worded as this interpreter words it (some name the
 * callable, e.g. "module.Class.method()"); type_name names args' type. */
void interp_star_not_iterable(PyObject* callable, const char* type_name);

#ifdef __cplusplus
}
#endif

#endif
