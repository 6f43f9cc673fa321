"""Marks that run a test once per routine."""

import pytest

from support import hosts, table

IDS = [r.id for r in table.ROUTINES]


def routines(argname="r", view=None):
    """Parametrizes `argname` with each routine, ids "simple" and "runtime":
    its table.Routine, or view(routine) (its name, its routine object)."""
    return pytest.mark.parametrize(
        argname, [view(r) if view else r for r in table.ROUTINES], ids=IDS)


#: `r` is each routine's table.Routine.
each_routine = routines()


#: For tests of what only Linux has (/proc, ELF symbol tables, LD_PRELOAD,
#: core files read by gdb).
linux_only = pytest.mark.skipif(not hosts.LINUX, reason="uses Linux's /proc, ELF tools or loader")

#: For tests that fork children, or use SIGALRM, interval timers or
#: resource limits.
posix_only = pytest.mark.skipif(hosts.WINDOWS, reason="forks or uses SIGALRM, which Windows lacks")
