"""Marks that run a test once per routine."""

import pytest

from support import table

IDS = [r.id for r in table.ROUTINES]


def routines(argname="r", view=None):
    """Parametrizes `argname` with each routine, ids "simple" and "runtime":
    its table.Routine, or view(routine) (its name, its routine object)."""
    return pytest.mark.parametrize(
        argname, [view(r) if view else r for r in table.ROUTINES], ids=IDS)


#: `r` is each routine's table.Routine.
each_routine = routines()
