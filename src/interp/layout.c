/* Whether the interpreter state is laid out as this module was built to
 * read it. One wheel serves every patch release of a version, and the
 * interpreter state may grow or move between patch releases (3.13.0 and
 * 3.13.18 differ by 16 bytes). From 3.13 on the runtime publishes, at its
 * very start, the sizes and offsets of its structures for out-of-process
 * readers, a block that stays the same across the patch releases of a
 * version: an interpreter-state field is read directly only while what it
 * publishes equals what the module was built with. Otherwise, and always
 * on 3.11 and 3.12, where nothing is published, the exported functions
 * read the field. */
#include "internal.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

int ft_layout_verified;

void interp_check_layout(void) {
#if FT_DEBUG_OFFSETS
  const _Py_DebugOffsets* published = &_PyRuntime.debug_offsets;
  /* Makes the check fail, so that the tests can run the module as it runs
   * on a patch release laid out otherwise. */
  const char* assume_moved = getenv("FIELD_TEST_ASSUME_MOVED_LAYOUT");
  ft_layout_verified =
      (assume_moved == NULL || assume_moved[0] == '\0') &&
      memcmp(published->cookie, _Py_Debug_Cookie, sizeof published->cookie) == 0 &&
      published->interpreter_state.size == sizeof(PyInterpreterState) &&
      published->interpreter_state.id == offsetof(PyInterpreterState, id);
#endif
}
