"""Checks that drive an application's field objects through their conversions.

A field converts one value between an internal form, a database form, a
display form and, for some fields, a runtime form and a detail form.
``FieldTest.simple_field_test`` and ``FieldTest.runtime_field_test`` call the
field's members in a fixed order and raise ``AssertionError`` at the first
check that does not hold; the error's note shows the values compared.

The field parameters are typed with the protocols ``_SimpleField`` and
``_RuntimeField``: a field matches when it has every member the routine uses,
each callable with exactly the positional arguments the routine passes. They
exist for type checkers only; import them under ``typing.TYPE_CHECKING``.
"""

import logging as logging
import types
from collections.abc import Collection
from typing import Any, Protocol, type_check_only

# What the routines hand to isinstance, or a false value that skips that
# check. bool rather than Literal[False], because a class body's
# `internal_form = False` is inferred as bool; True is no class, and the
# check raises TypeError.
_ClassInfo = type[Any] | types.UnionType | tuple[Any, ...] | bool | None

@type_check_only
class _SimpleField(Protocol):
    """A field as ``simple_field_test`` uses it.

    Every method is called with one positional argument: a value in any of
    the field's forms, or None.
    """

    def validate(self, value: Any, /) -> object:
        """Called once with None; only an exception counts, the result is ignored."""
    def to_db(self, value: Any, /) -> Any: ...
    def from_db(self, value: Any, /) -> Any: ...
    def to_display(self, value: Any, /) -> Any: ...
    def from_display(self, value: Any, /) -> Any: ...
    def guess_value(self, value: Any, /) -> Any: ...
    def get_value(self, value: Any, /) -> Any: ...
    @property
    def sample(self) -> Any:
        """An internal value; read afresh at each use."""
    @property
    def internal_form(self) -> _ClassInfo:
        """The class of ``sample``, or None or False to skip that check."""

@type_check_only
class _RuntimeField(Protocol):
    """A field as ``runtime_field_test`` uses it.

    ``to_db``, ``to_display``, ``from_display`` and ``get_value`` are called
    with one or with two positional arguments (a value, then a runtime or
    detail value); the other methods with one. The methods whose results
    are compared with pairs return tuples.
    """

    def to_db(self, value: Any, runtime: Any = ..., /) -> Any:
        """Called as to_db(value) and, with the sample's items, to_db(internal, runtime)."""
    def from_db(self, value: Any, /) -> Any: ...
    def to_display(self, value: Any, extra: Any = ..., /) -> tuple[Any, Any]:
        """(display, detail); called with a value, and with a value and a detail value."""
    def from_display(self, value: Any, extra: Any = ..., /) -> tuple[Any, Any]:
        """(internal, runtime); called with a display text and a detail text or none value,
        with an internal and a runtime value, and with one value alone."""
    def get_value(self, value: Any, runtime: Any = ..., /) -> tuple[Any, Any]:
        """(internal, runtime); called with an internal value, alone or with a runtime value."""
    def guess_value(self, value: Any, /) -> tuple[Any, Any]:
        """(internal, runtime) from a value in any form."""
    def from_runtime(self, value: Any, /) -> Any: ...
    @property
    def sample(self) -> tuple[Any, Any]:
        """A pair (internal value, runtime value); read afresh at each use."""
    @property
    def internal_form(self) -> _ClassInfo:
        """The class of ``sample[0]``, or None or False to skip that check."""
    @property
    def runtime_form(self) -> _ClassInfo:
        """The class of ``sample[1]``, or None or False to skip that check."""

class FieldTest:
    """The two field checks, as class methods.

    Call them on ``FieldTest``, a subclass or an instance. Each returns None
    when every check holds; the first check that fails raises
    ``AssertionError`` with a note naming the routine, the line and the
    values compared, and no later step runs. Exceptions raised by the field
    or by ``logging`` pass through unchanged. Before each check the routine
    logs a fixed message with ``logging.info``.
    """

    @classmethod
    def simple_field_test(
        cls,
        field: _SimpleField,
        db_value: Any,
        internal_value: Any,
        display_values: Collection[Any],
    ) -> None:
        """Check a field that converts one value between internal, db and display forms.

        ``internal_value`` is what ``db_value`` and every text in
        ``display_values`` stand for. ``display_values`` is iterated twice and
        searched with ``in``, so it is typed as a collection: a list, tuple,
        set or dict view passes; a generator or other one-shot iterator does
        not, since the first loop would use it up.

        The field must convert in both directions between the internal value
        and each of its db and display forms, hand back a value that is
        already in the target form, map None to None, guess the internal
        value from itself, and make ``sample`` (of class ``internal_form``
        unless that is false) survive the db and display round trips.
        ``validate(None)`` is called first.
        """
    @classmethod
    def runtime_field_test(
        cls,
        field: _RuntimeField,
        db_value: Any,
        internal_value: Any,
        runtime_value: Any,
        display_value: Any,
        detail_value: Any,
        none_value: Any = None,
    ) -> None:
        """Check a field that also has a runtime form and a detail form.

        ``runtime_value`` is the runtime object for ``internal_value``;
        ``display_value`` and ``detail_value`` are its display and detail
        texts. ``none_value`` is what the field gives as the second item of
        a pair when there is no runtime or detail value.

        Besides the db conversions, the display methods work on pairs
        (display, detail) and ``get_value``, ``guess_value`` and
        ``from_display`` give pairs (internal, runtime); pairs are compared
        as tuples. ``from_runtime`` turns the runtime value back into the
        internal one. ``get_value(None)``, ``from_display(None)`` and
        ``to_display(None)`` must give (None, None) whatever ``none_value``
        is. ``sample`` is a pair that must survive ``to_db(*sample)`` and
        ``from_display(*to_display(*sample))``.
        """
