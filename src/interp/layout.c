/* Whether the interpreter state is laid out as this module was built to
 * read it. One wheel serves every patch release of a version, and the
 * interpreter state may grow or move between patch releases (3.13.0 and
 * 3.13.18 differ by 16 bytes). From 3.13 on the runtime publishes, at its
 * very start, the sizes and offsets of its structures for out-of-process
 * readers, a block that stays the same across the patch releases of a
 * version: an interpreter-state field is read directly only while what it
 * publishes equals what the module was built with; otherwise the exported
 * functions read the field.
 *
 * 3.11 and 3.12 publish nothing, and have no exported function for the
 * requests kept in the interpreter state's ceval block (the eval breaker,
 * asked after every pass of a loop; the requests to hand over the lock and
 * to collect; an asynchronous exception's flag). The block is taken to be
 * where the module expects it while the fields on either side of it hold
 * what the public API says they hold: the thread list's head before it, the
 * modules dictionary after it. Otherwise the loops do their servicing
 * through public calls alone (pending.c). */
#include "internal.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

int ft_layout_verified;

#if FT_DEBUG_OFFSETS

static int layout_matches(PyInterpreterState* interp) {
  (void)interp;
  const _Py_DebugOffsets* published = &_PyRuntime.debug_offsets;
  return memcmp(published->cookie, _Py_Debug_Cookie, sizeof published->cookie) == 0 &&
         published->interpreter_state.size == sizeof(PyInterpreterState) &&
         published->interpreter_state.id == offsetof(PyInterpreterState, id);
}

#else

static int layout_matches(PyInterpreterState* interp) {
#  if FT_PY(3, 12)
  PyObject* modules = interp->imports.modules;
#  else
  PyObject* modules = interp->modules;
#  endif
  return interp->threads.head == PyInterpreterState_ThreadHead(interp) &&
         modules == PyImport_GetModuleDict();
}

#endif

void interp_check_layout(void) {
  /* Makes the check fail, so that the tests can run the module as it runs
   * on a patch release laid out otherwise. */
  const char* assume_moved = getenv("FIELD_TEST_ASSUME_MOVED_LAYOUT");
  ft_layout_verified = (assume_moved == NULL || assume_moved[0] == '\0') &&
                       layout_matches(PyInterpreterState_Get());
}
